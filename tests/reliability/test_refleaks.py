"""Reference leaks: every entry point, on each of its paths, called many times on the plain
build (the host allocator on), must not grow the heap. The loops run in a child interpreter
(refleak_driver.py), away from the test runner: a runner's logging capture keeps every record
the module logs, which would show as growth of exactly the kind the loops look for."""

import importlib
import json
import pathlib
import subprocess
import sys
import tempfile

import pytest

import reliability_cases

rg = importlib.import_module("velmor.core.running_guard")
DRIVER = pathlib.Path(__file__).with_name("refleak_driver.py")
DRIVER_TIME_LIMIT_S = 480


@pytest.fixture(scope="module")
def figures(tmp_path_factory):
    out = tmp_path_factory.mktemp("refleak") / "figures.json"
    child = subprocess.run([sys.executable, str(DRIVER), "--out", str(out)], capture_output=True, text=True,
                           timeout=DRIVER_TIME_LIMIT_S)
    assert child.returncode == 0, f"the leak driver failed ({child.returncode}):\n{child.stdout}\n{child.stderr}"
    result = json.loads(out.read_text())
    assert pathlib.Path(result["module"]).resolve() == pathlib.Path(rg.__file__).resolve(), result["module"]
    return result["cases"]


def case_names():
    with tempfile.TemporaryDirectory() as scratch:
        return [case.name for case in reliability_cases.build_cases(rg, pathlib.Path(scratch), "http://127.0.0.1:9/")]


@pytest.mark.reliability
@pytest.mark.parametrize("name", case_names())
def test_no_growth(figures, name):
    assert name in figures, f"the leak driver did not measure {name}"
    assert not figures[name]["leaking"], f"{name} leaks: {figures[name]['growth']}"
