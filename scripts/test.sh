#!/usr/bin/env bash
# Whole set-up and test run on a fresh machine: makes or reuses the project's virtual
# environment (see scripts/lib/venv.sh) with the pinned build, run and test requirements;
# checks the C++ files (generated binding fresh, clang-format and clang-tidy clean;
# scripts/lint_cpp.sh installs both tools when missing; RG_SKIP_LINT=1 leaves this out, as CI
# does on its second and third interpreter); builds and installs the stand-in host and the
# tracker (warnings are errors) when a source changed; then runs the test suite against the
# installed copy. Arguments go to pytest.
set -euo pipefail
source "$(dirname "$0")/lib/venv.sh"
venv_ready build run test
cd "$rg_root"
if [ "${RG_SKIP_LINT:-0}" != 1 ]; then bash scripts/lint_cpp.sh; fi
install_project --werror
exec "$venv_python" -m pytest -q "$@"
