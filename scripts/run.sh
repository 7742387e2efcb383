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
# The machine root of a local run holds what the program needs of a Windows around it: the
# server's test authority for code signing, its handler of Windows executables, stand-ins of
# the system tools and the service keys (tools/reference-server/prepare-machine.sh).
root="${VEXIL_MACHINE_ROOT:-${XDG_DATA_HOME:-$HOME/.local/share}/tarvo-vexil/machine}"
export VEXIL_MACHINE_ROOT="$root"  # the handler and the stand-ins find the machine by it
eval "$(tools/reference-server/prepare-machine.sh "$root" build)"
echo "run: reference API server at $VEXIL_API_BASE_URL"
status=0
./build/tarvo-vexil "$@" || status=$?
exit "$status"
