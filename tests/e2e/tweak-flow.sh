#!/usr/bin/env bash
# The main road of the real program in a real window under Xvfb, against the reference API
# server, on one machine root kept across two starts:
#   1. a browser login brings the catalog; on the Basic tab the real pointer switches
#      "Game Mode" on, and on the Advanced tab "Disable SysMain" (a service whose start type
#      was Manual), and "Disable telemetry services" (a toggle without state checks): the
#      registry of the machine root holds the new values and the rows show on;
#   2. a restart (the stored refresh token logs in) shows the rows still on; the real pointer
#      switches them off: Game Mode's value is gone again, as it was, SysMain starts Manual
#      again, the start type it had before the program touched it, and the telemetry services
#      hold the start types of that toggle's disable list.
#   3. on a machine root of its own, "Continue without an account" brings the catalog, and
#      Game Mode and "Disable SysMain" switch on; a restart (the stored choice bootstraps
#      again) shows them on, and they switch off to the values captured before. Every message
#      between the page and the host of these two starts is recorded: the Windows program
#      replays the page's side under Wine and holds its replies against these
#      (tests/windows_window/fixtures/main_road.json; VEXIL_UPDATE_GOLDEN=1 writes it anew).
# Screenshots of the Basic tab before and after go to $VEXIL_TEST_OUTPUT/e2e/.
set -euo pipefail
cd "$(dirname "$0")/../.."
e2e_name=tweak
source tests/e2e/lib.sh

registry=$(e2e_built vexil-registry)
reg_get() { VEXIL_MACHINE_ROOT="$work/machine" "$registry" get "$@"; }
game_mode() { reg_get HKCU 'Software\Microsoft\GameBar' AutoGameModeEnabled; }
sysmain() { reg_get HKLM 'SYSTEM\CurrentControlSet\Services\SysMain' Start; }
telemetry() { echo "$(reg_get HKLM 'SYSTEM\CurrentControlSet\Services\DiagTrack' Start) $(reg_get HKLM 'SYSTEM\CurrentControlSet\Services\dmwappushservice' Start)"; }

# SysMain starts Manual, as the user left it.
VEXIL_MACHINE_ROOT="$work/machine" "$registry" set HKLM 'SYSTEM\CurrentControlSet\Services\SysMain' Start dword 3
# The telemetry services the toggle without state checks switches, as Windows ships them.
VEXIL_MACHINE_ROOT="$work/machine" "$registry" set HKLM 'SYSTEM\CurrentControlSet\Services\DiagTrack' Start dword 2
VEXIL_MACHINE_ROOT="$work/machine" "$registry" set HKLM 'SYSTEM\CurrentControlSet\Services\dmwappushservice' Start dword 3

# Page helpers of both starts: open a tab, find a row's switch, wait for it to show a state.
read -r -d '' rows <<'JS' || true
const toggleOf = (id) => document.querySelector('.tweak-row[data-id="' + id + '"] .toggle');
const isOn = (id) => { const t = toggleOf(id); return t ? t.classList.contains('toggle--on') : null; };
const idle = (id) => !!toggleOf(id) && toggleOf(id).closest('.tweak-row').getAttribute('aria-busy') !== 'true';
const showRow = (tab, id) => openTab('.nav-item[data-tab="' + tab + '"]', () => idle(id));
const switchTo = async (tab, id, on) => {
  await showRow(tab, id);
  const before = isOn(id);
  clickAt(toggleOf(id));
  // The switch settles once the host has run the actions and probed the state again.
  await until(() => isOn(id) === on && idle(id));
  return { before, after: isOn(id) };
};
JS

read -r -d '' first <<'JS' || true
(async () => {
  await browserLogin();
  await showRow('basic', 'basic.gameMode');
  await shot('basic-before', () => idle('basic.gameMode'));
  const gameMode = await switchTo('basic', 'basic.gameMode', true);
  await shot('basic-after', () => idle('basic.gameMode') && isOn('basic.gameMode'));
  const sysMain = await switchTo('advanced', 'advanced.disableSysMain', true);
  const telemetry = await switchTo('advanced', 'advanced.disableTelemetryServices', true);
  say('e2eFirst', { gameMode, sysMain, telemetry });
  exitProgram();
})();
JS

read -r -d '' second <<'JS' || true
(async () => {
  await until(() => document.querySelector('.app-sidebar'));
  await showRow('basic', 'basic.gameMode');
  await shot('basic-after-restart', () => idle('basic.gameMode') && isOn('basic.gameMode') !== null);
  const gameMode = await switchTo('basic', 'basic.gameMode', false);
  const sysMain = await switchTo('advanced', 'advanced.disableSysMain', false);
  const telemetry = await switchTo('advanced', 'advanced.disableTelemetryServices', false);
  say('e2eSecond', { loginSeen: seen.login, gameMode, sysMain, telemetry });
  exitProgram();
})();
JS

e2e_run first "$rows
$first"
check "first start: the browser login brought the catalog and the tweaks switched on" \
  in_log first '"type":"e2eFirst","payload":{"gameMode":{"before":false,"after":true},"sysMain":{"before":false,"after":true},"telemetry":{"before":false,"after":true}}'
check "... the switches were clicked with the real pointer" test "$(grep -c 'e2e: clicked at' "$out/tweak-first.log.harness")" -eq 3
check "... the registry holds Game Mode's value" test "$(game_mode)" = "1 (DWord)"
check "... and SysMain is disabled" test "$(sysmain)" = "4 (DWord)"
check "... and so are the telemetry services" test "$(telemetry)" = "4 (DWord) 4 (DWord)"
check "... the program ended normally" in_log first "e2e: exit code 0"

e2e_run second "$rows
$second"
check "restart: both rows still show on, and switch off" \
  in_log second '"type":"e2eSecond","payload":{"loginSeen":false,"gameMode":{"before":true,"after":false},"sysMain":{"before":true,"after":false},"telemetry":{"before":true,"after":false}}'
check "... Game Mode's value is gone again" test "$(game_mode)" = "missing"
check "... and SysMain starts Manual again, as before" test "$(sysmain)" = "3 (DWord)"
check "... and the toggle without state checks ran its disable list" test "$(telemetry)" = "2 (DWord) 3 (DWord)"
check "... the program ended normally" in_log second "e2e: exit code 0"

# The road without an account, recorded.
anonymous="$work/anonymous"
e2e_machine_root "$anonymous"
VEXIL_MACHINE_ROOT="$anonymous" "$registry" set HKLM 'SYSTEM\CurrentControlSet\Services\SysMain' Start dword 3
anon_game_mode() { VEXIL_MACHINE_ROOT="$anonymous" "$registry" get HKCU 'Software\Microsoft\GameBar' AutoGameModeEnabled; }
anon_sysmain() { VEXIL_MACHINE_ROOT="$anonymous" "$registry" get HKLM 'SYSTEM\CurrentControlSet\Services\SysMain' Start; }

read -r -d '' anonymous_first <<'JS' || true
(async () => {
  await until(() => document.querySelector('#login-anonymous'));
  document.querySelector('#login-anonymous').click();
  await until(() => document.querySelector('.app-sidebar'));
  const gameMode = await switchTo('basic', 'basic.gameMode', true);
  const sysMain = await switchTo('advanced', 'advanced.disableSysMain', true);
  say('e2eAnonymousFirst', { gameMode, sysMain });
  exitProgram();
})();
JS

read -r -d '' anonymous_second <<'JS' || true
(async () => {
  await until(() => document.querySelector('.app-sidebar'));
  const gameMode = await switchTo('basic', 'basic.gameMode', false);
  const sysMain = await switchTo('advanced', 'advanced.disableSysMain', false);
  say('e2eAnonymousSecond', { loginSeen: seen.login, gameMode, sysMain });
  exitProgram();
})();
JS

e2e_machine=$anonymous
# One recorded start: what the page reported, then Game Mode's value and SysMain's start type.
anonymous_start() {  # anonymous_start <start> <page script> <description> <page's report> <registry after>
  e2e_record="$out/tweak-$1.bridge" e2e_run "$1" "$rows
$2"
  check "$3" in_log "$1" "$4"
  check "... Game Mode's value and SysMain's start type: $5" test "$(anon_game_mode) / $(anon_sysmain)" = "$5"
}
anonymous_start anonymous-first "$anonymous_first" "without an account: the catalog came and both tweaks switched on" \
  '"type":"e2eAnonymousFirst","payload":{"gameMode":{"before":false,"after":true},"sysMain":{"before":false,"after":true}}' \
  "1 (DWord) / 4 (DWord)"
# SysMain goes back to Manual, the start type captured before the switch (not its disable list's).
anonymous_start anonymous-second "$anonymous_second" \
  "restart without an account: the stored choice brought the rows back on, and they switch off" \
  '"type":"e2eAnonymousSecond","payload":{"loginSeen":false,"gameMode":{"before":true,"after":false},"sysMain":{"before":true,"after":false}}' \
  "missing / 3 (DWord)"
check "... both starts ended normally" eval 'in_log anonymous-first "e2e: exit code 0" && in_log anonymous-second "e2e: exit code 0"'
road_fixture=tests/windows_window/fixtures/main_road.json
check "the recorded road holds both starts" \
  node tests/e2e/bridge-road.js "$out/tweak-road.json" "first=$out/tweak-anonymous-first.bridge" "second=$out/tweak-anonymous-second.bridge"
if [ "${VEXIL_UPDATE_GOLDEN:-0}" = 1 ]; then cp "$out/tweak-road.json" "$road_fixture"; fi
check "... and the page sent the messages the Windows program replays" \
  node tests/e2e/bridge-road.js --same-page "$out/tweak-road.json" "$road_fixture"

for shot in basic-before basic-after basic-after-restart; do
  check "screenshot $shot kept" test -s "$out/tweak-$shot.png"
done
e2e_finish first second anonymous-first anonymous-second
