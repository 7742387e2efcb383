#!/usr/bin/env bash
# One short run of every benchmark, so that none of them rots unseen: each runs once with the
# fewest rounds (VEXIL_BENCH_SMOKE=1), and its figures are printed to its log only, since they
# mean nothing. Fails when a benchmark cannot run or reports an error. Needs a build with the
# benchmarks (VEXIL_BUILD_DIR, default build) and scripts/setup.sh's packages.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build_dir=${VEXIL_BUILD_DIR:-build}
out=${VEXIL_TEST_OUTPUT:-$root/test-output}/bench-smoke
mkdir -p "$out"
export VEXIL_BENCH_SMOKE=1
started=$SECONDS
ran=0
failed=()

run() {
  local name=$1 log="$out/$1.log" t=$SECONDS
  shift
  if "$@" </dev/null >"$log" 2>&1; then
    ran=$((ran + 1))
    echo "bench smoke: $name ran ($((SECONDS - t)) s)"
  else
    failed+=("$name")
    echo "bench smoke: $name FAILED ($((SECONDS - t)) s); the end of its log:"
    tail -n 20 "$log"
  fi
}

shopt -s nullglob
programs=("$build_dir"/bench/*_bench)
[ ${#programs[@]} -gt 0 ] || { echo "bench smoke: no benchmark is built in $build_dir/bench" >&2; exit 1; }
for program in "${programs[@]}"; do
  name=$(basename "$program")
  case "$name" in
    # The window's start needs a display of its own.
    window_start_bench) run "$name" xvfb-run -a -s "-screen 0 1920x1080x24" "$program" ;;
    *) run "$name" "$program" ;;
  esac
done
run tweak_page_bench node bench/tweak_page_bench.mjs
run tab_switch_bench bash bench/tab_switch_bench.sh
VEXIL_MEMORY_SETTLE=0 run memory_bench bash bench/memory_bench.sh 1 home

echo "bench smoke: $ran ran, ${#failed[@]} failed ($((SECONDS - started)) s)"
[ ${#failed[@]} -eq 0 ] || { echo "bench smoke: failing: ${failed[*]}" >&2; exit 1; }
