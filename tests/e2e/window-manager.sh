# Sourced by the session scripts of the end-to-end runs, inside Xvfb: starts openbox and
# returns once it is up, with its pid in $wm. The window manager is up once it names its check
# window on the root (the limit only ends a hung run).
openbox >/dev/null 2>&1 &
wm=$!
for _ in $(seq 1 1200); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break
  sleep 0.05
done
