#!/usr/bin/env bash
# Configures and builds everything into build/ (Release with debug info), with the test
# hooks on: the tests and local runs configure the program through the environment.
#
# VEXIL_QUICK_BUILD=1 builds at -O1 with line tables and leaves the benchmarks out: about half
# the compile time, for a build that is run by tests, not timed.
#
# Targets given as arguments are built instead of everything (scripts/run.sh builds only the
# program and what a local run starts beside it).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${VEXIL_BUILD_DIR:-build}
# The flags are given every time, so a quick build and a full one never mix in one folder.
if [ "${VEXIL_QUICK_BUILD:-0}" = 1 ]; then
  flags="-O1 -g1 -DNDEBUG" bench=OFF
else
  flags="-O2 -g -DNDEBUG" bench=ON
fi
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=${VEXIL_BUILD_TYPE:-RelWithDebInfo} -DVEXIL_TEST_HOOKS=ON \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="$flags" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" -DVEXIL_BUILD_BENCH=$bench >/dev/null
targets=()
[ $# -eq 0 ] || targets=(--target "$@")
cmake --build "$build_dir" --parallel "${VEXIL_JOBS:-$(nproc)}" "${targets[@]}"
