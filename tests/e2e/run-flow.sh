#!/usr/bin/env bash
# The run command itself (scripts/run.sh), started three times on one machine root under Xvfb. It
# asks the build for the program and what a local run starts beside it, nothing more (a
# stand-in cmake records what it is asked; the build is the test command's), and starts a
# reference server of its own whose state lives in the machine root: the profile, the
# notification setting and the read marks the account made in the first start are there in
# the second, after the stored login. In the third the program updates itself, and the
# program the update restarts still finds the run's server.
set -euo pipefail
cd "$(dirname "$0")/../.."
e2e_name=run
source tests/e2e/lib.sh

cat >"$work/bin/cmake" <<STANDIN
#!/bin/sh
printf '%s\n' "\$*" >>"$work/cmake-calls.txt"
STANDIN
chmod 755 "$work/bin/cmake"
# The run's server makes its keys in the machine root at its first start; made here ahead of
# it, so that the stand-in browser trusts the authority that server will use.
state="$work/machine/reference-server"
(eval "$(tools/reference-server/start.sh --state "$state")" && kill "$VEXIL_REFERENCE_SERVER_PID")
cp "$state/ca.pem" "$work/ca.pem"
# The harness starts the run command as the program, over a copy of what it runs: the update
# below replaces the program it started.
run_build="$build_dir/e2e-run"
rm -rf "$run_build"
mkdir -p "$run_build"
for built in tarvo-vexil vexil-registry vexil-stand-in-setup-tool; do cp "$(e2e_built "$built")" "$run_build/"; done
program="$work/run-command.sh"
cat >"$program" <<RUN
#!/usr/bin/env bash
VEXIL_BUILD_DIR='$run_build' exec bash '$root/scripts/run.sh'
RUN
chmod 755 "$program"

read -r -d '' make <<'JS' || true
(async () => {
  await browserLogin();
  await openTab('.nav-item[data-tab="profiles"]', () => document.querySelector('#profile-create'));
  document.querySelector('#profile-create').click();
  await until(() => document.querySelector('#profile-name'));
  document.querySelector('#profile-name').value = 'e2e kept';
  document.querySelector('[data-role="profile-confirm"]').click();
  const card = () => [...document.querySelectorAll('.profile-card')].find((c) => c.textContent.includes('e2e kept'));
  await until(() => card() && still());
  const profile = !!card();
  await openTab('.nav-item[data-tab="notifications"]', () => document.querySelector('.notif-readall'));
  const unread = document.querySelectorAll('.notif-card.is-unread').length;
  document.querySelector('.notif-readall').click();
  document.querySelector('.notif-gear').click();
  const youtube = () => document.querySelector('#notif-settings-body .notif-switch[data-key="youtube"]');
  await until(() => youtube() && !youtube().disabled);
  youtube().click();
  await until(() => !youtube() || !youtube().checked);
  await sleep(1000);  // the fire-and-forget settings message reaches the server
  say('e2eMade', { profile, unread });
  exitProgram();
})();
JS

read -r -d '' find <<'JS' || true
(async () => {
  await until(() => document.querySelector('.app-sidebar'));
  await openTab('.nav-item[data-tab="profiles"]', () => document.querySelector('#profile-create'));
  await until(() => document.querySelector('.profile-card') && still());
  const profiles = [...document.querySelectorAll('.profile-card .profile-card-title')].map((e) => e.textContent);
  await openTab('.nav-item[data-tab="notifications"]', () => document.querySelector('.notif-readall'));
  const unread = document.querySelectorAll('.notif-card.is-unread').length;
  document.querySelector('.notif-gear').click();
  const youtube = () => document.querySelector('#notif-settings-body .notif-switch[data-key="youtube"]');
  await until(() => youtube() && !youtube().disabled);
  say('e2eFound', { kept: profiles.includes('e2e kept'), unread, youtube: youtube().checked });
  exitProgram();
})();
JS

# A self-update in the run: the newer release is a stand-in that reports, once restarted by
# the updater, whether it was handed the server's settings in its environment, which server
# the machine's settings file names, and whether that server still answers.
cat >"$work/new-version" <<STANDIN
#!/bin/sh
[ "\$1" = --updatekit-updated ] && exit 0
settings="\$VEXIL_MACHINE_ROOT/settings.json"
read_setting() { node -e 'process.stdout.write(String(require(process.argv[1])[process.argv[2]] || ""))' "\$settings" "\$1"; }
code=\$(curl -sS -o /dev/null -w '%{http_code}' --cacert "\$(read_setting trustedCaFile)" \\
  -H "Authorization: CLI-\$(read_setting apiClientKey)" "\$(read_setting downloadHost)/control/requests")
printf 'environment %s; settings %s; server %s\n' "\${VEXIL_API_BASE_URL:-none}" "\$(read_setting apiBaseUrl)" "\$code" >"$work/report.txt"
STANDIN
chmod 755 "$work/new-version"
read -r -d '' update <<'JS' || true
const replies = {};
window.external.receiveMessage((text) => {
  const m = JSON.parse(text);
  if (m.type === 'response' && m.payload) replies[m.payload.requestId] = m.payload.payload;
});
let asked = 0;
const ask = async (type) => {
  const id = 'e2e-update-' + (++asked);
  window.external.sendMessage(JSON.stringify({ type, requestId: id }));
  await until(() => replies[id] !== undefined);
  return replies[id];
};
(async () => {
  await until(() => document.querySelector('.app-sidebar'));
  let check;
  // The flow publishes the release once the run's server is up: ask until it is there.
  while (!check || check.result !== 'UpdateAvailableOptional') {
    check = await ask('checkForUpdate');
    if (check.result !== 'UpdateAvailableOptional') await sleep(500);
  }
  const install = await ask('installUpdate');
  say('e2eUpdate', { latest: check.latestVersion, state: install.state });
  window.external.sendMessage(JSON.stringify({ type: 'applyUpdateAndRestart', requestId: 'e2e-apply' }));
})();
JS

e2e_run make "$make"
e2e_run find "$find"
# The run writes its server's settings before the program starts; the release goes to that
# server (the limit only ends a hung run).
rm -f "$work/machine/settings.json"
(
  for _ in $(seq 1 6000); do grep -q apiBaseUrl "$work/machine/settings.json" 2>/dev/null && break; sleep 0.1; done
  setting() { node -e 'process.stdout.write(String(require(process.argv[1])[process.argv[2]]))' "$work/machine/settings.json" "$1"; }
  curl -sS --fail --cacert "$(setting trustedCaFile)" -H "Authorization: CLI-$(setting apiClientKey)" \
    -d "{\"version\":\"2026.800.0\",\"program\":\"$work/new-version\"}" \
    "$(setting downloadHost)/control/update-release" >"$work/release.json"
) &
publisher=$!
e2e_run update "$update"
wait "$publisher" || true
check "the run command built only the program, the registry tool and the setup-tool stand-in" \
  test "$(grep -c -- '--build' "$work/cmake-calls.txt")" -eq 3
check "... each time naming them as its targets" \
  test "$(grep -c -- "--build $run_build --parallel [0-9]* --target tarvo-vexil vexil-registry vexil-stand-in-setup-tool\$" "$work/cmake-calls.txt")" -eq 3
check "the first start made a profile, marked its notifications read and turned new videos off" \
  in_log make '"type":"e2eMade","payload":{"profile":true,"unread":2}'
check "the server kept them in the machine root" test -s "$state/account-state.json"
check "after the restart the profile is there, the notifications are read and new videos stay off" \
  in_log find '"type":"e2eFound","payload":{"kept":true,"unread":0,"youtube":false}'
check "both starts ended normally" eval 'in_log make "e2e: exit code 0" && in_log find "e2e: exit code 0"'
check "the third start downloaded the release the run's server published" \
  in_log update '"type":"e2eUpdate","payload":{"latest":"2026.800.0","state":"Ready"}'
check "the restarted program found the run's server in the settings file, not in its environment, and the server still answered" \
  grep -qx "environment none; settings $(node -p 'require(process.argv[1]).apiBaseUrl' "$work/machine/settings.json"); server 200" "$work/report.txt"
check "... and the run ended once it had" in_log update "e2e: exit code 0"
rm -rf "$run_build"
e2e_finish make find update
