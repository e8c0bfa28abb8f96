#!/usr/bin/env bash
# Whole set-up and test run on a fresh machine: makes or reuses the project's virtual
# environment (see scripts/lib/venv.sh) with the pinned build, run and test requirements,
# builds and installs the stand-in host and the tracker (warnings are errors) when a source
# changed, then runs the test suite against the installed copy. Arguments go to pytest.
set -euo pipefail
source "$(dirname "$0")/lib/venv.sh"
venv_ready build run test
install_project --werror
cd "$rg_root"
exec "$venv_python" -m pytest -q "$@"
