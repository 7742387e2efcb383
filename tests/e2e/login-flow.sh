#!/usr/bin/env bash
# The login flow of the real program in a real window under Xvfb, against the reference API
# server, on one machine root kept across three starts:
#   1. the login view; "Log in with your browser"; a stand-in browser (the desktop opener, run
#      as user 65534 on whose behalf the program runs raised) follows the verification
#      link (the server approves) and calls the program's loopback callback; the shell shows
#      the account's name, and the Useful Programs tab downloads and starts one of its
#      programs;
#   2. a restart logs in silently with the stored refresh token (the login view never
#      appears); the Account tab signs out;
#   3. the next start shows the login view.
# Screenshots go to $VEXIL_TEST_OUTPUT/e2e/ (default test-output/e2e/).
set -euo pipefail
cd "$(dirname "$0")/../.."
e2e_name=login
source tests/e2e/lib.sh

read -r -d '' first <<'JS' || true
(async () => {
  await shot('login-view', () => document.querySelector('#login-browser'));
  document.querySelector('#login-browser').click();
  const codeShown = () => document.querySelector('#browser-auth-code') && document.querySelector('#browser-auth-code').textContent;
  await until(codeShown);
  const code = document.querySelector('#browser-auth-code').textContent;
  // The stand-in browser approves once this picture is kept.
  await shot('login-dialog', codeShown);
  await until(() => document.querySelector('.app-sidebar'));
  const name = await accountName();
  say('e2eFirst', { codeShown: code.length > 0, shell: seen.shell, name });
  await shot('account-after-browser-login', () => document.querySelector('.account-name'));
  // The account's programs: the list, then one download, checked and started by the host.
  const runButton = () => document.querySelector('.tweak-row[data-program-id="latencyMon"] .btn-run');
  await openTab('.nav-item[data-tab="programs"]', runButton);
  const rows = [...document.querySelectorAll('#programs-list .tweak-row')].map((r) => r.dataset.programId);
  await shot('programs', runButton);
  const earlier = new Set(document.querySelectorAll('.toast'));
  const fresh = () => [...document.querySelectorAll('.toast')].find((t) => !earlier.has(t));
  runButton().click();
  await until(fresh);
  const toast = fresh();
  say('e2ePrograms', { rows, toast: toast ? toast.textContent : null });
  exitProgram();
})();
JS

read -r -d '' second <<'JS' || true
(async () => {
  await until(() => document.querySelector('.app-sidebar'));
  const name = await accountName();
  say('e2eSecond', { shell: seen.shell, loginSeen: seen.login, name });
  document.querySelector('#account-logout').click();
  await until(() => document.querySelector('.auth-card'));
  say('e2eSignedOut', { login: !!document.querySelector('.auth-card') });
  exitProgram();
})();
JS

read -r -d '' third <<'JS' || true
(async () => {
  await until(() => document.querySelector('.auth-card') || document.querySelector('.app-sidebar'));
  say('e2eThird', { login: seen.login, shell: seen.shell });
  await shot('login-after-sign-out', () => document.querySelector('#login-browser'));
  exitProgram();
})();
JS

echo "$work/marks/login-dialog.kept" >"$work/browser/approve-after"
e2e_run first "$first"
check "first start: the page asked the host to start a browser login" in_log first '"type":"startBrowserAuth"'
check "... the stand-in browser opened the verification link" grep -q '/device-login?code=' "$work/browser/opened.txt"
# The callback only nudges the program to poll at once: when its regular poll saw the approval
# first, the login is complete and the listener already closed (curl reports 000).
check "... and the program's loopback callback answered 204 (or the poll had already finished)" \
  grep -qxE '204|000' "$work/browser/callback.txt"
check "... the login completed and the shell shows the account's name" \
  in_log first '"type":"e2eFirst","payload":{"codeShown":true,"shell":true,"name":"Test User"}'
check "... the Useful Programs tab lists the account's programs" \
  in_log first '"type":"e2ePrograms","payload":{"rows":["nvidiaProfileInspector","latencyMon"],'
check "... a download is fetched, its signer checked, and the program started in its folder" \
  in_log first '"toast":"Latency monitor downloaded and launched."}'
check "... the started file is the program in its own folder" \
  test "$(cat "$work/browser/launched.txt" 2>/dev/null)" = "$(printf '%s\n%s' \
    "$work/machine/ProgramData/Tarvo Vexil/programs/latencyMon" \
    "$work/machine/ProgramData/Tarvo Vexil/programs/latencyMon/latmon.exe")"
check "... the program ended normally" in_log first "e2e: exit code 0"
children_env="$out/$e2e_name-first.log.children-env"
check "... the web view's helper processes run below the program" grep -q '^process .*WebKit' "$children_env"
check "... and inherit none of its own variables nor a shell's injection variable" \
  eval "! grep -E '^  (VEXIL_API_CLIENT_KEY|VEXIL_API_BASE_URL|VEXIL_TEST_PAGE_SCRIPT|VEXIL_E2E_UNKNOWN|BASH_ENV)\$' '$children_env'"

e2e_run second "$second"
check "restart: the stored refresh token logged in silently" \
  in_log second '"type":"e2eSecond","payload":{"shell":true,"loginSeen":false,"name":"Test User"}'
check "... without a browser login" eval '! in_log second "\"type\":\"startBrowserAuth\""'
check "... sign-out shows the login view" in_log second '"type":"e2eSignedOut","payload":{"login":true}'
check "... the program ended normally" in_log second "e2e: exit code 0"

e2e_run third "$third"
check "after sign-out the next start shows the login view" in_log third '"type":"e2eThird","payload":{"login":true,"shell":false}'
control="${VEXIL_API_BASE_URL%/client}/control/requests"
requests_to() {  # how many requests the server received for an endpoint
  curl -sS --cacert "$VEXIL_TRUSTED_CA_FILE" -H "Authorization: CLI-$VEXIL_API_CLIENT_KEY" "$control" |
    node -e 'let t="";process.stdin.on("data",d=>t+=d).on("end",()=>console.log(JSON.parse(t).filter(r=>r.endpoint===process.argv[1]).length))' "$1"
}
check "the server saw one token login and one refresh login in all (none at the third start)" \
  test "$(requests_to /login-token) $(requests_to /login-refresh)" = "1 1"
check "... the program ended normally" in_log third "e2e: exit code 0"
# Sign-out sent the queued events while the session still named the account.
analytics_of_account() {
  curl -sS --cacert "$VEXIL_TRUSTED_CA_FILE" -H "Authorization: CLI-$VEXIL_API_CLIENT_KEY" "$control" |
    node -e 'let t="";process.stdin.on("data",d=>t+=d).on("end",()=>{const names=JSON.parse(t)
      .filter(r=>r.endpoint==="/analytics"&&r.payload&&r.payload.orderId==="order-7f3a")
      .flatMap(r=>r.payload.events.map(e=>e.name));console.log(names.includes("login_success")?"yes":"no")})'
}
check "the account's login_success event reached the server under its order id" \
  test "$(analytics_of_account)" = "yes"

for shot in login-view login-dialog account-after-browser-login programs login-after-sign-out; do
  check "screenshot $shot kept" test -s "$out/login-$shot.png"
done
# No secret of the session ever reaches the crash log.
check "no refresh or one-time token in any file the program wrote as text" \
  eval '! grep -rqaE "rt-[0-9a-f]{32}|bt-[0-9a-f]{32}|st-[0-9a-f]{32}" "$work/machine" "$out"/login-*.log'

e2e_finish first second third
