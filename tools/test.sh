#!/usr/bin/env bash
# Installs what is missing, builds KUV with AddressSanitizer and UndefinedBehaviorSanitizer, runs every test;
# then builds the threaded parts with ThreadSanitizer and runs their tests again; checks the Windows code
# and runs each fuzz target briefly (the last three are built beside the tests).
# Usage: tools/test.sh [extra ctest arguments]
set -euo pipefail
cd "$(dirname "$0")/.."

tools/deps.sh all

jobs=$(nproc)
# -Og with line tables only: a sanitizer build at -O2 -g takes about two and a half times as long to compile,
# -O1 a third longer than -Og, and the sanitizers' reports still name every file and line.
# The gold linker links a sanitized test program in two thirds of the default linker's time.
common=(-G Ninja -DKUV_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-Og -g1 -DNDEBUG"
  -DKUV_BUILD_BENCH=OFF -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=gold -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=gold)
if command -v ccache >/dev/null; then
  common+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  # The tests share a precompiled header; ccache caches such files only with these two relaxations.
  export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros}"
fi

# Programs under umockdev's preload run with ASan only if ASan does not insist on coming first.
export ASAN_OPTIONS="verify_asan_link_order=0:detect_leaks=1:abort_on_error=0"
export LSAN_OPTIONS="suppressions=$PWD/tools/lsan.supp print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tools/tsan.supp"
export QT_QPA_PLATFORM=offscreen
export XDG_RUNTIME_DIR="${XDG_RUNTIME_DIR:-$(mktemp -d)}"

echo "== build with address and undefined-behaviour sanitizers" >&2
cmake -S . -B build-asan "${common[@]}" -DKUV_SANITIZE='address;undefined' >/dev/null
cmake --build build-asan -j"$jobs"

# The tests mostly wait for devices and tools: what is left to build runs beside them at the lowest priority
# and takes only the CPU time they leave: the thread-sanitizer build of the threaded tests, then the check that
# each header of the program compiles on its own, then the Windows check (its compiles), then the fuzz
# targets. Each step's output goes to its own log.
# Each test program runs as one test there: starting a process under the thread sanitizer costs more than most
# cases take.
cmake -S . -B build-tsan "${common[@]}" -DKUV_SANITIZE=thread -DKUV_TEST_CASES_APART=OFF >/dev/null
mkdir -p build-tsan build-fuzz build-windows-check
echo "== in the background: thread-sanitizer build, header check, Windows check, fuzz build (logs:" \
  "build-tsan/build.log, build-asan/header-check.log, build-windows-check/check.log, build-fuzz/build.log)" >&2
# One after the other, in the order they are needed: the thread-sanitizer tests run as soon as their build is
# done, while the others are still built.
nice -n 19 cmake --build build-tsan -j"$jobs" --target kuv_tsan_tests >build-tsan/build.log 2>&1 &
tsan_build=$!
(
  while kill -0 "$tsan_build" 2>/dev/null; do sleep 1; done
  exec nice -n 19 cmake --build build-asan -j"$jobs" --target kuv_header_check >build-asan/header-check.log 2>&1
) &
header_check=$!
(
  while kill -0 "$header_check" 2>/dev/null; do sleep 1; done
  exec nice -n 19 tools/check-windows.sh >build-windows-check/check.log 2>&1
) &
windows_check=$!
(
  while kill -0 "$windows_check" 2>/dev/null; do sleep 1; done
  exec nice -n 19 tools/fuzz.sh --build >build-fuzz/build.log 2>&1
) &
fuzz_build=$!
trap 'kill "$tsan_build" "$header_check" "$windows_check" "$fuzz_build" 2>/dev/null || true' EXIT

# Waits for a background step; on failure shows the end of its log and stops the run.
wait_for() {
  local pid=$1 log=$2 what=$3
  if ! wait "$pid"; then
    tail -n 60 "$log" >&2
    echo "== $what failed" >&2
    exit 1
  fi
}

echo "== tests" >&2
ctest --test-dir build-asan --output-on-failure -j"$jobs" "$@"

echo "== threaded parts with thread sanitizer" >&2
wait_for "$tsan_build" build-tsan/build.log "the thread sanitizer build"
ctest --test-dir build-tsan --output-on-failure -j"$jobs" -L tsan "$@"

echo "== every header compiles on its own" >&2
wait_for "$header_check" build-asan/header-check.log "the header check"

echo "== Windows check" >&2
wait_for "$windows_check" build-windows-check/check.log "the Windows check"
cat build-windows-check/check.log >&2

# A few seconds per fuzz target, two at a time, so that a reader that crashes on its seeds, or soon after,
# fails the run.
wait_for "$fuzz_build" build-fuzz/build.log "the fuzz build"
trap - EXIT
KUV_FUZZ_PARALLEL="${KUV_FUZZ_PARALLEL:-$jobs}" tools/fuzz.sh "${KUV_FUZZ_SECONDS:-3}"

echo "== all tests passed" >&2
