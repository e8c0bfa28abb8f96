"""The reliability runs test the build they mean to: the module comes from the staged tree
that scripts/reliability.sh names, and the sanitized run really has AddressSanitizer loaded."""

import importlib
import os
import pathlib

import pytest

module = importlib.import_module("velmor.core.running_guard")


@pytest.mark.skipif("RG_EXPECT_MODULE_DIR" not in os.environ, reason="not a reliability run")
def test_module_comes_from_the_staged_tree():
    staged = pathlib.Path(os.environ["RG_EXPECT_MODULE_DIR"]).resolve()
    assert pathlib.Path(module.__file__).resolve().is_relative_to(staged), module.__file__


@pytest.mark.skipif(os.environ.get("RG_EXPECT_ASAN") != "1", reason="not a sanitized run")
def test_sanitizer_runtime_is_loaded():
    maps = pathlib.Path("/proc/self/maps").read_text()
    assert "libasan" in maps and "libubsan" in maps
