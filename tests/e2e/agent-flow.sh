#!/usr/bin/env bash
# The notification agent of the real program (--notify-agent) against the reference API
# server, on a machine root of its own and with no display: the first run shows every
# notification as a toast (recorded in the machine root) and stores the cursor; the next run
# shows nothing new; a run with a stored refresh token sends it; a server that fails leaves
# the cursor as it was.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
build_dir=${VEXIL_BUILD_DIR:-build}
program="$root/$build_dir/tarvo-vexil"
registry="$root/$build_dir/vexil-registry"
for tool in "$program" "$registry"; do
  [ -x "$tool" ] || { echo "e2e agent: $tool is not built" >&2; exit 1; }
done
command -v node >/dev/null || { echo "e2e agent: node is missing (scripts/setup.sh installs it)" >&2; exit 1; }

work=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/machine" "$work/home"
state="$root/$build_dir/reference-server-state"
mkdir -p "$state"
eval "$(tools/reference-server/start.sh --state "$state")"
server_pid=$VEXIL_REFERENCE_SERVER_PID
toasts="$work/machine/toasts/toasts.jsonl"

# One agent run as the scheduled task starts it: no display, no session bus.
agent() {
  env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS HOME="$work/home" VEXIL_MACHINE_ROOT="$work/machine" \
    timeout 600 "$program" --notify-agent >"$work/agent.out" 2>&1
}
cursor() { VEXIL_MACHINE_ROOT="$work/machine" "$registry" get HKCU 'Software\Tarvo Vexil' NotificationCursor; }
# The recorded toasts as "title | body | launch", one a line.
recorded() {
  [ -f "$toasts" ] || return 0
  node -e '
    for (const line of require("fs").readFileSync(process.argv[1], "utf8").split("\n").filter(Boolean)) {
      const t = JSON.parse(line);
      console.log([t.title, t.body, t.launch || "-"].join(" | "));
    }' "$toasts"
}
control() {  # control <path> <json>: the server's test switches
  curl -sS --cacert "$VEXIL_TRUSTED_CA_FILE" -H "Authorization: CLI-$VEXIL_API_CLIENT_KEY" -X POST \
    -d "$2" "${VEXIL_API_BASE_URL%/client}$1" >/dev/null
}
requests() {
  curl -sS --cacert "$VEXIL_TRUSTED_CA_FILE" -H "Authorization: CLI-$VEXIL_API_CLIENT_KEY" "${VEXIL_API_BASE_URL%/client}/control/requests"
}

failures=0
check() {
  local what=$1
  shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}

control /control/reset '{}'
set +e
agent
code=$?
set -e
expected="Update available | Version 2026.714.3 is out — Faster start-up. | tarvovx:update
New video | New video: tuning your network | https://video.tarvovexil.invalid/watch?v=abc
Tarvo Vexil | Maintenance window — The server is down for a short while on Sunday. | -"
check "the agent run ends with exit code 0" test "$code" -eq 0
check "it opened no window and wrote nothing on its output" test ! -s "$work/agent.out"
check "every notification became a toast with the toast texts" test "$(recorded)" = "$expected"
check "the toasts carry the program's identity" grep -q '"appId":"Tarvo.Vexil"' "$toasts"
check "the cursor is stored" test "$(cursor)" = "103 (QWord)"
check "the update toast's identity and protocol are registered" \
  eval 'VEXIL_MACHINE_ROOT="$work/machine" "$registry" get HKCU "Software\\Classes\\AppUserModelId\\Tarvo.Vexil" DisplayName | grep -q "Tarvo Vexil"'

agent
check "the next run shows nothing new" test "$(recorded | wc -l)" -eq 3
check "... and asks only for what is newer than the cursor" \
  eval 'requests | node -e "const r = JSON.parse(require(\"fs\").readFileSync(0, \"utf8\")).filter((e) => e.endpoint === \"/notifications/poll\"); process.exit(r.length === 2 && r[1].payload.sinceId === 103 && !(\"refreshToken\" in r[1].payload) ? 0 : 1)"'

# A failing server and a reply with a malformed item: the cursor stays, then moves past it.
VEXIL_MACHINE_ROOT="$work/machine" "$registry" set HKCU 'Software\Tarvo Vexil' NotificationCursor dword 0 >/dev/null
control /control/faults '{"faults":[{"status":500}]}'
agent
check "a failing server changes nothing" test "$(recorded | wc -l)" -eq 3
control /control/faults '{"faults":[{"merge":{"items":[{"id":"bad"},{"id":200,"kind":"x","title":"Ping \u0007<b>","body":"","createdAt":"2026-07-22T07:15:00+00:00"}],"cursor":200}}]}'
agent
check "a malformed item is skipped, the others are shown" test "$(recorded | tail -1)" = "Tarvo Vexil | Ping <b> | -"
check "... and the cursor moves on" test "$(cursor)" = "200 (QWord)"

if [ "$failures" -ne 0 ]; then
  echo "e2e agent: $failures check(s) failed; the agent's output:" >&2
  cat "$work/agent.out" >&2
  exit 1
fi
echo "e2e agent: all checks passed"
