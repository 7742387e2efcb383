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
# The reference server's programs are signed by its test authority: the machine root of a
# local run trusts that authority for code signing, beside whatever it trusted before.
root="${VEXIL_MACHINE_ROOT:-${XDG_DATA_HOME:-$HOME/.local/share}/tarvo-vexil/machine}"
export VEXIL_MACHINE_ROOT="$root"  # the stand-in setup tool finds the machine by it
mkdir -p "$root/trust" "$root/shell"
if ! grep -qxF "$(sed -n 2p "$VEXIL_TRUSTED_CA_FILE")" "$root/trust/code-signing-roots.pem" 2>/dev/null; then
  cat "$VEXIL_TRUSTED_CA_FILE" >> "$root/trust/code-signing-roots.pem"
fi
# Its programs are Windows executables: they start through the reference server's handler,
# unless the machine root names a handler of its own.
[ -s "$root/shell/exe-handler" ] || echo "$(pwd)/tools/reference-server/exe-handler.sh" >"$root/shell/exe-handler"
echo "run: reference API server at $VEXIL_API_BASE_URL"
status=0
./build/tarvo-vexil "$@" || status=$?
exit "$status"
