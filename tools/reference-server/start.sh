#!/usr/bin/env bash
# Starts the reference API server in the background and prints the settings that point the
# program at it, as shell exports:
#   eval "$(tools/reference-server/start.sh)" && ./build/tarvo-vexil
# Stop it with: kill "$VEXIL_REFERENCE_SERVER_PID"
# Options are passed on to server.js (--port N, --state DIR, --fixtures DIR).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
log="$(mktemp -t vexil-reference-server.XXXXXX)"
nohup node "$here/server.js" "$@" >"$log" 2>&1 </dev/null &
pid=$!
for _ in $(seq 1 3000); do  # the limit only ends a hung start
  if [ -s "$log" ] && head -n1 "$log" | grep -q '^{'; then break; fi
  if ! kill -0 "$pid" 2>/dev/null; then cat "$log" >&2; exit 1; fi
  sleep 0.1
done
line="$(head -n1 "$log")"
field() { node -e 'process.stdout.write(String(JSON.parse(process.argv[1])[process.argv[2]]))' "$line" "$1"; }
printf 'export VEXIL_API_BASE_URL=%q\n' "$(field baseUrl)"
printf 'export VEXIL_API_CLIENT_KEY=%q\n' "$(field clientKey)"
printf 'export VEXIL_SERVER_PUBLIC_KEY=%q\n' "$(cat "$(field publicKeyPath)")"
printf 'export VEXIL_TRUSTED_CA_FILE=%q\n' "$(field caCertPath)"
printf 'export VEXIL_DOWNLOAD_HOST=%q\n' "$(field downloadHost)"
printf 'export VEXIL_UPDATE_FEED=%q\n' "$(field downloadHost)/vexil/"
printf 'export VEXIL_UPDATE_PUBLISHER=%q\n' "Tarvo Reference Publisher"
# The server also answers NVIDIA's two lookup services, and signs the stand-in setup tool.
printf 'export VEXIL_NVIDIA_PRODUCT_LOOKUP_HOST=%q\n' "$(field downloadHost)"
printf 'export VEXIL_NVIDIA_DRIVER_LOOKUP_HOST=%q\n' "$(field downloadHost)"
printf 'export VEXIL_SETUP_TOOL_PUBLISHER=%q\n' "Tarvo Reference Publisher"
# The extractor the driver install fetches from it, which the program takes only by its hash.
printf 'export VEXIL_EXTRACTOR_SHA256=%q\n' "$(sha256sum "$here/fixtures/7zr.exe" | cut -d' ' -f1)"
printf 'export VEXIL_REFERENCE_SERVER_PID=%q\n' "$pid"
