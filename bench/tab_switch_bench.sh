#!/usr/bin/env bash
# A tab switch and a tweak's switch in the real window, clicked with the real pointer, against
# the time the page is designed to take plus the bare DOM work of the same change.
#
# The program runs under Xvfb against the reference API server (the end-to-end harness), logs
# in through the browser and opens the Basic tab. Each round then times, in the page:
#   switch  from the press of a real click on the other tweak tab's button until the new tab
#           is settled (its list filled, nothing finite animating) and two frames are painted;
#           the floor: the designed glide (TAB_LEAVE_MS + TAB_ENTER_MS from ui/js/core.js)
#           plus putting the settled tab's markup into the main area bare and painting it.
#   toggle  from the press of a real click on the first tweak's switch until the switch is
#           drawn in its new state (its transition over) and two frames are painted; the
#           floor: the switch's own transition time plus flipping its classes bare and
#           painting that.
# Case and floor alternate, the side going first changing each round. The longest gap between
# two animation frames while each is timed is kept too, for the floor's bare change as well: the
# goal is none over 50 ms during a switch.
#   bench/tab_switch_bench.sh [rounds]   (default 12; 1 with VEXIL_BENCH_SMOKE=1)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-12}
[ "${VEXIL_BENCH_SMOKE:-0}" = 1 ] && rounds=1
e2e_name=tab-switch
source tests/e2e/lib.sh

page_constant() {  # page_constant <name>: a number the page's core script declares
  local value
  value=$(sed -n "s/^const $1 = \([0-9]*\);.*/\1/p" ui/js/core.js | head -1)
  [ -n "$value" ] || { echo "tab_switch_bench: no $1 in ui/js/core.js" >&2; exit 1; }
  printf '%s' "$value"
}
designed_switch=$(($(page_constant TAB_LEAVE_MS) + $(page_constant TAB_ENTER_MS)))

read -r -d '' flow <<'JS' || true
(async () => {
  const ROUNDS = BENCH_ROUNDS;
  const DESIGNED_SWITCH_MS = BENCH_DESIGNED_SWITCH;
  const tabButton = (id) => document.querySelector('.app-sidebar .nav-item[data-tab="' + id + '"]');
  const main = () => document.getElementById('app-main');
  const listed = () => !!document.querySelector('#app-main #tweak-list') && !document.querySelector('#app-main .tweak-loading');
  const settledOn = (id) => tabButton(id).classList.contains('is-active') && listed() && still();
  // Frame times from now on, until stopped: the longest wait for a frame from `since` on (the
  // wait for the first frame after it counts too).
  const frames = () => {
    const times = [];
    let on = true;
    const tick = (t) => { times.push(t); if (on) requestAnimationFrame(tick); };
    requestAnimationFrame(tick);
    return {
      stop: (since) => {
        on = false;
        let gap = 0;
        let last = since;
        for (const t of times) if (t > since) { gap = Math.max(gap, t - last); last = t; }
        return gap;
      },
    };
  };
  // Checked every frame, not every 100 ms as the harness's `until` does, so the case's end is
  // seen as soon as the floor's (the limit only ends a hung run).
  const untilFrame = (test, ms = 60000) => new Promise((resolve) => {
    const limit = performance.now() + ms;
    const check = () => (test() || performance.now() > limit ? resolve(test()) : requestAnimationFrame(check));
    check();
  });
  // Painted twice after the condition holds: the time of the second frame.
  const paintedAt = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame((t) => resolve(t))));
  // A real click on an element, timed from its press.
  let pressedAt = null;
  document.addEventListener('pointerdown', (e) => { pressedAt = e.timeStamp; }, true);
  const realClick = async (element) => {
    pressedAt = null;
    clickAt(element);
    await until(() => pressedAt !== null);
    return pressedAt;
  };
  const report = (kind, side, ms, gap) => say('e2eTiming', { kind, side, ms: Math.round(ms * 10) / 10, gap: Math.round(gap * 10) / 10 });

  await browserLogin();
  await openTab('.nav-item[data-tab="basic"]', listed);
  const markup = {};
  let shown = 'basic';
  markup[shown] = main().innerHTML;

  const switchCase = async (timed = true) => {
    const to = shown === 'basic' ? 'privacy' : 'basic';
    await until(still);
    const watch = frames();
    const start = await realClick(tabButton(to));
    await untilFrame(() => settledOn(to));
    const end = await paintedAt();
    if (timed) report('switch', 'case', end - start, watch.stop(start));
    shown = to;
    markup[shown] = main().innerHTML;
  };
  // The other tab's settled markup in place of this one's, painted; then this one's back.
  const switchFloor = async () => {
    const to = shown === 'basic' ? 'privacy' : 'basic';
    if (markup[to] === undefined) return false;
    // The live nodes step aside and come back as they were, their handlers with them.
    const live = document.createDocumentFragment();
    await painted();
    const watch = frames();
    const start = performance.now();
    while (main().firstChild) live.appendChild(main().firstChild);
    main().innerHTML = markup[to];
    void main().offsetWidth;
    const end = await paintedAt();
    report('switch', 'floor', end - start + DESIGNED_SWITCH_MS, watch.stop(start));
    main().replaceChildren(live);
    await painted();
    return true;
  };
  const firstSwitch = () => document.querySelector('#app-main #tweak-list .toggle:not(:disabled)');
  // Drawn in its state, its transitions over (the host may still be applying the tweak).
  const switchDrawn = (button, on) => button.classList.contains('toggle--on') === on &&
    button.getAnimations({ subtree: true }).every((a) => a.playState !== 'running');
  const toggleCase = async () => {
    const button = firstSwitch();
    const on = !button.classList.contains('toggle--on');
    const watch = frames();
    const start = await realClick(button);
    await untilFrame(() => switchDrawn(button, on));
    const end = await paintedAt();
    report('toggle', 'case', end - start, watch.stop(start));
    await until(() => !button.disabled, 60000);
  };
  const toggleFloor = async () => {
    const button = firstSwitch();
    const knob = button.querySelector('.toggle-knob');
    const longest = (el) => Math.max(...getComputedStyle(el).transitionDuration.split(',').map((d) => parseFloat(d) * (d.trim().endsWith('ms') ? 1 : 1000)));
    const designed = Math.max(longest(button), knob ? longest(knob) : 0);
    const on = button.classList.contains('toggle--on');
    await painted();
    const watch = frames();
    const start = performance.now();
    button.classList.toggle('toggle--on', !on);
    button.setAttribute('aria-checked', String(!on));
    void button.offsetWidth;
    const end = await paintedAt();
    report('toggle', 'floor', end - start + designed, watch.stop(start));
    button.classList.toggle('toggle--on', on);
    button.setAttribute('aria-checked', String(on));
    await until(() => switchDrawn(button, on));
    await painted();
  };

  // A first switch there and back, so that both tabs' markup is known and their code is warm.
  await switchCase(false);
  await switchCase(false);
  for (let r = 0; r < ROUNDS; r++) {
    if (r % 2 === 0) { await switchCase(); await switchFloor(); } else { await switchFloor(); await switchCase(); }
    if (r % 2 === 0) { await toggleCase(); await toggleFloor(); } else { await toggleFloor(); await toggleCase(); }
  }
  say('e2eTimingDone', {});
  exitProgram();
})().catch((e) => say('e2eTimingFailed', { error: String(e && e.stack || e) }));
JS
flow=${flow/BENCH_ROUNDS/$rounds}
flow=${flow/BENCH_DESIGNED_SWITCH/$designed_switch}

e2e_run bench "$flow"
log="$out/$e2e_name-bench.log"
if ! grep -q '"type":"e2eTimingDone"' "$log"; then
  echo "tab_switch_bench: the flow did not finish (see $log)" >&2
  grep -m1 'e2eTimingFailed' "$log" >&2 || true
  exit 1
fi

# "<kind> <side> <ms> <gap>" a line, from the page's reports.
sed -n 's/.*"type":"e2eTiming","payload":{"kind":"\([a-z]*\)","side":"\([a-z]*\)","ms":\([0-9.]*\),"gap":\([0-9.]*\)}.*/\1 \2 \3 \4/p' \
  "$log" >"$out/$e2e_name-timings.txt"
awk -v rounds="$rounds" -v designed="$designed_switch" '
  function median(list, n,    i, j, t) {
    for (i = 2; i <= n; i++) for (j = i; j > 1 && list[j - 1] > list[j]; j--) { t = list[j]; list[j] = list[j - 1]; list[j - 1] = t }
    return n % 2 ? list[(n + 1) / 2] : (list[n / 2] + list[n / 2 + 1]) / 2
  }
  { key = $1 " " $2; n[key]++; v[key, n[key]] = $3; g[key, n[key]] = $4; if ($4 > gap[key]) gap[key] = $4 }
  END {
    split("switch toggle", kinds, " ")
    for (k = 1; k <= 2; k++) {
      kind = kinds[k]
      nc = n[kind " case"]; nf = n[kind " floor"]
      if (!nc || !nf) { printf "%s: no timings\n", kind; bad = 1; continue }
      for (i = 1; i <= nc; i++) c[i] = v[kind " case", i]
      for (i = 1; i <= nf; i++) f[i] = v[kind " floor", i]
      for (i = 1; i <= nc; i++) gc[i] = g[kind " case", i]
      for (i = 1; i <= nf; i++) gf[i] = g[kind " floor", i]
      mc = median(c, nc); mf = median(f, nf)
      printf "%s: case median %.1f ms (%d), floor median %.1f ms (%d), ratio %.2f\n", kind, mc, nc, mf, nf, mc / mf
      printf "%s: longest frame gap, median of the rounds (longest of all): case %.1f ms (%.1f), floor %.1f ms (%.1f)\n", \
        kind, median(gc, nc), gap[kind " case"], median(gf, nf), gap[kind " floor"]
    }
    printf "designed tab glide: %d ms; rounds: %d\n", designed, rounds
    exit bad
  }' "$out/$e2e_name-timings.txt"
