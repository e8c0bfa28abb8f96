#!/usr/bin/env bash
# The main job on a fresh machine, from a clean clone: makes or reuses the project's virtual
# environment (.venv, from the first python3 on PATH or RG_PYTHON; see scripts/lib/venv.sh),
# builds and installs the stand-in host and the usage tracker when a source changed, then runs
# the demo host with the tracker against the stand-in usage service. Nothing needs to be
# configured; options pass through (for example --runs 2 --crash; see --help).
set -euo pipefail
source "$(dirname "$0")/lib/venv.sh"
venv_ready build run
install_project
exec "$venv_python" -m velmor demo "$@"
