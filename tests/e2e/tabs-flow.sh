#!/usr/bin/env bash
# Every tab of the real program in a real window under Xvfb, set up as scripts/run.sh sets up
# a local run: the reference server's settings from tools/reference-server/start.sh (its
# NVIDIA lookups and its signer of the setup tool among them) and the machine root from
# tools/reference-server/prepare-machine.sh (its handler of Windows executables, the stand-in
# system tools, the service keys), on a machine with an NVIDIA card. After a browser login
# the real pointer opens each tab of the sidebar in turn, adds a QoS policy on Network (and
# switches off the IPv6 binding there) and
# presses every "Run" and "Download" the catalog offers (Useful Programs' downloads start each
# program); each must end in success, and no tab may show error text (nor an error toast). A
# second start saves a Services change, whose restore-point question is the page's own
# dialog; after No the change is saved without a restore point.
# A picture of every tab goes to $VEXIL_TEST_OUTPUT/e2e/ (tabs-<tab>.png).
set -euo pipefail
cd "$(dirname "$0")/../.."
e2e_name=tabs
source tests/e2e/lib.sh

VEXIL_STAND_IN_SETUP_TOOL=$(e2e_built vexil-stand-in-setup-tool)
export VEXIL_STAND_IN_SETUP_TOOL
registry=$(e2e_built vexil-registry)
# The machine of a local run: the run's own handler of Windows executables, not lib.sh's.
rm -f "$work/machine/shell/exe-handler"
eval "$(tools/reference-server/prepare-machine.sh "$work/machine" "$root/$build_dir")"
mkdir -p "$work/machine/wmi"
printf 'Name=NVIDIA GeForce RTX 4070\nPNPDeviceID=PCI\\VEN_10DE&DEV_2786&SUBSYS_51361458&REV_A1\\4&1\nDriverVersion=32.0.15.6094\n' \
  >"$work/machine/wmi/Win32_VideoController"

read -r -d '' tour <<'JS' || true
(async () => {
  await browserLogin();
  // What a user reads as a failure: the words of one, anywhere in the window.
  const failure = /could ?n[o\u2019']t|can[\u2019']t|cannot|failed|\ban error\b|error:|tampered|resolve host|not be started|wasn[\u2019']t delivered|went wrong/i;
  const failures = () => document.body.innerText.split('\n').map((l) => l.trim()).filter((l) => l && failure.test(l));
  const main = () => document.getElementById('app-main');
  // Drawn: nothing of the tab still loads (no spinner, no loading placeholder, no busy row, no
  // loading text).
  const drawn = () => !!main() && !main().querySelector('.spinner, .tweak-loading, [aria-busy="true"]') &&
    !/Loading|Contacting|Reading/.test(main().innerText);
  const tabs = [...document.querySelectorAll('.app-sidebar .nav-item[data-tab]')].map((b) => b.dataset.tab);
  const visited = [];
  const errors = {};
  const programs = [];
  const runs = [];
  for (const tab of tabs) {
    const button = () => document.querySelector('.app-sidebar .nav-item[data-tab="' + tab + '"]');
    // A click during another switch is ignored: the pointer clicks again until the tab is on.
    for (let i = 0; i < 20 && !button().classList.contains('is-active'); i++) {
      await until(still);
      clickAt(button());
      await until(() => button().classList.contains('is-active'), 5000);
    }
    if (!button().classList.contains('is-active')) continue;
    await until(() => drawn() && still());
    if (tab === 'network') {
      // A policy the user adds is listed from then on.
      const policy = () => document.querySelector('#dscp-card [data-policy="e2e game"]');
      await until(() => document.querySelector('#dscp-create'));
      document.querySelector('#dscp-name').value = 'e2e game';
      document.querySelector('#dscp-exe').value = 'game.exe';
      clickAt(document.querySelector('#dscp-create button[type="submit"]'));
      await until(() => policy() && still());
      say('e2ePolicy', { listed: !!policy() });
      // A NIC feature switched and applied with the real pointer reads back as applied.
      const ipv6 = () => document.querySelector('#nic-features-card .mitigation-row[data-id="network.disableIpv6"] .toggle');
      await until(() => ipv6() && still());
      clickAt(ipv6());
      await until(() => ipv6().classList.contains('toggle--on') && still());
      const earlier = new Set(document.querySelectorAll('.toast'));
      const applied = () => [...document.querySelectorAll('.toast')].find((t) => !earlier.has(t));
      clickAt(document.querySelector('#nic-features-apply'));
      await until(() => applied() && still());
      say('e2eNic', { toast: applied().textContent });
    }
    // Every "Run" and "Download" of the tab, pressed with the real pointer in turn; each ends
    // in a toast (a cleanup asks first, and the pointer confirms). A run may draw the tab
    // again, so each button is found again by its row.
    const row = (key) => main().querySelector('.tweak-row[data-id="' + key + '"], .tweak-row[data-program-id="' + key + '"]');
    const keys = [...main().querySelectorAll('.tweak-row .btn-run')].map((b) => b.closest('.tweak-row'))
      .map((r) => r.dataset.programId || r.dataset.id);
    for (const key of keys) {
      const run = () => row(key) && row(key).querySelector('.btn-run');
      const earlier = new Set(document.querySelectorAll('.toast'));
      const fresh = () => [...document.querySelectorAll('.toast')].find((t) => !earlier.has(t));
      const asked = () => document.querySelector('.modal');
      await until(() => run() && still());
      const label = run().textContent;
      clickAt(run());
      await until(() => fresh() || asked());
      if (!fresh() && asked()) {
        await until(still);
        clickAt([...asked().querySelectorAll('.modal-actions button')].find((b) => b.textContent === 'Delete'));
        await until(fresh);
      }
      const toast = fresh();
      const pressed = { tab, key, label, toast: toast ? toast.textContent : null, tone: toast ? toast.className : null };
      if (tab === 'programs') programs.push(pressed.toast);
      runs.push(pressed);
      say('e2eRun', pressed);
    }
    await shot(tab, () => drawn());
    if (tab === 'network') {
      // Drawn again from the system after the NIC change: the QoS component's binding is
      // still on every adapter.
      const pacer = [...main().querySelectorAll('#dscp-card .service-row')]
        .find((r) => /QoS Packet Scheduler component/.test(r.textContent));
      say('e2ePacer', { status: pacer ? pacer.querySelector('.service-meta').textContent : null });
    }
    const seenFailures = failures();
    if (seenFailures.length) errors[tab] = seenFailures;
    visited.push(tab);
    // The host's trace keeps the first few hundred characters of a message: one per tab.
    say('e2eTab', { tab, failures: seenFailures.map((l) => l.slice(0, 80)) });
  }
  say('e2ePrograms', { programs });
  say('e2eRuns', { pressed: runs.length, failed: runs.filter((r) => !r.toast || !/toast--success/.test(r.tone)).map((r) => r.key) });
  say('e2eTabs', { tabs: tabs.length, visited: visited.length, failing: Object.keys(errors) });
  exitProgram();
})();
JS

# A second start (the stored login): saving a change of the Services sections first asks about
# a restore point, in the page's own dialog; the real pointer answers No, which the host gets.
read -r -d '' prompt <<'JS' || true
(async () => {
  await until(() => document.querySelector('.app-sidebar'));
  await openTab('.nav-item[data-tab="services"]', () => document.querySelector('#services-apply'));
  // A change to save: the printing section on (nothing unchanged asks anything).
  const printing = () => document.querySelector('.tweak-row[data-id="printing"] .toggle');
  clickAt(printing());
  await until(() => printing().classList.contains('toggle--on') && still());
  clickAt(document.querySelector('#services-apply'));
  const dialog = () => document.querySelector('.modal');
  await until(() => dialog() && still());
  const title = dialog().querySelector('.modal-title').textContent;
  const text = dialog().querySelector('.modal-body').textContent;
  await shot('restore-prompt', () => dialog());
  const asked = dialog();
  clickAt([...asked.querySelectorAll('.modal-actions button')].find((b) => b.textContent === 'No'));
  await until(() => !asked.isConnected && still());
  // What the save says afterwards: a toast, or a dialog of its own.
  await until(() => (document.querySelector('.toast') || dialog()) && still());
  const next = dialog() ? dialog().textContent : document.querySelector('.toast').textContent;
  say('e2ePrompt', { title, text, closed: !asked.isConnected, next });
  exitProgram();
})();
JS

e2e_run tour "$tour"
e2e_run prompt "$prompt"
check "the restore-point question was the page's own dialog" \
  in_log prompt '"type":"e2ePrompt","payload":{"title":"Tarvo Vexil","text":"Do you want to create a restore point before proceeding?",'
check "... answered No with the real pointer, which the host waited for" in_log prompt '"type":"hostDialogAnswer","requestId":'
check "... and the change was saved without one" in_log prompt '"next":"Services updated."'
check "... the print spooler is disabled" \
  test "$(VEXIL_MACHINE_ROOT="$work/machine" "$registry" get HKLM 'SYSTEM\CurrentControlSet\Services\Spooler' Start)" = "4 (DWord)"
check "... and the program ended normally" in_log prompt "e2e: exit code 0"
check "screenshot of the restore-point question kept" test -s "$out/tabs-restore-prompt.png"
check "every tab of the sidebar was opened with the real pointer" \
  grep -qE '"type":"e2eTabs","payload":\{"tabs":([0-9]+),"visited":\1,' "$out/tabs-tour.log"
for tab in home basic privacy power network advanced nvidia radeon mitigations services bios cleanup programs appearance \
  profiles notifications account; do
  check "... $tab among them, without error text" in_log tour '"type":"e2eTab","payload":{"tab":"'"$tab"'","failures":[]}'
done
check "the QoS policy added on Network was listed after" in_log tour '"type":"e2ePolicy","payload":{"listed":true}'
check "... and is kept in the machine" grep -qxF "$(printf 'e2e game\tgame.exe')" "$work/machine/stand-in/qos-policies.txt"
check "the IPv6 binding switched off on Network was applied" in_log tour '"type":"e2eNic","payload":{"toast":"1 NIC binding updated."}'
binding_off() { tr -d '\r' <"$work/machine/stand-in/system-tools/answers/bindings.out" | grep -qxF 'ms_tcpip6=False'; }
check "... and is off in the machine" binding_off
check "... and the QoS component's binding still reads as on" in_log tour '"type":"e2ePacer","payload":{"status":"Enabled"}'
check "every Run and Download of the catalog was pressed, and each ended in success" \
  grep -qE '"type":"e2eRuns","payload":\{"pressed":([1-9][0-9]*),"failed":\[\]\}' "$out/tabs-tour.log"
check "... the timer tool among them, downloaded, started and run" \
  in_log tour '"type":"e2eRun","payload":{"tab":"basic","key":"basic.timerTool","label":"Run","toast":"Install the timer tool — done.",'
check "... and no error line in the log" eval '! grep -qi "an error has occurred" "$out/tabs-tour.log"'
# The NVIDIA profile's Run fetched the profile editor earlier in the tour: its Download starts
# that checked copy and says so.
check "both programs started, the one not fetched before downloaded" \
  in_log tour '"programs":["NVIDIA Profile Inspector launched.","Latency monitor downloaded and launched."]'
# Started through the reference server's handler: the two programs, the profile editor again for
# the NVIDIA profile, and the timer tool.
check "... through the reference server's handler, as were the profile editor's run and the timer tool" \
  test "$(grep -c '\.exe' "$work/machine/stand-in/started.txt" 2>/dev/null)" -eq 4
check "... the timer tool from the downloads folder" grep -q 'TimerTool\.exe' "$work/machine/stand-in/started.txt"
# What the stand-ins were asked, not only what the toasts said: the timer tool's command
# reached PowerShell whole, and no PowerShell call of the tour was refused its arguments.
calls="$work/machine/stand-in/system-tools/calls.log"
check "... and its PowerShell command ran as the catalog gives it" \
  grep -qaE "^powershell"$'\x1f'"Start-Process -FilePath '[^']*TimerTool\\.exe' -ArgumentList '-t 0\\.5'"$'\x1f\x1e'"\$" "$calls"
took_every_call() { ! grep -qa "^powershell"$'\x1f'"-" "$calls"; }  # a refused call records its raw arguments
check "... and PowerShell took the arguments of every call" took_every_call
check "the BIOS tab ran the stand-in setup tool" test -s "$work/machine/stand-in/setup-tool/calls.log"
check "the program ended normally" in_log tour "e2e: exit code 0"
for tab in home basic nvidia bios cleanup programs; do
  check "screenshot of $tab kept" test -s "$out/tabs-$tab.png"
done
e2e_finish tour prompt
