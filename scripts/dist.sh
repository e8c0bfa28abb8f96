#!/usr/bin/env bash
# Builds the usage tracker's Linux wheel for a real Velmor host and checks it: the wheel is
# built in pip's isolated build environment (pinned through PIP_BUILD_CONSTRAINT), repaired and
# tagged by auditwheel under the oldest manylinux tag it accepts, then checked for its contents
# and metadata and installed into a host's environment beside that host's own velmor package.
# The tagged wheel lands in dist/; work files in build/dist/. Uses the project's environment
# (RG_PYTHON / RG_VENV as for the other scripts; see scripts/lib/venv.sh).
set -euo pipefail
source "$(dirname "$0")/lib/venv.sh"
venv_ready build run dist
cd "$rg_root"
exec "$venv_python" scripts/check_dist.py "$@"
