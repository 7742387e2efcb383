#!/usr/bin/env bash
# Builds the program and starts it, with the local reference API server standing in for the
# maker's API (started here, stopped when the program ends). Arguments go to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
state=build/reference-server-state
mkdir -p "$state"
eval "$(tools/reference-server/start.sh --state "$state")"
trap 'kill "$VEXIL_REFERENCE_SERVER_PID" 2>/dev/null || true' EXIT
echo "run: reference API server at $VEXIL_API_BASE_URL"
status=0
./build/tarvo-vexil "$@" || status=$?
exit "$status"
