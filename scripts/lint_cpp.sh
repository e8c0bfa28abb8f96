#!/usr/bin/env bash
# Checks every C++ file of the module and of its native tests: the generated binding is fresh,
# clang-format finds nothing to change (.clang-format) and clang-tidy reports nothing
# (.clang-tidy). Installs clang-format-14 and clang-tidy-14 with apt-get when they are missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

if ! command -v clang-format-14 >/dev/null || ! command -v clang-tidy-14 >/dev/null; then
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang-format-14 clang-tidy-14 >/dev/null
fi

python3 scripts/gen_members.py --check

mapfile -t sources < <(git ls-files 'src/running_guard/*.cpp' 'src/running_guard/*.hpp' 'tests/native/*.cpp')
clang-format-14 --dry-run --Werror "${sources[@]}"

# clang-tidy reads the compiler flags of each file from a configure-only build folder.
build=${RG_LINT_BUILD_DIR:-$root/build/lint}
cmake -S "$root" -B "$build" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
# The native test program has no entry in the module's build: clang-tidy takes the flags of the
# module's sources for it (the same standard and include folder).
mapfile -t units < <(git ls-files 'src/running_guard/*.cpp' 'tests/native/*.cpp')
status=0
printf '%s\n' "${units[@]}" | xargs -P "${RG_LINT_JOBS:-4}" -n 4 clang-tidy-14 -p "$build" --quiet \
  >"$build/clang-tidy.log" 2>&1 || status=$?
grep -v ' warnings\? generated\.$' "$build/clang-tidy.log" || true
if [ "$status" -ne 0 ]; then
  echo "lint: clang-tidy reported the findings above" >&2
  exit 1
fi
echo "lint: ${#sources[@]} C++ files clean"
