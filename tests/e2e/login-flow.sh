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
root=$(pwd)
build_dir=${VEXIL_BUILD_DIR:-build}
program="$root/$build_dir/tarvo-vexil"
out="${VEXIL_TEST_OUTPUT:-$root/test-output}/e2e"
mkdir -p "$out"
[ -x "$program" ] || { echo "e2e login: $program is not built" >&2; exit 1; }
for tool in xvfb-run openbox import curl node; do
  command -v "$tool" >/dev/null || { echo "e2e login: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done

work=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/machine" "$work/bin" "$work/home" "$work/browser"
# The program runs raised on behalf of user 65534, who runs the desktop opener: the opener's
# script and what it writes must be reachable for that user.
chmod 755 "$work" "$work/bin"
chmod 1777 "$work/browser"

# The reference server on a free port, its key state kept in the build tree.
state="$root/$build_dir/reference-server-state"
mkdir -p "$state"
eval "$(tools/reference-server/start.sh --state "$state")"
server_pid=$VEXIL_REFERENCE_SERVER_PID
cp "$VEXIL_TRUSTED_CA_FILE" "$work/ca.pem"
chmod 644 "$work/ca.pem"

# The stand-in browser: records what it was asked to open; a verification link is opened as a
# browser would: the page approves the login and then calls the program's loopback callback.
cat >"$work/bin/xdg-open" <<STANDIN
#!/bin/sh
printf '%s\n' "\$1" >>"$work/browser/opened.txt"
case "\$1" in
  *"/device-login?code="*)
    # A person takes a moment to approve; meanwhile the dialog is on screen for its picture.
    sleep 4
    page=\$(curl -sS --cacert "$work/ca.pem" "\$1") || exit 0
    callback=\$(printf '%s' "\$page" | sed -n 's/.*id="callback" href="\([^"]*\)".*/\1/p')
    [ -n "\$callback" ] && curl -sS -o /dev/null -w '%{http_code}\n' "\$callback" >>"$work/browser/callback.txt"
    ;;
esac
exit 0
STANDIN
chmod +x "$work/bin/xdg-open"

# The reference server's programs are signed by its test authority, which the machine root
# trusts for code signing; Windows executables "start" through a handler that records them.
mkdir -p "$work/machine/trust" "$work/machine/shell"
cp "$VEXIL_TRUSTED_CA_FILE" "$work/machine/trust/code-signing-roots.pem"
printf '#!/bin/sh\nprintf "%%s\\n" "$PWD" "$@" >>"%s"\n' "$work/browser/launched.txt" >"$work/bin/exe-handler"
chmod 755 "$work/bin/exe-handler"
echo "$work/bin/exe-handler" >"$work/machine/shell/exe-handler"

# Each page script reports through messages of types the host does not know: the host's trace
# shows them ("page says ...") and it only answers "unknown".
read -r -d '' common <<'JS' || true
const say = (type, payload) => window.external.sendMessage(JSON.stringify({ type, payload }));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const until = async (test, ms) => { for (let t = 0; t < ms; t += 100) { if (test()) return true; await sleep(100); } return test(); };
const seen = { login: !!document.querySelector('.auth-card'), shell: !!document.querySelector('.app-sidebar') };
new MutationObserver(() => {
  if (document.querySelector('.auth-card')) seen.login = true;
  if (document.querySelector('.app-sidebar')) seen.shell = true;
}).observe(document, { childList: true, subtree: true });
const accountName = async () => {
  const tab = document.querySelector('.nav-item[title="Account"]');
  if (!tab) return null;
  tab.click();
  await until(() => document.querySelector('.account-name'), 5000);
  const name = document.querySelector('.account-name');
  return name ? name.textContent : null;
};
JS

read -r -d '' first <<'JS' || true
(async () => {
  await until(() => document.querySelector('#login-browser'), 15000);
  await sleep(1000);
  say('e2eShot', { name: 'login-view' });
  await sleep(3000);
  document.querySelector('#login-browser').click();
  await until(() => document.querySelector('#browser-auth-code') && document.querySelector('#browser-auth-code').textContent, 10000);
  const code = document.querySelector('#browser-auth-code').textContent;
  say('e2eShot', { name: 'login-dialog' });
  await until(() => document.querySelector('.app-sidebar'), 30000);
  await sleep(800);
  const name = await accountName();
  await sleep(1000);
  say('e2eFirst', { codeShown: code.length > 0, shell: seen.shell, name });
  say('e2eShot', { name: 'account-after-browser-login' });
  await sleep(3000);
  // The account's programs: the list, then one download, checked and started by the host.
  document.querySelector('.nav-item[data-tab="programs"]').click();
  await until(() => document.querySelector('.tweak-row[data-program-id="latencyMon"] .btn-run'), 10000);
  const rows = [...document.querySelectorAll('#programs-list .tweak-row')].map((r) => r.dataset.programId);
  say('e2eShot', { name: 'programs' });
  await sleep(3000);
  const earlier = new Set(document.querySelectorAll('.toast'));
  const fresh = () => [...document.querySelectorAll('.toast')].find((t) => !earlier.has(t));
  document.querySelector('.tweak-row[data-program-id="latencyMon"] .btn-run').click();
  await until(fresh, 60000);
  const toast = fresh();
  say('e2ePrograms', { rows, toast: toast ? toast.textContent : null });
  await sleep(1000);
  window.external.sendMessage(JSON.stringify({ type: 'exit', requestId: 'e2e-exit' }));
})();
JS

read -r -d '' second <<'JS' || true
(async () => {
  await until(() => document.querySelector('.app-sidebar'), 30000);
  await sleep(800);
  const name = await accountName();
  say('e2eSecond', { shell: seen.shell, loginSeen: seen.login, name });
  await sleep(600);
  document.querySelector('#account-logout').click();
  await until(() => document.querySelector('.auth-card'), 10000);
  say('e2eSignedOut', { login: !!document.querySelector('.auth-card') });
  await sleep(800);
  window.external.sendMessage(JSON.stringify({ type: 'exit', requestId: 'e2e-exit' }));
})();
JS

read -r -d '' third <<'JS' || true
(async () => {
  await until(() => document.querySelector('.auth-card') || document.querySelector('.app-sidebar'), 30000);
  await sleep(1000);
  say('e2eThird', { login: seen.login, shell: seen.shell });
  say('e2eShot', { name: 'login-after-sign-out' });
  await sleep(3000);
  window.external.sendMessage(JSON.stringify({ type: 'exit', requestId: 'e2e-exit' }));
})();
JS

cat >"$work/session.sh" <<'EOF2'
#!/usr/bin/env bash
# Inside Xvfb: a window manager, the program, a screenshot whenever the page asks for one.
set -uo pipefail
program=$1 log=$2 shots=$3
openbox >/dev/null 2>&1 &
wm=$!
sleep 1
SUDO_UID=65534 "$program" 2>"$log" &
pid=$!
taken=0
for _ in $(seq 1 1200); do
  kill -0 "$pid" 2>/dev/null || break
  count=$(grep -c '"type":"e2eShot"' "$log" 2>/dev/null || true)
  while [ "$taken" -lt "${count:-0}" ]; do
    taken=$((taken + 1))
    name=$(grep '"type":"e2eShot"' "$log" | sed -n "${taken}p" | sed 's/.*"name":"\([a-z-]*\)".*/\1/')
    sleep 1.5  # the window's pixels follow the page a little later under a software renderer
    import -window root "$shots/login-$name.png" 2>/dev/null || echo "e2e: screenshot $name failed" >>"$log.harness"
  done
  sleep 0.1
done
if kill -0 "$pid" 2>/dev/null; then
  echo "e2e: the program did not exit" >>"$log.harness"
  kill "$pid"
fi
wait "$pid"
echo "e2e: exit code $?" >>"$log.harness"
kill "$wm" 2>/dev/null
EOF2

run() {  # run <name> <page script>
  local name=$1 script=$2
  local log="$out/login-$name.log"
  rm -f "$log" "$log.harness"
  HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_CACHE_HOME="$work/home/.cache" \
    XDG_DATA_HOME="$work/home/.local/share" PATH="$work/bin:$PATH" VEXIL_MACHINE_ROOT="$work/machine" \
    VEXIL_TEST_PAGE_SCRIPT="$common
$script" xvfb-run -a -s "-screen 0 1920x1080x24" bash "$work/session.sh" "$program" "$log" "$out"
}

failures=0
check() {  # check <description> <command...>
  local what=$1
  shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}
in_log() { grep -qF -- "$2" "$out/login-$1.log" "$out/login-$1.log.harness" 2>/dev/null; }

run first "$first"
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

run second "$second"
check "restart: the stored refresh token logged in silently" \
  in_log second '"type":"e2eSecond","payload":{"shell":true,"loginSeen":false,"name":"Test User"}'
check "... without a browser login" eval '! in_log second "\"type\":\"startBrowserAuth\""'
check "... sign-out shows the login view" in_log second '"type":"e2eSignedOut","payload":{"login":true}'
check "... the program ended normally" in_log second "e2e: exit code 0"

run third "$third"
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

if [ "$failures" -ne 0 ]; then
  echo "e2e login: $failures check(s) failed; the program's logs:" >&2
  for name in first second third; do cat "$out/login-$name.log" "$out/login-$name.log.harness" >&2 2>/dev/null || true; done
  exit 1
fi
echo "e2e login: all checks passed (screenshots: $out/login-*.png)"
