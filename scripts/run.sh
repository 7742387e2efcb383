#!/usr/bin/env bash
# Builds the program and starts it, with the local reference API server standing in for the
# maker's API (started here, stopped when the program ends). Arguments go to the program.
#
# Only the program and what a local run starts beside it are built (the registry tool that
# prepares the machine, the stand-in of the BIOS setup tool); the test command builds the rest.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${VEXIL_BUILD_DIR:-build}
bash scripts/setup.sh
bash scripts/build.sh tarvo-vexil vexil-registry vexil-stand-in-setup-tool
# The machine root of a local run holds what the program needs of a Windows around it: the
# server's test authority for code signing, its handler of Windows executables, stand-ins of
# the system tools and the service keys (tools/reference-server/prepare-machine.sh).
root="${VEXIL_MACHINE_ROOT:-${XDG_DATA_HOME:-$HOME/.local/share}/tarvo-vexil/machine}"
export VEXIL_MACHINE_ROOT="$root"  # the handler and the stand-ins find the machine by it
# The server's keys and what the account made on it (profiles, notification preferences and
# read marks) live with the machine, so that a restart finds them as the maker's server would.
state="$root/reference-server"
mkdir -p "$state"
eval "$(tools/reference-server/start.sh --state "$state" --keep "$state")"
trap 'kill "$VEXIL_REFERENCE_SERVER_PID" 2>/dev/null || true' EXIT
eval "$(tools/reference-server/prepare-machine.sh "$root" "$build_dir")"
echo "run: reference API server at $VEXIL_API_BASE_URL"
status=0
"./$build_dir/tarvo-vexil" "$@" || status=$?
exit "$status"
