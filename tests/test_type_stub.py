"""The type stub: it names every member of the module with the runtime's parameters, and a typed
host-side example passes `mypy --strict` against it."""

from __future__ import annotations

import ast
import importlib.util
import inspect
import os
import site
import subprocess
import sys
from pathlib import Path

import pytest

from velmor.core import running_guard as rg
from velmor_cli import PACKAGE_ROOT

STUB = ast.parse(Path(rg.__file__).with_name("running_guard.pyi").read_text(encoding="utf-8"))
EXAMPLE = Path(__file__).resolve().parent.parent / "examples" / "host_usage.py"
BASE_FIELDS = {"name", "app_context", "state"}  # typed by the host's ApplicationComponent


def stub_names(body: list[ast.stmt]) -> list[str]:
    names = []
    for node in body:
        if isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            names.append(node.target.id)
        elif isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names.append(node.name)
    return names


def stub_functions(body: list[ast.stmt]) -> dict[str, ast.FunctionDef]:
    return {node.name: node for node in body if isinstance(node, ast.FunctionDef)}


def stub_class() -> ast.ClassDef:
    [tracker] = [node for node in STUB.body if isinstance(node, ast.ClassDef)]
    return tracker


# (name, default) of each parameter the stub declares, defaults read as literals.
def stub_parameters(function: ast.FunctionDef) -> list[tuple[str, object]]:
    args = [*function.args.posonlyargs, *function.args.args]
    defaults = [inspect.Parameter.empty] * (len(args) - len(function.args.defaults))
    defaults += [ast.literal_eval(default) for default in function.args.defaults]
    return [(arg.arg, default) for arg, default in zip(args, defaults)]


def runtime_parameters(function: object) -> list[tuple[str, object]]:
    return [(name, parameter.default) for name, parameter in inspect.signature(function).parameters.items()]


def tracker_members() -> dict[str, object]:
    return {name: value for name, value in vars(rg.UsageTracker).items()
            if name == "__init__" or (not name.startswith("__") and not name.startswith("_abc"))}


def test_stub_names_every_module_member_in_order() -> None:
    assert stub_names(STUB.body) == [name for name in vars(rg) if not name.startswith("__")]


def test_stub_names_every_tracker_method_and_field() -> None:
    tracker = stub_class()
    methods = stub_functions(tracker.body)
    assert list(methods) == list(tracker_members())
    static = {name for name, node in methods.items()
              if any(isinstance(d, ast.Name) and d.id == "staticmethod" for d in node.decorator_list)}
    assert static == {name for name, value in tracker_members().items() if isinstance(value, staticmethod)}
    fields = {name for name in stub_names(tracker.body) if name not in methods}
    instance = set(vars(rg.UsageTracker(None)))
    assert instance - BASE_FIELDS <= fields <= instance


@pytest.mark.parametrize("name", [name for name in stub_functions(STUB.body)])
def test_module_function_parameters_match(name: str) -> None:
    assert stub_parameters(stub_functions(STUB.body)[name]) == runtime_parameters(getattr(rg, name))


@pytest.mark.parametrize("name", list(tracker_members()))
def test_tracker_method_parameters_match(name: str) -> None:
    assert stub_parameters(stub_functions(stub_class().body)[name]) == runtime_parameters(getattr(rg.UsageTracker, name))


def test_host_usage_example_passes_mypy_strict(tmp_path: Path) -> None:
    if importlib.util.find_spec("mypy") is None:
        pytest.skip("mypy is not installed")
    # A source tree is found through MYPYPATH; an installed copy mypy finds by itself (and it
    # refuses a site-packages folder on MYPYPATH).
    env = {name: value for name, value in os.environ.items() if name != "MYPYPATH"}
    if str(PACKAGE_ROOT) not in {*site.getsitepackages(), site.getusersitepackages()}:
        env["MYPYPATH"] = str(PACKAGE_ROOT)
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"), str(EXAMPLE)],
        capture_output=True, text=True, cwd=tmp_path, env=env, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
