#!/usr/bin/env bash
# Cross-builds tarvo-vexil.exe and the unit tests for Windows x64 (MinGW-w64) and runs the
# platform, JSON, bridge, tweak, shared-service and transport-crypto tests under Wine, in a Wine prefix of the
# build's own. The wineserver is started first with its output detached, so that no process
# it leaves keeps the caller's pipes open, and it is stopped at the end. VEXIL_JOBS caps the
# parallel jobs; VEXIL_WINDOWS_BUILD_DIR moves the build (default build-windows).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${VEXIL_JOBS:-$(nproc)}
build_dir=${VEXIL_WINDOWS_BUILD_DIR:-build-windows}
started=$SECONDS

prefix=$(VEXIL_JOBS=$jobs bash scripts/windows-deps.sh | tail -n 1)
echo "windows-test: libraries ready ($((SECONDS - started)) s)"

VEXIL_MINGW_PREFIX=$prefix cmake -S . -B "$build_dir" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw64.cmake" -DCMAKE_BUILD_TYPE=Release \
  -DVEXIL_BUILD_BENCH=OFF -DVEXIL_TEST_HOOKS=ON >/dev/null
suites=(platform json bridge tweaks core backend)
VEXIL_MINGW_PREFIX=$prefix cmake --build "$build_dir" --parallel "$jobs" \
  --target tarvo-vexil "${suites[@]/%/_tests}"
echo "windows-test: built ($((SECONDS - started)) s)"

export WINEPREFIX="$root/$build_dir/wine-prefix"
export WINEDEBUG=-all
# No Mono or Gecko installer prompts: nothing here needs them.
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win64
rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"

stop_wine() {
  wineserver -k >/dev/null 2>&1 || true
}
trap stop_wine EXIT
# A persistent server for the whole run, detached from this script's pipes.
setsid wineserver -p </dev/null >/dev/null 2>&1 &
wine wineboot --init </dev/null >/dev/null 2>&1 || true
echo "windows-test: Wine prefix ready ($((SECONDS - started)) s)"

passed=0
failed=0
failed_suites=()
for suite in "${suites[@]}"; do
  exe="$build_dir/tests/${suite}_tests.exe"
  [ -f "$exe" ] || continue
  log="$build_dir/${suite}_tests.log"
  echo "== ${suite}_tests.exe under Wine"
  if wine "$exe" --gtest_color=no </dev/null >"$log" 2>&1; then
    status=0
  else
    status=$?
  fi
  grep -E '^\[  (SKIPPED|FAILED) \]|^\[==========\]|^\[  PASSED  \]' "$log" | grep -v ' listed below:$' || true
  # Every skip says why: each reason once, with the number of tests it skipped.
  grep -B1 -E '^\[  SKIPPED \] ' "$log" | grep -vE '^\[|^--$' | sort | uniq -c |
    sed -E 's/^ *([0-9]+) /  skipped (\1): /' || true
  p=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\?\..*/\1/p' "$log" | tail -n 1)
  f=$(sed -n 's/^ *\([0-9]*\) FAILED TESTS\?.*/\1/p' "$log" | tail -n 1)
  passed=$((passed + ${p:-0}))
  failed=$((failed + ${f:-0}))
  if [ "$status" -ne 0 ]; then
    failed_suites+=("$suite")
    [ -n "$f" ] || { tail -n 30 "$log"; failed=$((failed + 1)); }
  fi
done
echo "windows-test: took $((SECONDS - started)) s"
echo "windows: $passed passed, $failed failed"
[ ${#failed_suites[@]} -eq 0 ] || { echo "windows-test: failing: ${failed_suites[*]}"; exit 1; }
