#!/usr/bin/env bash
# Builds the program and starts it, with the local reference API server standing in for the
# maker's API (started here, stopped when the last process of the run has ended: a program
# restarted by its own update is one of them). Arguments go to the program.
#
# The server's settings go into the machine root's settings.json as well as into the
# environment: the program hands no VEXIL_ variable to what it starts, so a program restarted
# after an update reads them from there.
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
lock=
trap 'kill "$VEXIL_REFERENCE_SERVER_PID" 2>/dev/null || true; [ -z "$lock" ] || rm -f "$lock"' EXIT
eval "$(tools/reference-server/prepare-machine.sh "$root" "$build_dir")"
# Written whole or not at all, keeping what else the file holds; a file that is not a JSON
# object stops the run rather than being replaced.
node - "$root/settings.json" <<'JS'
const fs = require('fs');
const file = process.argv[2];
let settings = {};
if (fs.existsSync(file)) {
  try { settings = JSON.parse(fs.readFileSync(file, 'utf8')); } catch (e) { settings = null; }
  if (!settings || typeof settings !== 'object' || Array.isArray(settings)) {
    console.error(`run: ${file} is not a JSON object; fix or remove it, then run again.`);
    process.exit(1);
  }
}
const names = {
  apiBaseUrl: 'VEXIL_API_BASE_URL', apiClientKey: 'VEXIL_API_CLIENT_KEY', serverPublicKey: 'VEXIL_SERVER_PUBLIC_KEY',
  trustedCaFile: 'VEXIL_TRUSTED_CA_FILE', downloadHost: 'VEXIL_DOWNLOAD_HOST', updateFeed: 'VEXIL_UPDATE_FEED',
  updatePublisher: 'VEXIL_UPDATE_PUBLISHER', nvidiaProductLookupHost: 'VEXIL_NVIDIA_PRODUCT_LOOKUP_HOST',
  nvidiaDriverLookupHost: 'VEXIL_NVIDIA_DRIVER_LOOKUP_HOST', setupToolPublisher: 'VEXIL_SETUP_TOOL_PUBLISHER',
  extractorSha256: 'VEXIL_EXTRACTOR_SHA256',
};
for (const [member, env] of Object.entries(names)) settings[member] = process.env[env];
const partial = `${file}.${process.pid}.partial`;
fs.writeFileSync(partial, JSON.stringify(settings, null, 2) + '\n', { mode: 0o600 });
fs.renameSync(partial, file);
JS
echo "run: reference API server at $VEXIL_API_BASE_URL"
# Every process the run starts inherits this lock's descriptor (the updater and the program it
# restarts among them): the lock is free, and the server may stop, once the last has ended.
lock=$(mktemp "$state/run.XXXXXX.lock")
exec 9>"$lock"
flock -x 9
status=0
"./$build_dir/tarvo-vexil" "$@" || status=$?
exec 9>&-
flock -x "$lock" true
exit "$status"
