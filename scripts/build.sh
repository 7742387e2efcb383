#!/usr/bin/env bash
# Configures and builds everything into build/ (Release with debug info), with the test
# hooks on: the tests and local runs configure the program through the environment.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${VEXIL_BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=${VEXIL_BUILD_TYPE:-RelWithDebInfo} -DVEXIL_TEST_HOOKS=ON >/dev/null
cmake --build "$build_dir" --parallel "${VEXIL_JOBS:-$(nproc)}"
