#!/usr/bin/env bash
# Windows and macOS, checked as far as a Linux machine allows:
#   a. the whole module cross-compiles and links for Windows x86-64 (Debian's mingw-w64,
#      warnings as errors) against CPython 3.11's own Windows headers, with an import library
#      for python311.dll made from the symbols the module uses; its machine code has no aligned
#      256-/512-bit vector move to or from memory (the Windows stack is only 16-byte aligned);
#   b. the platform layer's native test program, built for Windows and run under wine, built
#      natively and run on Linux, and built with the Linux guard off (the POSIX code that
#      macOS runs) and run on Linux; the local offset in several zones each time;
#   c. no operating-system header outside the platform layer and no Linux-only call outside
#      a Linux guard.
# Installs what it lacks with apt-get (as root). Downloads and the wine prefix are kept in
# build/cross/ (RG_CROSS_DIR), so a second run is quick.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cache=${RG_CROSS_DIR:-$root/build/cross}
mkdir -p "$cache" && cache=$(cd "$cache" && pwd)
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 8 ] && jobs=8

step() { printf '\n== cross_check: %s\n' "$*"; }
fail() {
  printf 'cross_check: FAILED: %s\n' "$*" >&2
  exit 1
}
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f s", b - a }'; }

mingw=x86_64-w64-mingw32-g++-posix
dlltool=x86_64-w64-mingw32-dlltool
nm=x86_64-w64-mingw32-nm
objdump=x86_64-w64-mingw32-objdump
assembler=x86_64-w64-mingw32-as

find_wine() {
  for candidate in wine64 /usr/lib/wine/wine64; do
    if command -v "$candidate" >/dev/null 2>&1; then
      command -v "$candidate"
      return
    fi
  done
}

# --- tools -----------------------------------------------------------------------------------
step "tools"
packages=()
command -v "$mingw" >/dev/null 2>&1 || packages+=(g++-mingw-w64-x86-64-posix)
command -v "$dlltool" >/dev/null 2>&1 || packages+=(binutils-mingw-w64-x86-64)
[ -n "$(find_wine)" ] || packages+=(wine64)
command -v ninja >/dev/null 2>&1 || packages+=(ninja-build)
command -v cmake >/dev/null 2>&1 || packages+=(cmake)
command -v g++ >/dev/null 2>&1 || packages+=(g++)
find_clang() {
  for candidate in clang++ clang++-14; do
    if command -v "$candidate" >/dev/null 2>&1; then
      command -v "$candidate"
      return
    fi
  done
}
[ -n "$(find_clang)" ] || packages+=(clang)
[ -f /usr/include/c++/v1/vector ] || [ -f /usr/lib/llvm-14/include/c++/v1/vector ] || packages+=(libc++-dev libc++abi-dev)
if [ ${#packages[@]} -gt 0 ]; then
  [ "$(id -u)" = 0 ] || fail "needs ${packages[*]} (apt-get install as root)"
  echo "installing ${packages[*]}"
  apt-get update -q >"$cache/apt.log" 2>&1 || { tail -20 "$cache/apt.log"; fail "apt-get update"; }
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${packages[@]}" \
    >>"$cache/apt.log" 2>&1 || { tail -20 "$cache/apt.log"; fail "apt-get install ${packages[*]}"; }
fi
wine=$(find_wine)
[ -n "$wine" ] || fail "wine64 not found after installing it"
clang=$(find_clang)
[ -n "$clang" ] || fail "clang++ not found after installing it"
wineserver=$(dirname "$wine")/wineserver
[ -x "$wineserver" ] || wineserver=$(command -v wineserver || true)
echo "$("$mingw" --version | head -1)"
echo "wine $("$wine" --version 2>/dev/null || echo '?')"
"$clang" --version | head -1

# --- CPython 3.11's Windows headers ----------------------------------------------------------
# Debian's python3.11 source package is CPython's own tree: Include/ and PC/pyconfig.h are the
# headers a Windows build of the interpreter installs. It is fetched with a deb-src line for
# this system's own suite, kept in a private apt configuration so that the system's is untouched.
step "CPython 3.11 Windows headers"
headers=$cache/python3.11-windows/include
if [ ! -f "$headers/Python.h" ] || [ ! -f "$headers/pyconfig.h" ]; then
  started=$(now)
  . /etc/os-release
  suite=${VERSION_CODENAME:?no VERSION_CODENAME in /etc/os-release}
  mirror=$(grep -rhoE 'https?://[^ ]+/debian/?( |$)' /etc/apt/sources.list /etc/apt/sources.list.d/ 2>/dev/null |
    head -1 | tr -d ' ' || true)
  mirror=${mirror:-http://deb.debian.org/debian}
  apt_dir=$cache/apt-source
  rm -rf "$apt_dir" && mkdir -p "$apt_dir/lists/partial" "$apt_dir/download"
  echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] ${mirror%/} $suite main" >"$apt_dir/sources.list"
  apt_options=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=/dev/null"
    -o "Dir::State::Lists=$apt_dir/lists" -o "APT::Sandbox::User=root")
  apt-get "${apt_options[@]}" update -q >"$apt_dir/log" 2>&1 || { tail -20 "$apt_dir/log"; fail "apt-get update (deb-src $suite)"; }
  (cd "$apt_dir/download" && apt-get "${apt_options[@]}" source --download-only python3.11) >>"$apt_dir/log" 2>&1 ||
    { tail -20 "$apt_dir/log"; fail "apt-get source python3.11"; }
  tarball=$(ls "$apt_dir"/download/python3.11_*.orig.tar.* | head -1)
  [ -f "$tarball" ] || fail "no python3.11 source tarball in $apt_dir/download"
  top=$( (tar tf "$tarball" || true) | head -1 | cut -d/ -f1)
  rm -rf "$cache/python3.11-src" && mkdir -p "$cache/python3.11-src"
  tar xf "$tarball" -C "$cache/python3.11-src" "$top/Include" "$top/PC/pyconfig.h"
  rm -rf "$headers.new" && mkdir -p "$headers.new"
  cp -r "$cache/python3.11-src/$top/Include/." "$headers.new/"
  cp "$cache/python3.11-src/$top/PC/pyconfig.h" "$headers.new/"
  rm -rf "$headers" && mv "$headers.new" "$headers"
  rm -rf "$apt_dir/download" "$cache/python3.11-src"
  echo "fetched $(basename "$tarball") in $(since "$started")"
fi
version=$(sed -n 's/^#define PY_VERSION[[:space:]]*"\(.*\)"/\1/p' "$headers/patchlevel.h")
case "$version" in 3.11.*) echo "CPython $version headers, PC/pyconfig.h" ;; *) fail "headers are CPython '$version', not 3.11" ;; esac

# --- a. the module for Windows x86-64 --------------------------------------------------------
step "a. module for Windows x86-64 (mingw-w64, warnings as errors)"
started=$(now)
win_build=$cache/module-win64
implib_dir=$win_build/python311
mkdir -p "$implib_dir"
# The import library is made from what the module uses, so the objects come first: configure
# against a placeholder with no symbols, compile, then write the real one and link.
printf 'LIBRARY python311.dll\nEXPORTS\n' >"$implib_dir/empty.def"
[ -f "$implib_dir/libpython311.dll.a" ] || "$dlltool" -d "$implib_dir/empty.def" -l "$implib_dir/libpython311.dll.a"
cmake -S "$root" -B "$win_build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DRG_WARNINGS_AS_ERRORS=ON \
  -DPython_INCLUDE_DIR="$headers" -DPython_LIBRARY="$implib_dir/libpython311.dll.a" \
  -DPython_SOABI=cp311-win_amd64 >"$win_build.configure.log" 2>&1 ||
  { cat "$win_build.configure.log"; fail "configuring the Windows build"; }
mapfile -t objects < <(ninja -C "$win_build" -t targets all | sed -n 's/^\([^:]*\.obj\):.*/\1/p' | sort -u)
[ ${#objects[@]} -gt 0 ] || fail "no object files in the Windows build"
ninja -C "$win_build" -j "$jobs" "${objects[@]}" >"$win_build.compile.log" 2>&1 ||
  { grep -E 'error|warning' -A3 "$win_build.compile.log" | head -60; fail "compiling the module for Windows"; }
(cd "$win_build" && "$nm" -u "${objects[@]}") |
  python3 "$root/scripts/cross/python_def.py" "$headers" python311.dll >"$implib_dir/python311.def" 2>"$implib_dir/def.log" ||
  { cat "$implib_dir/def.log"; fail "symbols the module needs from python311.dll"; }
"$dlltool" -d "$implib_dir/python311.def" -l "$implib_dir/libpython311.dll.a"
ninja -C "$win_build" -j "$jobs" >"$win_build.link.log" 2>&1 || { tail -30 "$win_build.link.log"; fail "linking the module for Windows"; }
pyd=$(ls "$win_build"/running_guard*.pyd 2>/dev/null | head -1)
[ -f "$pyd" ] || fail "no .pyd was linked"
"$objdump" -p "$pyd" >"$win_build.headers.txt"
exports=$(sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/s/^[[:space:]]*\[ *[0-9]*\] //p' "$win_build.headers.txt" | tr '\n' ' ')
imports=$(sed -n 's/^[[:space:]]*DLL Name: //p' "$win_build.headers.txt" | tr '\n' ' ')
[ "$exports" = "PyInit_running_guard " ] || fail "the .pyd exports '$exports', not just PyInit_running_guard"
for dll in $imports; do
  case "${dll,,}" in
    python311.dll | kernel32.dll | msvcrt.dll | bcrypt.dll) ;;
    *) fail "the .pyd needs $dll, which a Windows machine with CPython 3.11 need not have" ;;
  esac
done
# The AVX2/AVX-512 code must need no more than the 16-byte stack alignment Windows gives (see
# CMakeLists.txt): no aligned ymm/zmm move to or from memory may be left in the .pyd. The check
# is first shown to name each aligned form of a sample and to pass over the forms that are safe.
cat >"$win_build/aligned_sample.s" <<'EOF'
# The nine forms that need a 32-/64-byte aligned address:
vmovaps %ymm0, (%rsp)
vmovapd 0x20(%rsp), %ymm1
vmovdqa %ymm2, 0x40(%rax,%rcx,4)
vmovdqa32 %zmm3, 0x40(%rsp){%k1}
vmovdqa64 0x40(%rip), %zmm4
vmovntps %zmm5, (%rdi)
vmovntpd %ymm6, (%rdi)
vmovntdq %ymm7, (%rdi)
vmovntdqa (%rsi), %zmm8
# Safe: register to register, 16 bytes, unaligned moves, arithmetic on memory:
vmovdqa %ymm0, %ymm1
vmovdqa64 %zmm1, %zmm2{%k1}{z}
vmovdqa %xmm0, (%rsp)
movaps %xmm0, (%rsp)
vmovdqu %ymm0, (%rsp)
vmovdqu64 %zmm0, 0x40(%rsp)
vpaddb (%rsp), %ymm0, %ymm0
EOF
aligned_check() { "$objdump" -d -C --no-show-raw-insn "$1" | python3 "$root/scripts/cross/aligned_vector_moves.py"; }
"$assembler" "$win_build/aligned_sample.s" -o "$win_build/aligned_sample.o"
if sample=$(aligned_check "$win_build/aligned_sample.o") || [ "$(grep -c '^  ' <<<"$sample")" != 9 ]; then
  echo "$sample"
  fail "the aligned-move check does not name exactly the 9 aligned forms of its sample"
fi
aligned_check "$pyd" || fail "the .pyd has aligned 256-/512-bit vector moves to or from memory"
echo "$(basename "$pyd"): $(stat -c %s "$pyd") bytes, ${#objects[@]} objects, $(sed -n 's/ symbols.*//p' "$implib_dir/def.log") symbols from python311.dll (each declared for export in its headers)"
echo "exports: $exports"
echo "imports: $imports"
echo "cross-built in $(since "$started")"

# --- b. the platform layer's native tests ----------------------------------------------------
step "b. platform tests: Linux, POSIX without the Linux guard (clang, libc++: as macOS), Windows under wine"
src=$root/src/running_guard
test_sources=("$src/platform/posix.cpp" "$src/platform/windows.cpp" "$src/platform/directories.cpp" "$src/platform/file.cpp"
  "$src/timeutil/local_time.cpp" "$src/timeutil/civil_calendar.cpp" "$root/tests/native/platform_test.cpp")
flags=(-std=c++20 -O2 -Wall -Wextra -Wpedantic -Werror -I"$src")
bin=$cache/platform-test
mkdir -p "$bin"
started=$(now)
g++ "${flags[@]}" "${test_sources[@]}" -pthread -o "$bin/platform_test_linux" || fail "building the Linux test program"
# As macOS builds it: clang with libc++, and the Linux guard off.
not_linux=(-U__linux__ -U__linux -Ulinux -U__gnu_linux__ -D_LIBCPP_HAS_THREAD_API_PTHREAD)
"$clang" "${flags[@]}" -stdlib=libc++ "${not_linux[@]}" "${test_sources[@]}" -pthread \
  -o "$bin/platform_test_posix" || fail "building the test program with clang, libc++ and the Linux guard off"
"$mingw" "${flags[@]}" "${test_sources[@]}" -static -lbcrypt -o "$bin/platform_test.exe" ||
  fail "building the Windows test program"
echo "built three test programs in $(since "$started")"

export WINEPREFIX=$cache/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  started=$(now)
  timeout 300 "$wine" wineboot --init >"$cache/wineboot.log" 2>&1 || { tail -20 "$cache/wineboot.log"; fail "creating the wine prefix"; }
  [ -n "$wineserver" ] && timeout 120 "$wineserver" -w || true
  echo "wine prefix created in $(since "$started")"
fi

# Zones: name, offset in January, offset in July (POSIX TZ and the Windows C library's TZ read
# these alike; EST5EDT follows the US daylight-saving rules on both).
zones=("UTC0 0 0" "IST-5:30 19800 19800" "XYZ+3 -10800 -10800" "EST5EDT -18000 -14400" "LMT-0:17:30 1050 1050")
run_variant() {
  local name=$1
  shift
  local work=$cache/run/$name
  rm -rf "$work" && mkdir -p "$work"
  local started
  started=$(now)
  (cd "$work" && TZ=UTC0 timeout 300 "$@") >"$work.log" 2>&1 || { cat "$work.log"; fail "platform tests ($name)"; }
  grep -E 'passed|FAILED' "$work.log" | sed "s/^/  $name: /"
  for zone in "${zones[@]}"; do
    read -r tz winter summer <<<"$zone"
    (cd "$work" && TZ=$tz timeout 120 "$@" offset "$winter" "$summer") >"$work.zone.log" 2>&1 ||
      { cat "$work.zone.log"; fail "local offset in $tz ($name)"; }
  done
  echo "  $name: local offset right in ${#zones[@]} zones; $(since "$started")"
}
run_variant linux "$bin/platform_test_linux"
run_variant posix-as-macos "$bin/platform_test_posix"
run_variant windows-wine "$wine" "$bin/platform_test.exe"
[ -n "$wineserver" ] && "$wineserver" -k >/dev/null 2>&1 || true

# --- c. the operating system stays in the platform layer -------------------------------------
step "c. operating-system calls"
(cd "$root" && python3 scripts/cross/os_calls.py src/running_guard tests/native) || fail "operating-system calls outside the platform layer or a Linux guard"
# Every source file as the macOS toolchain compiles it (clang, libc++), with the Linux guard off,
# against this machine's CPython 3.11 headers.
started=$(now)
python_include=$(python3 -c 'import sysconfig; print(sysconfig.get_paths()["include"])')
export clang python_include src
find "$src" -name '*.cpp' -print0 | xargs -0 -P "$jobs" -I{} sh -c \
  '"$clang" -std=c++20 -stdlib=libc++ -U__linux__ -U__linux -Ulinux -U__gnu_linux__ -D_LIBCPP_HAS_THREAD_API_PTHREAD -Wall -Wextra -Wpedantic -Werror \
     -I"$python_include" -I"$src" -fsyntax-only "$1" || { echo "in $1" >&2; exit 255; }' _ {} ||
  fail "compiling the module with clang and libc++ without the Linux guard"
echo "every module source compiles with clang and libc++ without the Linux guard; $(since "$started")"

printf '\ncross_check: a, b and c passed\n'
