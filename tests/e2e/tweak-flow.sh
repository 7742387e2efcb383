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

for shot in basic-before basic-after basic-after-restart; do
  check "screenshot $shot kept" test -s "$out/tweak-$shot.png"
done
e2e_finish first second
