"""Reference leaks: every entry point, on each of its paths, called many times on the plain
build (the host allocator on), must not grow the heap."""

import importlib
import pathlib
import tempfile

import pytest

import host_fakes
import leak_measure
import reliability_cases

rg = importlib.import_module("velmor.core.running_guard")


@pytest.fixture(scope="module")
def cases(tmp_path_factory):
    root = tmp_path_factory.mktemp("refleak")
    saved = rg._USAGE_DIR, rg._SESSIONS_FILE
    with host_fakes.ServiceProcess() as service, reliability_cases.module_log_formatted_and_dropped(rg):
        yield {case.name: case for case in reliability_cases.build_cases(rg, root, service.validation_url)}
    rg._USAGE_DIR, rg._SESSIONS_FILE = saved


def case_names():
    with tempfile.TemporaryDirectory() as scratch:
        return [case.name for case in reliability_cases.build_cases(rg, pathlib.Path(scratch), "http://127.0.0.1:9/")]


@pytest.mark.reliability
@pytest.mark.parametrize("name", case_names())
def test_no_growth(cases, name):
    case = cases[name]
    case.call()
    growth = leak_measure.measure(case.call)
    assert not growth.leaking(), f"{name} leaks: {growth.describe()}"
