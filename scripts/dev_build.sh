#!/usr/bin/env bash
# Fast in-tree build for development: compiles the module and places it inside
# python/velmor/core/, so `PYTHONPATH=python pytest` runs against the working tree.
# Extra CMake options pass through, e.g. scripts/dev_build.sh -DRG_SANITIZE=ON.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${RG_BUILD_DIR:-$root/build/dev}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=${RG_BUILD_TYPE:-RelWithDebInfo} "$@" >/dev/null
cmake --build "$build"
so=$(ls "$build"/running_guard*.so)
cp "$so" "$root/python/velmor/core/"
