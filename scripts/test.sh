#!/usr/bin/env bash
# Builds everything and runs every test: the unit tests (CTest), each suite under tests/ that
# has a run-tests.sh of its own (page tests in Chromium, the real window under Xvfb), the unit
# tests again under AddressSanitizer and UndefinedBehaviorSanitizer, a deterministic fuzzing
# run of each parser of outside input (in that same build), and the tests of shared-state code
# under ThreadSanitizer, and the Windows x64 build (cross-built with MinGW-w64) with its tests
# under Wine. A machine of fewer than four cores runs the unit tests and the flows in the
# sanitizer build only (below). Each step prints how long it took. VEXIL_JOBS caps the
# parallel jobs (default: one per core).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
started=$SECONDS
step() {
  echo "== $1 ($((SECONDS - started)) s so far)"
}

step "set-up"
bash scripts/setup.sh
# A machine of fewer than four cores makes one build where others make two: the program and
# every test built with AddressSanitizer and UBSan (and the fuzz targets) serve the unit tests,
# the e2e flows and the fuzzing alike. Its ThreadSanitizer step keeps to the libraries below
# the host (scripts/sanitize.sh), and the Windows build is optimised less (scripts/windows-test.sh).
jobs=${VEXIL_JOBS:-$(nproc)}
single_build=0
# The scope of the address sanitizer's steps (scripts/sanitize.sh); the thread one keeps its own.
asan_scope=${VEXIL_SANITIZE_SCOPE:-}
if [ "$jobs" -lt 4 ]; then
  single_build=1
  asan_scope=all
  export VEXIL_QUICK_BUILD=${VEXIL_QUICK_BUILD:-1}
  step "build (AddressSanitizer and UndefinedBehaviorSanitizer, one build for every step)"
  # The benchmarks too, for their short run; the later configures of this folder keep them.
  export VEXIL_SANITIZE_BENCH=ON
  VEXIL_SANITIZE_SCOPE=$asan_scope bash scripts/sanitize.sh address --build
  export VEXIL_BUILD_DIR=build-asan
else
  step "build"
  bash scripts/build.sh
fi
export VEXIL_TEST_OUTPUT="$root/test-output"
mkdir -p "$VEXIL_TEST_OUTPUT"

# The Windows build's outside libraries are cross-built from source, which is slow: that runs
# at the lowest priority in a session of its own beside the Linux steps, in the time they
# leave idle, and is stopped with the script whatever happens.
windows_deps_log="$VEXIL_TEST_OUTPUT/windows-deps.log"
setsid -w nice -n 19 bash scripts/windows-deps.sh </dev/null >"$windows_deps_log" 2>&1 &
windows_deps=$!
trap 'kill -- -"$windows_deps" 2>/dev/null || true' EXIT

if [ "$single_build" = 1 ]; then
  step "unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
  VEXIL_SANITIZE_SCOPE=$asan_scope bash scripts/sanitize.sh address --test
else
  step "unit tests"
  ctest --test-dir build --output-on-failure --parallel "$jobs" --timeout 600
fi

# The sanitized program leaves the leaks of the window toolkit it links at exit: the unit
# tests check our own code for leaks, the flows check the program's behaviour. A report of
# UBSan names its callers.
for suite in tests/*/run-tests.sh; do
  [ -f "$suite" ] || continue
  step "$(basename "$(dirname "$suite")")"
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0} UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1} bash "$suite"
done

# Every benchmark once, with the fewest rounds: it fails only when one cannot run, and its
# figures are no verdict (bench/ measures, on a quiet machine).
step "benchmarks (one short run each)"
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0} bash bench/smoke.sh

if [ "$single_build" = 0 ]; then
  step "unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
  VEXIL_SANITIZE_SCOPE=$asan_scope bash scripts/sanitize.sh address
fi

step "fuzzing (corpus replay, then a fixed seed)"
VEXIL_SANITIZE_SCOPE=$asan_scope bash scripts/fuzz.sh

step "shared-state tests under ThreadSanitizer"
bash scripts/sanitize.sh thread

step "Windows x64 build and its tests under Wine"
if ! wait "$windows_deps"; then
  cat "$windows_deps_log"
  echo "test: the Windows build's libraries could not be built" >&2
  exit 1
fi
grep 'took\|building\|no longer served' "$windows_deps_log" || true
bash scripts/windows-test.sh

step "all tests passed"
