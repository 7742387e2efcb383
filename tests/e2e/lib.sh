# Shared by the end-to-end flows that run the real program in a real window under Xvfb against
# the reference API server, on one machine root kept across the flow's starts. Source it from
# the repository root after setting e2e_name (the flow's name: it prefixes logs and pictures).
#
# It starts the reference server, puts a stand-in browser (the desktop opener, run as user
# 65534 on whose behalf the program runs raised) and a recording Windows-executable handler on
# the path, trusts the server's test authority for code signing, and gives:
#   e2e_run <start> <page script>  one start of the program under Xvfb with openbox; the page
#                                  asks the harness for pictures ("e2eShot" {name}; the harness
#                                  presses F8 once it kept one) and for real pointer clicks
#                                  ("e2eClick" {x, y} in page pixels)
#   e2e_built <name>               the path of a program of the build the flow needs (the flow
#                                  ends when it is not built)
#   check <description> <command...>, in_log <start> <text>, e2e_finish
#   $e2e_common                    page-script helpers: say, until (a condition), shot (a
#                                  picture of the drawn view), browserLogin (starts one and
#                                  waits for the shell), openTab, seen, accountName, clickAt
#                                  (a real click on an element's centre)
root=$(pwd)
build_dir=${VEXIL_BUILD_DIR:-build}
program="$root/$build_dir/tarvo-vexil"
out="${VEXIL_TEST_OUTPUT:-$root/test-output}/e2e"
mkdir -p "$out"
[ -x "$program" ] || { echo "e2e $e2e_name: $program is not built" >&2; exit 1; }
for tool in xvfb-run openbox import compare xdotool xprop curl node; do
  command -v "$tool" >/dev/null || { echo "e2e $e2e_name: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done

e2e_built() {  # e2e_built <name>
  local path="$root/$build_dir/$1"
  [ -x "$path" ] || { echo "e2e $e2e_name: $path is not built" >&2; return 1; }
  printf '%s\n' "$path"
}

work=$(mktemp -d)
server_pid=
e2e_cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap e2e_cleanup EXIT
mkdir -p "$work/machine" "$work/bin" "$work/home" "$work/browser" "$work/marks"
# What the desktop opener's script reads and writes must be reachable for user 65534, wherever
# the checkout lies (a private folder among its parents included): the harness's marks of the
# pictures it kept live here, not beside the pictures.
chmod 755 "$work" "$work/bin" "$work/marks"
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
    # A person approves once they have looked at the dialog: a flow that keeps a picture of
    # it names the harness's mark of that picture in approve-after, and approval waits for it
    # (the limit only ends a hung run).
    if [ -s "$work/browser/approve-after" ]; then
      mark=\$(cat "$work/browser/approve-after")
      for _ in \$(seq 1 6000); do [ -e "\$mark" ] && break; sleep 0.1; done
    fi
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
read -r -d '' e2e_common <<'JS' || true
const say = (type, payload) => window.external.sendMessage(JSON.stringify({ type, payload }));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
// Waits for a condition; the limit (generous) only ends a hung run.
const until = async (test, ms = 120000) => { for (let t = 0; t < ms; t += 100) { if (test()) return true; await sleep(100); } return test(); };
// The view is still: no tab switch and no transition or other finite animation runs (an
// endless one, a spinner, never ends, so it does not count).
const still = () => !document.querySelector('#app-main.tab-leaving, #app-main.tab-entering') &&
  document.getAnimations().every((a) => a.playState !== 'running' ||
    !Number.isFinite(a.effect && a.effect.getComputedTiming ? a.effect.getComputedTiming().endTime : Infinity));
const painted = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
// The harness presses F8 in the window once it has kept the picture it was asked for.
let shotsKept = 0;
document.addEventListener('keydown', (e) => { if (e.key === 'F8') shotsKept += 1; }, true);
// A picture of the view once it is drawn: what `ready` names is there, the view is still, and
// a frame has been painted after that; returns once the harness has kept it.
const shot = async (name, ready = () => true) => {
  await until(() => ready() && still());
  await painted();
  const asked = shotsKept;
  say('e2eShot', { name });
  await until(() => shotsKept > asked);
};
const seen = { login: !!document.querySelector('.auth-card'), shell: !!document.querySelector('.app-sidebar') };
new MutationObserver(() => {
  if (document.querySelector('.auth-card')) seen.login = true;
  if (document.querySelector('.app-sidebar')) seen.shell = true;
}).observe(document, { childList: true, subtree: true });
// Opens a tab of the sidebar (a click during another switch is ignored, so it clicks until
// the tab is the active one) and waits until what `ready` names is there and the view is still.
const openTab = async (selector, ready) => {
  const button = () => document.querySelector(selector);
  const active = () => !!button() && button().classList.contains('is-active');
  await until(() => { if (!active() && button()) button().click(); return active(); });
  await until(() => ready() && still());
};
const browserLogin = async () => {
  await until(() => document.querySelector('#login-browser'));
  document.querySelector('#login-browser').click();
  await until(() => document.querySelector('.app-sidebar'));
};
const accountName = async () => {
  if (!document.querySelector('.nav-item[title="Account"]')) return null;
  await openTab('.nav-item[title="Account"]', () => document.querySelector('.account-name'));
  const name = document.querySelector('.account-name');
  return name ? name.textContent : null;
};
const clickAt = (element) => {
  element.scrollIntoView({ block: 'center' });
  const r = element.getBoundingClientRect();
  say('e2eClick', { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) });
};
const exitProgram = () => window.external.sendMessage(JSON.stringify({ type: 'exit', requestId: 'e2e-exit' }));
JS

cp "$root/tests/e2e/window-manager.sh" "$work/"
cat >"$work/session.sh" <<'SESSION'
#!/usr/bin/env bash
# Inside Xvfb: a window manager, the program, and whatever the page asks of the harness (a
# picture, a real click), in the order it asked.
set -uo pipefail
program=$1 log=$2 shots=$3 marks=$4  # the flow's own folder for the marks of kept pictures
source "$(dirname "$0")/window-manager.sh"
# A variable of the program's own that it does not know and a shell's injection variable:
# neither may reach the web view's helper processes.
SUDO_UID=65534 VEXIL_E2E_UNKNOWN=1 BASH_ENV=/nonexistent/e2e-rc "$program" 2>"$log" &
pid=$!
done_count=0
# The variable names each process below the program was started with, once the page is up.
descendants() { local c; for c in $(pgrep -P "$1"); do echo "$c"; descendants "$c"; done; }
record_children() {
  [ -e "$log.children-env" ] && return
  local c
  for c in $(descendants "$pid"); do
    printf 'process %s\n' "$(tr '\0' ' ' <"/proc/$c/cmdline" 2>/dev/null | cut -c1-80)"
    tr '\0' '\n' <"/proc/$c/environ" 2>/dev/null | cut -d= -f1 | sed 's/^/  /'
  done >"$log.children-env"
}
window_of() { xdotool search --onlyvisible --pid "$pid" --name "Tarvo Vexil" 2>/dev/null | head -1; }
# The limit only ends a hung run.
until [ "$SECONDS" -ge 1800 ]; do
  kill -0 "$pid" 2>/dev/null || break
  requests=$(grep -E '"type":"e2e(Shot|Click)"' "$log" 2>/dev/null || true)
  count=$(printf '%s' "$requests" | grep -c . || true)
  while [ "$done_count" -lt "${count:-0}" ]; do
    done_count=$((done_count + 1))
    line=$(printf '%s\n' "$requests" | sed -n "${done_count}p")
    case "$line" in
      *'"type":"e2eShot"'*)
        record_children
        name=$(printf '%s' "$line" | sed 's/.*"name":"\([a-z-]*\)".*/\1/')
        # The page asks once its frame is painted; the window's pixels follow a little later
        # under a software renderer, so the picture is kept once two captures in a row agree
        # (but for a few hundred pixels: a spinner turns on its own).
        shot="$shots-$name.png"
        import -window root "$shot.a.png" 2>/dev/null
        stable=""
        for _ in $(seq 1 600); do
          sleep 0.1
          import -window root "$shot.b.png" 2>/dev/null || break
          if [ "$(compare -metric AE -fuzz 1% "$shot.a.png" "$shot.b.png" null: 2>&1 | cut -d' ' -f1)" -le 2000 ] 2>/dev/null; then
            stable=1
            break
          fi
          mv "$shot.b.png" "$shot.a.png"
        done
        if [ -s "$shot.b.png" ]; then mv "$shot.b.png" "$shot"; else echo "e2e: screenshot $name failed" >>"$log.harness"; fi
        rm -f "$shot.a.png" "$shot.b.png"
        [ -n "$stable" ] || echo "e2e: screenshot $name never settled" >>"$log.harness"
        : >"$marks/$name.kept"
        xdotool windowfocus --sync "$(window_of)" key F8 2>>"$log.harness" || echo "e2e: could not press F8" >>"$log.harness"
        ;;
      *'"type":"e2eClick"'*)
        x=$(printf '%s' "$line" | sed 's/.*"x":\(-\{0,1\}[0-9]*\).*/\1/')
        y=$(printf '%s' "$line" | sed 's/.*"y":\(-\{0,1\}[0-9]*\).*/\1/')
        xid=$(window_of)
        geometry=$(xdotool getwindowgeometry --shell "$xid" 2>/dev/null)
        wx=$(printf '%s\n' "$geometry" | sed -n 's/^X=//p')
        wy=$(printf '%s\n' "$geometry" | sed -n 's/^Y=//p')
        if [ -n "$wx" ] && [ -n "$wy" ]; then
          xdotool mousemove $((wx + x)) $((wy + y)) sleep 0.3 click 1
          echo "e2e: clicked at $((wx + x)),$((wy + y))" >>"$log.harness"
        else
          echo "e2e: no window to click in" >>"$log.harness"
        fi
        ;;
    esac
  done
  sleep 0.1
done
if kill -0 "$pid" 2>/dev/null; then
  echo "e2e: the program did not exit" >>"$log.harness"
  kill "$pid"
fi
wait "$pid"
echo "e2e: exit code $?" >>"$log.harness"
# The flow's checks read the verdict from the logs: a window manager that has already gone must
# not fail the session.
kill "$wm" 2>/dev/null || true
exit 0
SESSION

# A flow may move a start to another machine root (e2e_machine, made with e2e_machine_root)
# and record every message between the page and the host into a file (e2e_record).
e2e_machine_root() {  # e2e_machine_root <folder>: a fresh machine root set up as the flow's own
  mkdir -p "$1/trust" "$1/shell"
  cp "$work/machine/trust/code-signing-roots.pem" "$1/trust/"
  cp "$work/machine/shell/exe-handler" "$1/shell/"
}

e2e_run() {  # e2e_run <start> <page script>
  local start=$1 script=$2
  local log="$out/$e2e_name-$start.log"
  rm -f "$log" "$log.harness"
  [ -z "${e2e_record:-}" ] || rm -f "$e2e_record"
  HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_CACHE_HOME="$work/home/.cache" \
    XDG_DATA_HOME="$work/home/.local/share" PATH="$work/bin:$PATH" VEXIL_MACHINE_ROOT="${e2e_machine:-$work/machine}" \
    VEXIL_TEST_BRIDGE_RECORD="${e2e_record:-}" \
    VEXIL_TEST_PAGE_SCRIPT="$e2e_common
$script" xvfb-run -a -s "-screen 0 1920x1080x24" bash "$work/session.sh" "$program" "$log" "$out/$e2e_name" "$work/marks"
}

failures=0
check() {  # check <description> <command...>
  local what=$1
  shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}
in_log() { grep -qF -- "$2" "$out/$e2e_name-$1.log" "$out/$e2e_name-$1.log.harness" 2>/dev/null; }

e2e_finish() {  # e2e_finish <start>...: the verdict; on failure the program's logs of those starts
  if [ "$failures" -ne 0 ]; then
    echo "e2e $e2e_name: $failures check(s) failed; the program's logs:" >&2
    local start
    for start in "$@"; do cat "$out/$e2e_name-$start.log" "$out/$e2e_name-$start.log.harness" >&2 2>/dev/null || true; done
    exit 1
  fi
  echo "e2e $e2e_name: all checks passed (screenshots: $out/$e2e_name-*.png)"
}
