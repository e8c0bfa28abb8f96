#!/usr/bin/env bash
# Fast in-tree build for development: compiles the module and places it inside
# python/velmor/core/, so `PYTHONPATH=python python -m pytest` runs against the working tree
# (with the project's environment active: `. .venv/bin/activate`). CMake and Ninja come from
# that environment (made or reused as the other scripts do). Extra CMake options pass through,
# e.g. scripts/dev_build.sh -DRG_SANITIZE=ON.
set -euo pipefail
source "$(dirname "$0")/lib/venv.sh"
venv_ready build run test
build=${RG_BUILD_DIR:-$rg_root/build/dev}
# The default build has the optimisation of the Release build the package ships (the same code,
# so that benchmarks of the working tree measure what a host gets), with debug information for
# profilers.
cmake -S "$rg_root" -B "$build" -G Ninja -DPython_EXECUTABLE="$venv_python" \
  -DCMAKE_BUILD_TYPE=${RG_BUILD_TYPE:-RelWithDebInfo} -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O3 -g -DNDEBUG" \
  "$@" >/dev/null
cmake --build "$build"
so=$(ls "$build"/running_guard*.so)
# Copied beside the old one and renamed over it: a process that has the old one loaded keeps
# its file (overwritten in place, its mapped pages would change under it).
target=$rg_root/python/velmor/core/$(basename "$so")
cp "$so" "$target.new"
mv -f "$target.new" "$target"
