#!/usr/bin/env bash
# Whole set-up and test run on a fresh machine: checks the C++ files (generated binding fresh,
# clang-format and clang-tidy clean; scripts/lint_cpp.sh installs both tools when missing),
# builds and installs the package with its test extras (warnings are errors), then runs the
# test suite against the installed copy.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/lint_cpp.sh
python3 -m pip install --quiet --disable-pip-version-check ".[test]" -C cmake.define.RG_WARNINGS_AS_ERRORS=ON
python3 -m pytest -q "$@"
