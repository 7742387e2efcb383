#!/usr/bin/env bash
# The run command itself (scripts/run.sh), started twice on one machine root under Xvfb. It
# asks the build for the program and what a local run starts beside it, nothing more (a
# stand-in cmake records what it is asked; the build is the test command's), and starts a
# reference server of its own whose state lives in the machine root: the profile, the
# notification setting and the read marks the account made in the first start are there in
# the second, after the stored login.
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
# The harness starts the run command as the program.
program="$work/run-command.sh"
cat >"$program" <<RUN
#!/usr/bin/env bash
VEXIL_BUILD_DIR='$build_dir' exec bash '$root/scripts/run.sh'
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

e2e_run make "$make"
e2e_run find "$find"
check "the run command built only the program, the registry tool and the setup-tool stand-in" \
  test "$(grep -c -- '--build' "$work/cmake-calls.txt")" -eq 2
check "... each time naming them as its targets" \
  test "$(grep -c -- "--build $build_dir --parallel [0-9]* --target tarvo-vexil vexil-registry vexil-stand-in-setup-tool\$" "$work/cmake-calls.txt")" -eq 2
check "the first start made a profile, marked its notifications read and turned new videos off" \
  in_log make '"type":"e2eMade","payload":{"profile":true,"unread":2}'
check "the server kept them in the machine root" test -s "$state/account-state.json"
check "after the restart the profile is there, the notifications are read and new videos stay off" \
  in_log find '"type":"e2eFound","payload":{"kept":true,"unread":0,"youtube":false}'
check "both starts ended normally" eval 'in_log make "e2e: exit code 0" && in_log find "e2e: exit code 0"'
e2e_finish make find
