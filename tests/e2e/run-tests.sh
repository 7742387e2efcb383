#!/usr/bin/env bash
# The real program in a real window under Xvfb, on a machine root of its own.
#
# Under a real window manager (openbox), it checks that the window stays off-screen until the
# page reveals it, keeps screenshots in $VEXIL_TEST_OUTPUT/e2e/ (default test-output/e2e/),
# checks that the window shows the page (not a blank or error surface), probes the page
# channel and the navigation lock from inside the page, drives maximise, restore, the minimum
# size, the refit, an edge resize and a title-bar drag with the real pointer, and minimise,
# and ends the program through the page's "exit" message.
#
# The page script comes in through the program's test-only hook VEXIL_TEST_PAGE_SCRIPT, which
# only works together with VEXIL_MACHINE_ROOT and makes the program trace its steps on stderr.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
build_dir=${VEXIL_BUILD_DIR:-build}
program="$root/$build_dir/tarvo-vexil"
out="${VEXIL_TEST_OUTPUT:-$root/test-output}/e2e"
mkdir -p "$out"
[ -x "$program" ] || { echo "e2e: $program is not built" >&2; exit 1; }
for tool in xvfb-run openbox xdotool xprop import convert; do
  command -v "$tool" >/dev/null || { echo "e2e: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/machine" "$work/bin"
log="$out/program.log"
rm -f "$log" "$log.harness"
# The desktop opener is a stand-in that records what it was asked to open: the test never
# starts a real browser.
printf '#!/bin/sh\nprintf "%%s\\n" "$#:$1" >>"%s"\n' "$work/opened.txt" >"$work/bin/xdg-open"
chmod +x "$work/bin/xdg-open"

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
  const until = async (test, ms) => { for (let t = 0; t < ms && !test(); t += 100) await sleep(100); };

  (async () => {
    say('e2ePage', { title: document.title, styled: getComputedStyle(document.body).fontFamily });
    // Texts with quotes, line breaks, separators and a closing script tag survive both ways:
    // the host echoes the type in its unknown-type reply.
    const awkward = 'e2e "quoted" \\ back\nline \u2028 sep </script> ünï';
    const echo = await call(awkward);
    say('e2eEcho', { exact: echo.error === 'Unknown message type: ' + awkward });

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

    // Wait for the harness to keep its screenshots, then drive the window.
    await sleep(2500);
    const fitted = size();
    say('e2eFitted', fitted);
    const first = await call('getWindowState');
    await call('windowAction', { action: 'max' });
    await until(() => stateEvents.includes(true), 3000);
    const max = await call('getWindowState');
    const maxSize = size();
    await call('resizeWindow', { view: 'shell' });  // a maximised window keeps its size
    await sleep(500);
    const keptSize = size();
    await call('windowAction', { action: 'max' });
    await until(() => stateEvents.lastIndexOf(false) > stateEvents.indexOf(true), 3000);
    const restored = await call('getWindowState');
    say('e2eMaximise', {
      before: first.maximized, maximized: max.maximized, restored: restored.maximized,
      grew: maxSize.width > fitted.width, kept: keptSize.width === maxSize.width,
      sawTrue: stateEvents.includes(true), sawFalseAfter: stateEvents.lastIndexOf(false) > stateEvents.indexOf(true),
    });

    // The harness shrinks the window below its minimum, then "resizeWindow" refits it.
    await sleep(500);
    say('e2eShrinkMe', size());
    await until(() => size().width !== fitted.width, 5000);
    await sleep(500);
    const shrunk = size();
    await call('resizeWindow', { view: 'login' });
    await until(() => size().width === fitted.width, 3000);
    say('e2eRefit', { shrunk, refit: size(), fitted });

    // The harness grabs the bottom-right grip and then the title bar with the real pointer.
    await sleep(300);
    say('e2ePointerMe', size());
    await until(() => size().width > fitted.width + 50, 8000);
    await sleep(300);
    say('e2eResized', { grew: size().width > fitted.width + 50 && size().height > fitted.height + 25 });
    await sleep(6000);  // the harness drags the window by its title bar meanwhile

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

cat >"$work/session.sh" <<'EOF'
#!/usr/bin/env bash
# Inside Xvfb, with a window manager: start the program, wait for the reveal, keep the
# screenshots, shrink the window when the page asks, wait for the exit.
set -uo pipefail
program=$1 log=$2 shot=$3
# The program holds its own log open; the harness writes beside it.
note() { echo "e2e: $*" >>"$log.harness"; }
openbox >/dev/null 2>&1 &
wm=$!
sleep 1
"$program" 2>"$log" &
pid=$!
# Until the reveal, wherever the window can be seen it must be off-screen. The position is
# read before the log is, and the program logs the reveal before it moves the window.
for _ in $(seq 1 600); do
  seen=$(xdotool search --onlyvisible --pid "$pid" --name "Tarvo Vexil" getwindowgeometry 2>/dev/null | grep Position)
  grep -q "vexil-test: revealed by" "$log" && break
  [ -n "$seen" ] && note "before the reveal: $seen"
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.05
done
sleep 1.5  # the slide takes half a second; let the page settle
import -window root "$shot" || note "screenshot failed"
xid=$(xdotool search --onlyvisible --pid "$pid" --name "Tarvo Vexil" 2>/dev/null | head -1)
note "window $xid"
note "taskbar state after the reveal: $(xprop -id "$xid" _NET_WM_STATE 2>&1)"
sleep 1.5
import -window root "${shot%.png}-later.png" || true
for _ in $(seq 1 200); do
  grep -q '"type":"e2eShrinkMe"' "$log" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
xdotool windowsize "$xid" 300 200 2>>"$log.harness" || note "could not resize the window"
for _ in $(seq 1 200); do
  grep -q '"type":"e2ePointerMe"' "$log" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
geometry() {  # x y width height of the window
  xdotool getwindowgeometry --shell "$xid" | awk -F= '/^(X|Y|WIDTH|HEIGHT)=/ { printf "%s ", $2 }'
}
read -r x y w h < <(geometry)
# The page's grips and title bar hand the pointer to the window manager while the button is
# still down; the pointer then moves on with it held.
xdotool mousemove $((x + w - 2)) $((y + h - 2)) mousedown 1 sleep 0.6 mousemove_relative -- 100 50 sleep 0.6 mouseup 1
sleep 1.5
read -r x y w h < <(geometry)
note "after the edge resize: $x $y $w $h"
xdotool mousemove $((x + 300)) $((y + 12)) mousedown 1 sleep 0.6 mousemove_relative -- 100 50 sleep 0.6 mouseup 1
sleep 1
read -r x2 y2 w2 h2 < <(geometry)
note "after the title bar drag: $x2 $y2 $w2 $h2"
if [ $((x2 - x)) -ge 50 ] && [ $((y2 - y)) -ge 25 ] && [ "$w2" -eq "$w" ]; then note "the drag moved the window"; fi
for _ in $(seq 1 200); do
  grep -q '"type":"e2eMinimised"' "$log" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
sleep 0.7
note "after minimise: $(xprop -id "$xid" _NET_WM_STATE WM_STATE 2>&1 | tr '\n' ' ')"
for _ in $(seq 1 300); do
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
  PATH="$work/bin:$PATH" VEXIL_MACHINE_ROOT="$work/machine" VEXIL_TEST_PAGE_SCRIPT="$probe" \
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
has() { cat "$log" "$log.harness" 2>/dev/null | grep -qF -- "$1"; }
lacks() { ! has "$1"; }

check "the window was created" has "vexil-test: window created"
check "the page asked for the reveal (it booted and painted)" has "vexil-test: revealed by page"
check "the page's boot reached the host" has '"type":"getSession"'
check "host texts reach the page as strings" lacks "e2eNotAString"
check "awkward texts cross the channel exactly, both ways" has '"type":"e2eEcho","payload":{"exact":true}'
check "the page kept its document on a navigation and window.open" has '"type":"e2eNavigation","payload":{"stayed":true'
check "window.open opened nothing" has '"opened":false}'
check "the page's https link went to the desktop opener, as one argument" \
  test "$(cat "$work/opened.txt" 2>/dev/null)" = "1:https://example.com/"
check "a frame's messages never reached the host" lacks "e2eFromFrame"
check "the window was found" has "e2e: window "
check "before the reveal the window was only ever off-screen" \
  eval '! grep "before the reveal" "$log.harness" | grep -qv "Position: -32000,-32000"'
check "the revealed window has a task bar entry" lacks "_NET_WM_STATE_SKIP_TASKBAR"
check "the window opens at its fitted size" has '"type":"e2eFitted","payload":{"width":1425,"height":950}'
check "maximise and restore are reported, and a maximised window keeps its size" \
  has '"payload":{"before":false,"maximized":true,"restored":false,"grew":true,"kept":true,"sawTrue":true,"sawFalseAfter":true}'
check "the minimum size holds, and resizeWindow gives back the fitted size" \
  has '"type":"e2eRefit","payload":{"shrunk":{"width":800,"height":600},"refit":{"width":1425,"height":950}'
check "the bottom-right grip resizes the window" has '"type":"e2eResized","payload":{"grew":true}'
check "the title bar drags the window" has "e2e: the drag moved the window"
check "the minimise button's message minimises the window" eval 'grep "after minimise" "$log.harness" | grep -q "_NET_WM_STATE_HIDDEN.*Iconic\|Iconic.*_NET_WM_STATE_HIDDEN"'
check "... and pushes no state change" has '"type":"e2eAfterMinimise","payload":{"pushed":0}'
check "the page's exit message closed the window" has "vexil-test: exit requested by the page"
check "the program ended normally" has "e2e: exit code 0"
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
