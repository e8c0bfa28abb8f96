#!/usr/bin/env bash
# The module's vector code (src/running_guard/simd/simd.hpp) checked path by path against its
# scalar path: tests/native/vector_paths.cpp built and run natively (SSE2 and, where the CPU
# has it, AVX2), then cross-built for arm64 and run under qemu-user (NEON); every source file
# of the module is also compiled for arm64 (syntax and types; the host's headers serve both
# 64-bit targets). Installs the cross compiler and qemu with apt-get when they are missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
work=$root/build/vector-check
mkdir -p "$work"
flags=(-std=c++20 -O2 -Wall -Wextra -Werror -I src/running_guard)

echo "== native ($(uname -m))"
"${CXX:-g++}" "${flags[@]}" tests/native/vector_paths.cpp src/running_guard/store/json_escape.cpp -o "$work/vector_paths"
"$work/vector_paths"

if ! command -v aarch64-linux-gnu-g++ >/dev/null || ! command -v qemu-aarch64 >/dev/null; then
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq g++-aarch64-linux-gnu qemu-user >/dev/null
fi
echo "== arm64 under qemu-user"
aarch64-linux-gnu-g++ "${flags[@]}" -static tests/native/vector_paths.cpp src/running_guard/store/json_escape.cpp \
  -o "$work/vector_paths_arm64"
qemu-aarch64 "$work/vector_paths_arm64"

echo "== the module's sources compiled for arm64"
python_include=$(python3 -c 'import sysconfig; print(sysconfig.get_paths()["include"])')
find src/running_guard -name '*.cpp' -print0 | sort -z |
  xargs -0 -n 1 -P "${RG_JOBS:-4}" aarch64-linux-gnu-g++ "${flags[@]}" -DNDEBUG -fvisibility=hidden -fsyntax-only \
    -isystem "$python_include"
echo "arm64: $(find src/running_guard -name '*.cpp' | wc -l) source files compile"
