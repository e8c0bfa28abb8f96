#!/usr/bin/env bash
# Reliability checks, run by CI after the normal suite; does its own set-up on a fresh machine.
#   1. the whole test suite against an AddressSanitizer + UndefinedBehaviorSanitizer build
#   2. a LeakSanitizer run over every entry point, and reference-leak loops on the plain build
#   3. crash safety of the usage store (SIGKILL at random moments, while persisting and in cleanup),
#      and copies of the application sharing one home in hundreds of random interleavings
#   4. bounded fuzzing of the JSON reader, the ISO-8601 reader and the redaction scanners
#   5. threads under stress against a slow loopback usage service
# Each check runs even when an earlier one failed; the summary at the end lists them all.
# RG_FUZZ_SECONDS (per target, default 60) bounds the fuzzing. The interpreter and its
# environment are the other scripts' (RG_PYTHON / RG_VENV; see scripts/lib/venv.sh), with the
# pinned reliability requirements added; logs go to build/reliability/pyX.Y/.
set -uo pipefail
source "$(dirname "$0")/lib/venv.sh"
root=$rg_root
cd "$root"
started=$(date +%s)
echo "== set-up"
venv_ready build run test reliability
python=$venv_python
work=$root/build/reliability/py$(python_version "$python")
mkdir -p "$work"
fuzz_seconds=${RG_FUZZ_SECONDS:-60}

results=()
failed=0

# record NAME STATUS SECONDS DETAIL: one summary line per check.
record() {
  results+=("$(printf '%-22s %-4s %5ss  %s' "$1" "$2" "$3" "$4")")
  if [ "$2" != "ok" ]; then failed=$((failed + 1)); fi
}

# run_check NAME COMMAND...: runs the command, logs to $work/NAME.log, records the outcome
# with the log's last pytest-style summary line as its detail.
run_check() {
  local name=$1; shift
  local log=$work/$name.log t0=$(date +%s) status=ok
  echo "== $name"
  if ! "$@" >"$log" 2>&1; then status=FAIL; fi
  local detail
  detail=$(grep -E '(passed|failed|error|deselected|skipped)' "$log" | tail -n 1 | sed 's/=//g; s/^ *//')
  [ -f "$work/$name.summary" ] && detail=$(cat "$work/$name.summary")
  if [ "$status" != ok ]; then tail -n 60 "$log"; fi
  record "$name" "$status" $(( $(date +%s) - t0 )) "$detail"
}

setup() {
  # clang and its sanitizer/libFuzzer runtimes, for the fuzzing build with native coverage
  if ! command -v clang++-14 >/dev/null || [ ! -d "$(clang_runtime_dir)" ]; then
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang-14 libclang-rt-14-dev >/dev/null
  fi
}

clang_runtime_dir() { echo "$(clang++-14 -print-resource-dir 2>/dev/null)/lib/linux"; }

# build_fuzz_runtime: ASan (with UBSan) and libFuzzer linked into one preloadable library, so
# the coverage hooks of the instrumented module reach the fuzzer (atheris then uses it instead
# of its own copy). The pre-init object is left out: it is only for executables.
build_fuzz_runtime() {
  local dir=$work/fuzz-runtime rt
  rt=$(clang_runtime_dir)
  rm -rf "$dir" && mkdir -p "$dir" && cp "$rt/libclang_rt.asan-x86_64.a" "$dir/asan.a" \
    && ar d "$dir/asan.a" asan_preinit.cpp.o \
    && clang++-14 -shared -fPIC -o "$dir/asan_with_fuzzer.so" -Wl,--whole-archive "$dir/asan.a" \
      "$rt/libclang_rt.asan_cxx-x86_64.a" "$rt/libclang_rt.fuzzer_no_main-x86_64.a" -Wl,--no-whole-archive \
      -lpthread -ldl -lrt -lm -lstdc++
}

# build NAME CMAKE-ARGS...: builds the module in $work/NAME and stages an importable copy of
# the stand-in host with that module at $work/NAME/tree, so it never touches python/velmor.
build() {
  local name=$1; shift
  local dir=$work/$name
  cmake -S "$root" -B "$dir" -G Ninja -DPython_EXECUTABLE="$python" -DRG_WARNINGS_AS_ERRORS=ON "$@" \
    && cmake --build "$dir" || return 1
  rm -rf "$dir/tree" && mkdir -p "$dir/tree" && cp -r "$root/python/velmor" "$dir/tree/" || return 1
  find "$dir/tree" -name '*.so' -delete && cp "$dir"/running_guard*.so "$dir/tree/velmor/core/"
}

plain_tree=$work/plain/tree
asan_tree=$work/asan/tree
fuzz_tree=$work/fuzz-build/tree
export PYTHONDONTWRITEBYTECODE=1

# The sanitizer environment. The ASan runtime must come first in the process; libstdc++ is
# preloaded too, since the interpreter does not link it and ASan's throw interceptor needs it.
# The host allocator is switched to malloc so ASan sees every object. Leak detection is off
# for the suite (the interpreter leaves much of its heap to the OS at exit); the lsan check
# below runs it on its own with a per-call criterion.
sanitizer_preload="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libstdc++.so)"
asan_options=detect_leaks=0:abort_on_error=1:detect_stack_use_after_return=1:check_initialization_order=1
ubsan_options=halt_on_error=1:print_stacktrace=1

# stage_sanitizer_env: child interpreters started with a scrubbed environment get it back.
stage_sanitizer_env() {
  cp tests/reliability/sanitized_sitecustomize.py "$asan_tree/sitecustomize.py"
  printf '{"LD_PRELOAD": "%s", "PYTHONMALLOC": "malloc", "ASAN_OPTIONS": "%s", "UBSAN_OPTIONS": "%s"}\n' \
    "$sanitizer_preload" "$asan_options" "$ubsan_options" >"$asan_tree/sanitizer_env.json"
}

# run_plain / run_asan COMMAND...: run with the plain or the sanitized module first on the path.
run_plain() { env PYTHONPATH="$plain_tree" RG_EXPECT_MODULE_DIR="$plain_tree" "$@"; }
run_asan() {
  env PYTHONPATH="$asan_tree" RG_EXPECT_MODULE_DIR="$asan_tree" RG_EXPECT_ASAN=1 \
    LD_PRELOAD="$sanitizer_preload" PYTHONMALLOC=malloc \
    ASAN_OPTIONS="${ASAN_OPTIONS_OVERRIDE:-$asan_options}" UBSAN_OPTIONS="$ubsan_options" "$@"
}

sanitized_suite() {
  run_asan "$python" -m pytest -q -p no:cacheprovider tests
}

# lsan_run: every entry point under LeakSanitizer. Where the interpreter frees its own heap at
# exit (3.11), any report at exit fails (and is shown). 3.12 and 3.13 keep their interned strings
# (immortal since 3.12) to the end, and LeakSanitizer reports those at every exit; there a run
# of 1 call per case is compared with one of 21, and any leaked allocation or byte more in the
# longer run fails: a leak in a call grows with the calls, what the interpreter keeps does not.
lsan_run() {
  if [ "$(python_version "$python")" = 3.11 ]; then
    lsan_once 20 || return 1
    if ls "$work"/lsan-20/report.* >/dev/null 2>&1; then cat "$work"/lsan-20/report.*; return 1; fi
    return 0
  fi
  lsan_once 1 && lsan_once 21 || return 1
  local short long cases
  short=$(lsan_totals 1) long=$(lsan_totals 21)
  cases=$(sed 's/ x .*//' "$work/lsan.summary")
  echo "$cases x 1 and x 21 calls; left at exit: ${short% *} and ${long% *} allocations, ${short#* } and ${long#* } bytes" \
    | tee "$work/lsan.summary"
  if [ "$short" != "$long" ]; then cat "$work"/lsan-21/report.*; return 1; fi
}

# lsan_once CALLS: the LSan driver with CALLS calls per case, reports in $work/lsan-CALLS/. A
# memory error, a failed case or an exit other than LeakSanitizer's own fails.
# A run in which LeakSanitizer's own tracer crashed ("LeakSanitizer has encountered a fatal
# error", seen now and then on a loaded machine) found nothing either way: it runs once more.
lsan_once() {
  local calls=$1 dir=$work/lsan-$1 status attempt
  for attempt in 1 2; do
    status=0
    rm -rf "$dir" && mkdir -p "$dir"
    ASAN_OPTIONS_OVERRIDE="$asan_options:abort_on_error=0:exitcode=23:detect_leaks=1:log_path=$dir/report" \
      run_asan "$python" tests/reliability/lsan_driver.py --calls "$calls" --summary "$work/lsan.summary" || status=$?
    grep -q "LeakSanitizer has encountered a fatal error" "$dir"/report.* 2>/dev/null || break
    echo "LeakSanitizer's tracer crashed (attempt $attempt):"; cat "$dir"/report.*
  done
  if grep -l "ERROR: AddressSanitizer" "$dir"/report.* 2>/dev/null; then cat "$dir"/report.*; return 1; fi
  [ "$status" -eq 0 ] || [ "$status" -eq 23 ]
}

# lsan_totals CALLS: "ALLOCATIONS BYTES" leaked at exit, summed over the processes of that run.
lsan_totals() {
  cat "$work/lsan-$1"/report.* 2>/dev/null \
    | sed -n 's/^SUMMARY: AddressSanitizer: \([0-9]*\) byte(s) leaked in \([0-9]*\) allocation(s).*/\2 \1/p' \
    | awk '{a += $1; b += $2} END {printf "%d %d", a, b}'
}

heavy() {  # heavy reliability tests selected by -k, against the tree given
  local runner=$1 select=$2 summary=$3
  RG_RELIABILITY=1 RG_SUMMARY="$work/$summary.summary" \
    "$runner" "$python" -m pytest -q -p no:cacheprovider -m reliability -k "$select" tests/reliability
}

# fuzz_all: the clang build (coverage, ASan, UBSan) under the combined runtime.
fuzz_all() {
  rm -rf "$work/fuzz"
  env PYTHONPATH="$fuzz_tree" LD_PRELOAD="$work/fuzz-runtime/asan_with_fuzzer.so:$(g++ -print-file-name=libstdc++.so)" \
    PYTHONMALLOC=malloc ASAN_OPTIONS="$asan_options:detect_leaks=0" UBSAN_OPTIONS="$ubsan_options" \
    "$python" fuzz/run_all.py --seconds "$fuzz_seconds" --work "$work/fuzz" --summary "$work/fuzz.summary"
}

setup || record set-up FAIL 0 "apt-get install of clang-14 failed"
t0=$(date +%s)
if build plain -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$work/build-plain.log" 2>&1; then
  record build-plain ok $(( $(date +%s) - t0 )) "RelWithDebInfo"
else
  tail -n 40 "$work/build-plain.log"; record build-plain FAIL $(( $(date +%s) - t0 )) "see build-plain.log"
fi
t0=$(date +%s)
if build asan -DCMAKE_BUILD_TYPE=Debug -DRG_SANITIZE=ON -DCMAKE_CXX_FLAGS=-O1 >"$work/build-asan.log" 2>&1 \
  && stage_sanitizer_env; then
  record build-asan ok $(( $(date +%s) - t0 )) "address,undefined -O1"
else
  tail -n 40 "$work/build-asan.log"; record build-asan FAIL $(( $(date +%s) - t0 )) "see build-asan.log"
fi

t0=$(date +%s)
if build_fuzz_runtime >"$work/build-fuzz.log" 2>&1 \
  && build fuzz-build -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=Debug -DRG_SANITIZE=ON \
    "-DCMAKE_CXX_FLAGS=-O1 -fsanitize=fuzzer-no-link" >>"$work/build-fuzz.log" 2>&1; then
  record build-fuzz ok $(( $(date +%s) - t0 )) "clang, fuzzer-no-link,address,undefined"
else
  tail -n 40 "$work/build-fuzz.log"; record build-fuzz FAIL $(( $(date +%s) - t0 )) "see build-fuzz.log"
fi

run_check sanitized-suite sanitized_suite
run_check lsan lsan_run
run_check refleaks heavy run_plain refleak refleaks
run_check store-crash heavy run_plain crash store-crash
run_check shared-home heavy run_plain interleavings shared-home
run_check thread-stress heavy run_asan stress thread-stress
run_check fuzz fuzz_all

echo
echo "Reliability summary on Python $(python_version "$python") ($(( $(date +%s) - started ))s in all; logs in ${work#$root/}/)"
printf '  %s\n' "${results[@]}"
passed=$(( ${#results[@]} - failed ))
echo "reliability: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
