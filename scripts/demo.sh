#!/usr/bin/env bash
# The main job on a fresh machine, from a clean clone: builds and installs the package, then runs
# the demo host with the usage tracker against the stand-in usage service. Nothing needs to be
# configured; options pass through (for example --runs 2 --crash; see python3 -m velmor demo --help).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
(cd "$root" && PIP_ROOT_USER_ACTION=ignore python3 -m pip install --quiet --disable-pip-version-check .)
python3 -m velmor demo "$@"
