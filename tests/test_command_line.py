"""`python -m velmor` itself: the version option and the entry module."""

from __future__ import annotations

import importlib
import re
import sys
from importlib import metadata
from pathlib import Path

import pytest

from velmor.cli.main import DISTRIBUTIONS
from velmor.utils import package_info
from velmor_cli import run_velmor


def installed(name: str) -> str | None:
    try:
        return metadata.version(name)
    except metadata.PackageNotFoundError:
        return None


def test_version_names_the_stand_in_host_and_the_tracker(tmp_path: Path) -> None:
    result = run_velmor("--version", home=tmp_path)
    assert result.returncode == 0, result.stderr
    [line] = result.stdout.splitlines()
    parts = dict(re.fullmatch(r"(\S+) (.+)", part).groups() for part in line.split(", "))
    assert list(parts) == ["velmor-standin-host", "velmor-usage-tracker"] == list(DISTRIBUTIONS)
    for name, shown in parts.items():
        assert shown == (installed(name) or "not installed"), line


def test_reported_app_version_is_the_stand_in_hosts_own() -> None:
    assert package_info.get_version() == (installed("velmor-standin-host") or "unknown")


def test_importing_the_entry_module_runs_nothing(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setattr(sys, "argv", ["pytest", "--version"])
    monkeypatch.delitem(sys.modules, "velmor.__main__", raising=False)
    module = importlib.import_module("velmor.__main__")
    assert callable(module.main)
