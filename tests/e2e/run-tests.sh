#!/usr/bin/env bash
# The real program in a real window under Xvfb, on a machine root of its own.
#
# Under a real window manager (openbox), it checks that the window stays off-screen until the
# page reveals it, keeps screenshots in $VEXIL_TEST_OUTPUT/e2e/ (default test-output/e2e/),
# one taken the moment the window appears, checks that the window shows the page (not a
# blank or flat surface) from that moment on, probes the page channel, the navigation lock
# and the load lock (a planted remote script, fetch, WebSocket and beacon against a local
# server) from inside the page, drives maximise, restore, the minimum size, the refit, an edge
# resize, a title-bar drag and title-bar double clicks with the real pointer, and minimise,
# checks that the desktop opener ran as the desktop user with a clean start, and ends the
# program through the page's "exit" message.
#
# The page script comes in through the program's test-only hook VEXIL_TEST_PAGE_SCRIPT, which
# only works together with VEXIL_MACHINE_ROOT and makes the program trace its steps on stderr.
# The hook's VEXIL_TEST_REVEAL_DELAY_MS moves the reveal's safety timer out of the way: a cold
# web view under Xvfb may take most of its 5 s to boot the page, and the run waits for the
# page's own "revealWindow" (the timer itself is covered by the window host's unit tests).
# With the hook on, the reveal also waits for the page's picture however long it takes, so
# the window is never shown unpainted because the machine is busy.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
build_dir=${VEXIL_BUILD_DIR:-build}
program="$root/$build_dir/tarvo-vexil"
out="${VEXIL_TEST_OUTPUT:-$root/test-output}/e2e"
mkdir -p "$out"
[ -x "$program" ] || { echo "e2e: $program is not built" >&2; exit 1; }
for tool in xvfb-run openbox xdotool xprop import compare convert; do
  command -v "$tool" >/dev/null || { echo "e2e: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done

work=$(mktemp -d)
server_pid=""
trap '[ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null; rm -rf "$work"' EXIT
mkdir -p "$work/machine" "$work/bin" "$work/opened"
# The program runs raised on behalf of user 65534, who runs the desktop opener.
chmod 755 "$work" "$work/bin"
chmod 1777 "$work/opened"
log="$out/program.log"
rm -f "$log" "$log.harness"
# The desktop opener is a stand-in that records what it was asked to open, as whom, with how
# many of the program's settings and which descriptors beyond the standard three (its own
# script aside): the test never starts a real browser.
cat >"$work/bin/xdg-open" <<OPENER
#!/bin/sh
self=\$(readlink -f "\$0")
fds=
for n in \$(seq 3 255); do
  [ -e /proc/\$\$/fd/\$n ] || continue
  [ "\$(readlink /proc/\$\$/fd/\$n)" = "\$self" ] && continue
  fds="\$fds \$n"
done
printf '%s\n' "\$#:\$1 uid=\$(id -u) vexil=\$(env | grep -c '^VEXIL_') fds=\$fds" >>"$work/opened/opened.txt"
OPENER
chmod 755 "$work/bin/xdg-open"

# A local server that records every request it gets: nothing the page asks for may reach it.
cat >"$work/server.py" <<'SERVER'
import http.server, sys
class Recorder(http.server.BaseHTTPRequestHandler):
    def handle_one_request(self):
        line = self.rfile.readline(65537)
        if line:
            with open(sys.argv[1], 'a') as f: f.write(line.decode('latin-1'))
        self.close_connection = True
server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Recorder)
with open(sys.argv[2] + '.part', 'w') as f: f.write(str(server.server_address[1]))
import os; os.rename(sys.argv[2] + '.part', sys.argv[2])
server.serve_forever()
SERVER
: >"$work/requests.txt"
python3 "$work/server.py" "$work/requests.txt" "$work/port" &
server_pid=$!
for _ in $(seq 1 200); do [ -s "$work/port" ] && break; sleep 0.05; done
port=$(cat "$work/port")
origin="http://127.0.0.1:$port"

# Runs inside the page once the window is revealed. Every finding is sent as a message of a
# type the host does not know, so the trace shows it and the host only answers "unknown".
read -r -d '' probe <<'JS' || true
(() => {
  const send = (message) => window.external.sendMessage(JSON.stringify(message));
  const say = (type, payload) => send({ type, payload });
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const pending = new Map();
  const stateEvents = [];
  let next = 0;
  // Calls of our own, with ids the page's bridge never uses.
  const call = (type, payload) => new Promise((resolve) => {
    const requestId = 'e2e-' + (++next);
    pending.set(requestId, resolve);
    send({ type, requestId, payload });
  });
  window.external.receiveMessage((text) => {
    let m;
    try { m = JSON.parse(text); } catch { return; }
    if (typeof text !== 'string') say('e2eNotAString', {});
    if (m.type === 'windowStateChanged') stateEvents.push(m.payload.maximized);
    if (m.type === 'response' && pending.has(m.payload.requestId)) {
      pending.get(m.payload.requestId)(m.payload.payload);
      pending.delete(m.payload.requestId);
    }
  });
  const size = () => ({ width: window.innerWidth, height: window.innerHeight });
  // The harness tells the page to go on with a key press once it has kept its screenshots.
  const screenshotsKept = new Promise((resolve) => {
    const on = (e) => {
      if (e.key !== 'F9') return;
      document.removeEventListener('keydown', on, true);
      resolve();
    };
    document.addEventListener('keydown', on, true);
  });
  // Waits for a condition; the limits only end a hung run.
  const until = async (test, ms) => { for (let t = 0; t < ms && !test(); t += 100) await sleep(100); };
  // The window's size has settled: unchanged over half a second of polls.
  const sizeSettled = async () => {
    for (let quiet = 0, seen = JSON.stringify(size()), t = 0; quiet < 500 && t < 60000; t += 100) {
      await sleep(100);
      const now = JSON.stringify(size());
      quiet = now === seen ? quiet + 100 : 0;
      seen = now;
    }
  };

  (async () => {
    // The document's own style sheet, fonts, images and script all pass its policy.
    const icon = document.querySelector('.titlebar-icon');
    await document.fonts.ready;
    say('e2ePage', {
      title: document.title, styled: getComputedStyle(document.body).fontFamily,
      fonts: document.fonts.check('600 12px Inter'), icon: !!icon && icon.complete && icon.naturalWidth > 1,
    });
    // Texts with quotes, line breaks, separators and a closing script tag survive both ways:
    // the host echoes the type in its unknown-type reply.
    const awkward = 'e2e "quoted" \\ back\nline \u2028 sep </script> ünï';
    const echo = await call(awkward);
    say('e2eEcho', { exact: echo.error === 'Unknown message type: ' + awkward });

    // The programs messages reach their handlers: without a login the catalog is empty.
    const programs = await call('getPrograms');
    const unknown = await call('downloadProgram', { name: 'e2e-missing' });
    say('e2ePrograms', { programs, unknown });

    // A frame of the page's own cannot reach the host, directly or through the handler.
    const frame = document.createElement('iframe');
    frame.srcdoc = '<script>try { window.webkit.messageHandlers.vexilHost.postMessage("{\\"type\\":\\"e2eFromFrame\\"}"); } catch (e) {}' +
      'try { window.external.sendMessage("{\\"type\\":\\"e2eFromFrame\\"}"); } catch (e) {}<\/script>';
    document.body.appendChild(frame);
    // The web view never leaves the document.
    const before = location.href;
    try { location.href = 'https://example.com/'; } catch (e) {}
    const opened = window.open('https://example.com/');
    await sleep(1500);
    say('e2eNavigation', { stayed: location.href === before, href: location.href, opened: !!opened });

    // Nothing outside the document runs or is fetched: a planted remote script, a fetch, a
    // WebSocket and a beacon all fail, and the local server sees none of them. The document's
    // policy refuses each of them (and the window kit's load filter would, too).
    const refused = [];
    document.addEventListener('securitypolicyviolation', (e) => refused.push(e.effectiveDirective + ' ' + e.blockedURI));
    const origin = 'http://127.0.0.1:__PORT__';
    const planted = document.createElement('script');
    const scriptLoaded = new Promise((resolve) => {
      planted.onload = () => resolve('loaded');
      planted.onerror = () => resolve('failed');
      setTimeout(() => resolve('pending'), 60000);  // ends only a hung load
    });
    planted.src = origin + '/planted.js';
    document.head.appendChild(planted);
    const script = await scriptLoaded;
    let fetched;
    try { await fetch(origin + '/fetch'); fetched = 'loaded'; } catch (e) { fetched = 'failed'; }
    const socket = await new Promise((resolve) => {
      try {
        const ws = new WebSocket('ws://127.0.0.1:__PORT__/socket');
        ws.onopen = () => resolve('open');
        ws.onerror = () => resolve('failed');
        setTimeout(() => resolve('pending'), 60000);  // ends only a hung socket
      } catch (e) { resolve('failed'); }
    });
    let beacon;
    try { beacon = navigator.sendBeacon(origin + '/beacon', 'x'); } catch (e) { beacon = 'threw'; }
    await until(() => refused.length >= 4, 60000);
    say('e2eRequests', { script, fetched, socket, beacon });
    say('e2eRefused', { refused });

    // Wait for the harness to keep its screenshots, then drive the window.
    await screenshotsKept;
    say('e2eDriving', {});
    const fitted = size();
    say('e2eFitted', fitted);
    const first = await call('getWindowState');
    await call('windowAction', { action: 'max' });
    await until(() => stateEvents.includes(true), 60000);
    await sizeSettled();
    const max = await call('getWindowState');
    const maxSize = size();
    await call('resizeWindow', { view: 'shell' });  // a maximised window keeps its size
    await sleep(500);
    const keptSize = size();
    await call('windowAction', { action: 'max' });
    await until(() => stateEvents.lastIndexOf(false) > stateEvents.indexOf(true), 60000);
    const restored = await call('getWindowState');
    say('e2eMaximise', {
      before: first.maximized, maximized: max.maximized, restored: restored.maximized,
      grew: maxSize.width > fitted.width, kept: keptSize.width === maxSize.width,
      sawTrue: stateEvents.includes(true), sawFalseAfter: stateEvents.lastIndexOf(false) > stateEvents.indexOf(true),
    });

    // The harness shrinks the window below its minimum, then "resizeWindow" refits it.
    await sizeSettled();
    say('e2eShrinkMe', size());
    await until(() => size().width !== fitted.width, 60000);
    await sizeSettled();
    const shrunk = size();
    await call('resizeWindow', { view: 'login' });
    await until(() => size().width === fitted.width, 60000);
    say('e2eRefit', { shrunk, refit: size(), fitted });

    // The harness grabs the bottom-right grip and then the title bar with the real pointer.
    await sizeSettled();
    say('e2ePointerMe', size());
    await until(() => size().width > fitted.width + 50, 60000);
    await sizeSettled();
    say('e2eResized', { grew: size().width > fitted.width + 50 && size().height > fitted.height + 25 });
    // The harness drags the window by its title bar, then double-clicks the title bar twice.
    const from = stateEvents.length;
    const sawBoth = () => {
      const later = stateEvents.slice(from);
      return later.includes(true) && later.lastIndexOf(false) > later.indexOf(true);
    };
    // The page has taken in the maximised state before the second pair comes.
    await until(() => stateEvents.slice(from).includes(true), 120000);
    say('e2eMaximisedSeen', {});
    await until(sawBoth, 120000);
    say('e2eDoubleClicks', { both: sawBoth() });
    // Let the restore's own state pushes come in before counting what minimising pushes.
    for (let quiet = 0, seen = stateEvents.length, t = 0; quiet < 1000 && t < 60000; t += 100) {
      await sleep(100);
      quiet = stateEvents.length === seen ? quiet + 100 : 0;
      seen = stateEvents.length;
    }

    // Minimising is no state change the title bar draws: nothing is pushed for it.
    const pushed = stateEvents.length;
    await call('windowAction', { action: 'min' });
    say('e2eMinimised', {});
    await sleep(2000);  // the harness looks at the window meanwhile
    say('e2eAfterMinimise', { pushed: stateEvents.length - pushed });

    send({ type: 'exit', requestId: 'e2e-exit' });
  })();
})();
JS

cp "$root/tests/e2e/window-manager.sh" "$work/"
cat >"$work/session.sh" <<'EOF'
#!/usr/bin/env bash
# Inside Xvfb, with a window manager: start the program, wait for the reveal, keep the
# screenshots, shrink the window when the page asks, wait for the exit.
set -uo pipefail
program=$1 log=$2 shot=$3
reveal_shot="${shot%.png}-reveal.png"
# The program holds its own log open; the harness writes beside it.
note() { echo "e2e: $*" >>"$log.harness"; }
source "$(dirname "$0")/window-manager.sh"
SUDO_UID=65534 "$program" 2>"$log" &
pid=$!
# Until the reveal, wherever the window can be seen it must be off-screen. The position is
# read before the log is, and the program logs the reveal before it moves the window. The
# moment the window is seen on the screen, the program is held still for a screenshot of
# what the display shows then.
revealed=""
# The limit only ends a hung start.
until [ "$SECONDS" -ge 900 ]; do
  seen=$(xdotool search --onlyvisible --pid "$pid" --name "Tarvo Vexil" getwindowgeometry 2>/dev/null | grep Position)
  if [ -n "$revealed" ]; then
    if [ -n "$seen" ] && ! echo "$seen" | grep -q -- "-32000"; then
      kill -STOP "$pid"
      import -window root "$reveal_shot" || note "reveal screenshot failed"
      kill -CONT "$pid"
      note "at the reveal: $seen"
      break
    fi
  elif grep -q "vexil-test: revealed by" "$log"; then
    revealed=1
  elif [ -n "$seen" ]; then
    note "before the reveal: $seen"
  fi
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.02
done
# A picture once the slide has ended and the page is drawn: two captures in a row agree (but
# for a few hundred pixels: a spinner turns on its own).
stable_shot() {
  import -window root "$1.a.png" 2>/dev/null
  for _ in $(seq 1 600); do
    sleep 0.1
    import -window root "$1" 2>/dev/null || break
    [ "$(compare -metric AE -fuzz 1% "$1.a.png" "$1" null: 2>&1 | cut -d' ' -f1)" -le 2000 ] 2>/dev/null && break
    mv "$1" "$1.a.png"
  done
  rm -f "$1.a.png"
  [ -s "$1" ]
}
stable_shot "$shot" || note "screenshot failed"
xid=$(xdotool search --onlyvisible --pid "$pid" --name "Tarvo Vexil" 2>/dev/null | head -1)
note "window $xid"
note "taskbar state after the reveal: $(xprop -id "$xid" _NET_WM_STATE 2>&1)"
stable_shot "${shot%.png}-later.png" || true
# Until now the page has left the window as it was revealed; a key press lets it go on.
xdotool windowfocus --sync "$xid" key F9 2>>"$log.harness" || note "could not press F9 in the window"
geometry() {  # x y width height of the window
  xdotool getwindowgeometry --shell "$xid" | awk -F= '/^(X|Y|WIDTH|HEIGHT)=/ { printf "%s ", $2 }'
}
# Each wait for the page ends only a hung run.
wait_for_page() {  # wait_for_page <message type>
  for _ in $(seq 1 6000); do
    grep -q "\"type\":\"$1\"" "$log" && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
# Until the window's geometry stops changing (the window manager's moves come in steps).
geometry_settled() {
  local before now
  before=$(geometry)
  for _ in $(seq 1 600); do
    sleep 0.2
    now=$(geometry)
    [ "$now" = "$before" ] && return 0
    before=$now
  done
}
wait_for_page e2eShrinkMe
xdotool windowsize "$xid" 300 200 2>>"$log.harness" || note "could not resize the window"
wait_for_page e2ePointerMe
read -r x y w h < <(geometry)
# The page's grips and title bar hand the pointer to the window manager while the button is
# still down; the pointer then moves on with it held.
xdotool mousemove $((x + w - 2)) $((y + h - 2)) mousedown 1 sleep 0.6 mousemove_relative -- 100 50 sleep 0.6 mouseup 1
geometry_settled
read -r x y w h < <(geometry)
note "after the edge resize: $x $y $w $h"
# The move starts once the pointer moves with the button held, as a hand drags.
xdotool mousemove $((x + 300)) $((y + 12)) mousedown 1 sleep 0.6 mousemove_relative -- 10 5 sleep 0.3 \
  mousemove_relative -- 40 20 sleep 0.3 mousemove_relative -- 50 25 sleep 0.6 mouseup 1
geometry_settled
read -r x2 y2 w2 h2 < <(geometry)
note "after the title bar drag: $x2 $y2 $w2 $h2"
if [ $((x2 - x)) -ge 50 ] && [ $((y2 - y)) -ge 25 ] && [ "$w2" -eq "$w" ]; then note "the drag moved the window"; fi
maximised() { xprop -id "$xid" _NET_WM_STATE 2>/dev/null | grep -q "_NET_WM_STATE_MAXIMIZED_VERT"; }
# A double click on the title bar maximises, a second one restores.
read -r x y w h < <(geometry)
xdotool mousemove $((x + 300)) $((y + 12)) click --repeat 2 --delay 120 1
for _ in $(seq 1 1200); do maximised && break; sleep 0.05; done
if maximised; then note "the double click maximised the window"; fi
wait_for_page e2eMaximisedSeen
geometry_settled
# Clicks closer than the double-click time would join the first pair as a triple click.
sleep 0.6
read -r x y w h < <(geometry)
xdotool mousemove $((x + 300)) $((y + 12)) click --repeat 2 --delay 120 1
for _ in $(seq 1 1200); do maximised || break; sleep 0.05; done
if ! maximised; then note "the second double click restored it: $(geometry)"; fi
wait_for_page e2eMinimised
iconic() { xprop -id "$xid" _NET_WM_STATE WM_STATE 2>/dev/null | tr '\n' ' ' | grep -q "_NET_WM_STATE_HIDDEN.*Iconic\|Iconic.*_NET_WM_STATE_HIDDEN"; }
for _ in $(seq 1 1200); do iconic && break; sleep 0.05; done
note "after minimise: $(xprop -id "$xid" _NET_WM_STATE WM_STATE 2>&1 | tr '\n' ' ')"
for _ in $(seq 1 6000); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$pid" 2>/dev/null; then
  note "the program did not exit"
  kill "$pid"
fi
wait "$pid"
note "exit code $?"
kill "$wm" 2>/dev/null
EOF

# A home of its own, so that neither the window manager nor the web view's caches touch the
# developer's files.
mkdir -p "$work/home"
HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_CACHE_HOME="$work/home/.cache" \
  XDG_DATA_HOME="$work/home/.local/share" \
  PATH="$work/bin:$PATH" VEXIL_MACHINE_ROOT="$work/machine" VEXIL_TEST_PAGE_SCRIPT="${probe//__PORT__/$port}" \
  VEXIL_TEST_REVEAL_DELAY_MS=120000 \
  xvfb-run -a -s "-screen 0 1920x1080x24" bash "$work/session.sh" "$program" "$log" "$out/window.png"

failures=0
check() {  # check <description> <command...>
  local what=$1
  shift
  if "$@"; then
    echo "ok   $what"
  else
    echo "FAIL $what"
    failures=$((failures + 1))
  fi
}
# grep reads the files itself: behind a pipe, its early exit on a match could end cat with
# SIGPIPE, and pipefail would turn the match into a failure.
has() { grep -qF -- "$1" "$log" "$log.harness" 2>/dev/null; }
lacks() { ! has "$1"; }

check "the window was created" has "vexil-test: window created"
check "the page asked for the reveal (it booted and painted)" has "vexil-test: revealed by page"
check "the window was shown with the page's picture in it" has "vexil-test: shown with the page's picture"
check "the page's boot reached the host" has '"type":"getSession"'
check "host texts reach the page as strings" lacks "e2eNotAString"
check "awkward texts cross the channel exactly, both ways" has '"type":"e2eEcho","payload":{"exact":true}'
check "the programs list and the program download are answered by their handlers" \
  has '"type":"e2ePrograms","payload":{"programs":{"programs":[]},"unknown":{"success":false,"message":"Unknown program.","downloaded":false}}'
check "the page kept its document on a navigation and window.open" has '"type":"e2eNavigation","payload":{"stayed":true'
check "window.open opened nothing" has '"opened":false}'
check "the page's https link went to the desktop opener, as one argument, as the desktop user, with a clean start" \
  test "$(cat "$work/opened/opened.txt" 2>/dev/null)" = "1:https://example.com/ uid=65534 vexil=0 fds="
check "the page's own style sheet, fonts, images and script pass its policy" \
  has '"type":"e2ePage","payload":{"title":"Tarvo Vexil","styled":"Inter, '
check "... and so do its fonts and images" has '"fonts":true,"icon":true}'
check "a planted remote script, a fetch and a WebSocket all fail" \
  has '"type":"e2eRequests","payload":{"script":"failed","fetched":"failed","socket":"failed"'
check "the document's policy refused the script, the fetch, the WebSocket and the beacon" \
  has "\"type\":\"e2eRefused\",\"payload\":{\"refused\":[\"script-src-elem $origin/planted.js\",\"connect-src $origin/fetch\",\"connect-src ws://127.0.0.1:$port/socket\",\"connect-src $origin/beacon\"]}"
check "... and no request reached the local server" test ! -s "$work/requests.txt"
check "a frame's messages never reached the host" lacks "e2eFromFrame"
check "the window was found" has "e2e: window "
check "before the reveal the window was only ever off-screen" \
  awk '/before the reveal/ && !/Position: -32000,-32000/ { seen = 1 } END { exit seen }' "$log.harness"
check "the revealed window has a task bar entry" lacks "_NET_WM_STATE_SKIP_TASKBAR"
check "the window opens at its fitted size" has '"type":"e2eFitted","payload":{"width":1425,"height":950}'
check "maximise and restore are reported, and a maximised window keeps its size" \
  has '"payload":{"before":false,"maximized":true,"restored":false,"grew":true,"kept":true,"sawTrue":true,"sawFalseAfter":true}'
check "the minimum size holds, and resizeWindow gives back the fitted size" \
  has '"type":"e2eRefit","payload":{"shrunk":{"width":800,"height":600},"refit":{"width":1425,"height":950}'
check "the bottom-right grip resizes the window" has '"type":"e2eResized","payload":{"grew":true}'
check "the title bar drags the window" has "e2e: the drag moved the window"
check "a double click on the title bar maximises the window" has "e2e: the double click maximised the window"
check "... and a second one restores it" has "e2e: the second double click restored it"
check "... and the page saw both" has '"type":"e2eDoubleClicks","payload":{"both":true}'
check "the minimise button's message minimises the window" eval 'grep "after minimise" "$log.harness" | grep -q "_NET_WM_STATE_HIDDEN.*Iconic\|Iconic.*_NET_WM_STATE_HIDDEN"'
check "... and pushes no state change" has '"type":"e2eAfterMinimise","payload":{"pushed":0}'
check "the page's exit message closed the window" has "vexil-test: exit requested by the page"
check "the program ended normally" has "e2e: exit code 0"
# The web-view gate passed on the machine's own evidence: the runtime file is a link to the
# library the window loaded, and the program stored no registration of its own.
runtime_link=$(find "$work/machine/Program Files (x86)/Microsoft/EdgeWebView/Application" -name msedgewebview2.exe 2>/dev/null | head -1)
check "the web-view runtime file is the machine's library" \
  eval '[ -L "$runtime_link" ] && readlink "$runtime_link" | grep -q "libwebkit2gtk-4.1.so"'
check "... and the program stored no runtime registration" \
  eval '! grep -rqa "F3017226-FE2A-4295-8BDF-00C3A9A7E4C5" "$work/machine/registry"'
check "the screenshot exists" test -s "$out/window.png"

# The fitted window on a 1920 x 1080 screen without panels: 1425 x 950 at (247, 65). A blank or
# error surface is one or two colours; the page's loader or login view is many.
if [ -s "$out/window.png" ]; then
  convert "$out/window.png" -crop 1425x950+247+65 +repage "$out/window-area.png"
  colours=$(convert "$out/window-area.png" -format %k info:)
  echo "     window area colours: $colours"
  check "the window shows the page, not a blank surface" test "$colours" -ge 16
  outside=$(convert "$out/window.png" -crop 200x60+0+0 +repage -format %k info:)
  check "the window sits where the fitting put it" test "$outside" -eq 1
fi
# The moment the window appeared it already showed the page, wherever the slide had it.
reveal_y=$(grep -o "at the reveal: *Position: [0-9]*,[0-9]*" "$log.harness" | sed 's/.*,//')
check "the window was caught the moment it appeared" test -n "$reveal_y" -a -s "$out/window-reveal.png"
if [ -n "$reveal_y" ] && [ -s "$out/window-reveal.png" ]; then
  colours=$(convert "$out/window-reveal.png" -crop "1425x950+247+$reveal_y" +repage -format %k info:)
  echo "     window area colours at the reveal: $colours"
  check "the window shows the page from its first frame on screen" test "$colours" -ge 16
fi

# Without a display the window cannot appear: the program must end with a message instead of
# living on as an invisible process.
mkdir -p "$work/machine-nodisplay"
set +e
env -u DISPLAY -u WAYLAND_DISPLAY HOME="$work/home" VEXIL_MACHINE_ROOT="$work/machine-nodisplay" timeout 60 "$program" \
  >"$work/nodisplay.out" 2>&1
code=$?
set -e
check "without a display the program ends with exit code 1" test "$code" -eq 1
check "... and says why" grep -q "could not show its window: no display could be opened" "$work/nodisplay.out"

if [ "$failures" -ne 0 ]; then
  echo "e2e: $failures check(s) failed; the program's log:" >&2
  cat "$log" "$log.harness" >&2
  exit 1
fi
echo "e2e: all checks passed (screenshot: $out/window.png)"

# The login flow runs the program three times on a machine root of its own.
bash tests/e2e/login-flow.sh

# The main road: tweaks switched on and off with the real pointer, across a restart.
bash tests/e2e/tweak-flow.sh

# Every tab, opened with the real pointer in a run set up as scripts/run.sh sets one up.
bash tests/e2e/tabs-flow.sh

# The run command itself, twice: it builds only what it runs, and the account's state stays.
bash tests/e2e/run-flow.sh

# Self-update replaces a running copy of the program and restarts into the new version.
bash tests/e2e/update-flow.sh

# The notification agent polls the reference server and records its toasts, with no window.
bash tests/e2e/agent-flow.sh
