#!/usr/bin/env bash
# The real program in a real window under Xvfb, on a machine root of its own.
#
# It waits for the page to reveal the window, keeps a screenshot in
# $VEXIL_TEST_OUTPUT/e2e/ (default test-output/e2e/), checks that the window shows the page
# (not a blank or error surface), probes the page channel and the navigation lock from inside
# the page, and ends the program through the page's "exit" message.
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
for tool in xvfb-run import convert; do
  command -v "$tool" >/dev/null || { echo "e2e: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/machine" "$work/bin"
log="$out/program.log"
# The desktop opener is a stand-in that records what it was asked to open: the test never
# starts a real browser.
printf '#!/bin/sh\nprintf "%%s\\n" "$#:$1" >>"%s"\n' "$work/opened.txt" >"$work/bin/xdg-open"
chmod +x "$work/bin/xdg-open"

# Runs inside the page once the window is revealed. Every finding is sent as a message of a
# type the host does not know, so the trace shows it and the host only answers "unknown".
read -r -d '' probe <<'JS' || true
(() => {
  const say = (type, payload) => window.external.sendMessage(JSON.stringify({ type, payload }));
  // A round trip through the host: the reply must come back to the page as a string.
  window.external.receiveMessage((text) => {
    let m;
    try { m = JSON.parse(text); } catch { return; }
    if (m.type === 'response' && m.payload && m.payload.requestId === 'e2e-state') {
      say('e2eRoundTrip', { isString: typeof text === 'string', reply: m.payload.payload });
    }
  });
  window.external.sendMessage(JSON.stringify({ type: 'getWindowState', requestId: 'e2e-state' }));
  say('e2ePage', {
    title: document.title,
    bodyText: (document.body && document.body.innerText || '').length,
    styled: getComputedStyle(document.body).fontFamily,
    scripts: document.scripts.length,
  });
  // A frame of the page's own cannot reach the host, directly or through the handler.
  const frame = document.createElement('iframe');
  frame.srcdoc = '<script>try { window.webkit.messageHandlers.vexilHost.postMessage("{\\"type\\":\\"e2eFromFrame\\"}"); } catch (e) {}' +
    'try { window.external.sendMessage("{\\"type\\":\\"e2eFromFrame\\"}"); } catch (e) {}<\/script>';
  document.body.appendChild(frame);
  // The web view never leaves the document.
  const before = location.href;
  try { location.href = 'https://example.com/'; } catch (e) {}
  const opened = window.open('https://example.com/');
  setTimeout(() => {
    say('e2eNavigation', { stayed: location.href === before, href: location.href, opened: !!opened });
  }, 1500);
  setTimeout(() => window.external.sendMessage(JSON.stringify({ type: 'exit', requestId: 'e2e-exit' })), 5000);
})();
JS

cat >"$work/session.sh" <<'EOF'
#!/usr/bin/env bash
# Inside Xvfb: start the program, wait for the reveal, keep a screenshot, wait for the exit.
set -uo pipefail
program=$1 log=$2 shot=$3
"$program" 2>"$log" &
pid=$!
for _ in $(seq 1 300); do
  grep -q "vexil-test: revealed by" "$log" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
sleep 1.5  # the slide takes half a second; let the page settle
import -window root "$shot" || echo "e2e: screenshot failed" >>"$log"
sleep 2
import -window root "${shot%.png}-later.png" || true
for _ in $(seq 1 200); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$pid" 2>/dev/null; then
  echo "e2e: the program did not exit" >>"$log"
  kill "$pid"
fi
wait "$pid"
echo "exit code $?" >>"$log"
EOF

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
has() { grep -qF -- "$1" "$log"; }
lacks() { ! grep -qF -- "$1" "$log"; }

check "the window was created" has "vexil-test: window created"
check "the page asked for the reveal (it booted and painted)" has "vexil-test: revealed by page"
check "the page's boot reached the host" has '"type":"getSession"'
check "a host reply came back to the page as a string" has '"type":"e2eRoundTrip","payload":{"isString":true,"reply":{"maximized":false}}'
check "the page kept its document on a navigation and window.open" has '"type":"e2eNavigation","payload":{"stayed":true'
check "window.open opened nothing" has '"opened":false}'
check "the page's https link went to the desktop opener, as one argument" \
  test "$(cat "$work/opened.txt" 2>/dev/null)" = "1:https://example.com/"
check "a frame's messages never reached the host" lacks "e2eFromFrame"
check "the page's exit message closed the window" has "vexil-test: exit requested by the page"
check "the program ended normally" has "exit code 0"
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

if [ "$failures" -ne 0 ]; then
  echo "e2e: $failures check(s) failed; the program's log:" >&2
  cat "$log" >&2
  exit 1
fi
echo "e2e: all checks passed (screenshot: $out/window.png)"
