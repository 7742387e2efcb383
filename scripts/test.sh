#!/usr/bin/env bash
# Builds everything and runs every test: the unit tests (CTest), a deterministic fuzzing run of
# each parser of outside input, and each suite under tests/ that has a run-tests.sh of its own
# (page tests in Chromium, the real window under Xvfb).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bash scripts/setup.sh
bash scripts/build.sh
export VEXIL_TEST_OUTPUT="$root/test-output"
mkdir -p "$VEXIL_TEST_OUTPUT"

echo "== unit tests"
ctest --test-dir build --output-on-failure --parallel "$(nproc)" --timeout 600

echo "== fuzzing (corpus replay, then a fixed seed)"
bash scripts/fuzz.sh

for suite in tests/*/run-tests.sh; do
  [ -f "$suite" ] || continue
  echo "== $(basename "$(dirname "$suite")")"
  bash "$suite"
done
echo "== all tests passed"
