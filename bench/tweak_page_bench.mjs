// Benchmark: the tweak page draws a category tab of 200 rows, in headless Chromium.
//
//   node bench/tweak_page_bench.mjs [iterations]      (after scripts/setup.sh; default 40, the
//                                                     first three of them warm-up)
//
// Three cases, timed inside the page in alternation so that they share the machine's state:
//   list   the page's own fill of the list from the reply's records (rows, headings, switch
//          and run-button listeners, anti-cheat wiring) and the layout it causes;
//   tab    the whole tab: renderTweakCategoryTab from its call until the list is laid out,
//          with the "getTweaks" reply (JSON text) coming through the bridge client;
//   floors the same 200 rows' DOM built bare, once as one escaped innerHTML text and once
//          with createElement/textContent and one click listener per control, then laid out;
//          and for the tab, the same whole-tab work done bare: the header and a placeholder
//          list written, the same request sent to the same fake host and its reply taken from
//          the channel as the page takes it (on a later task), parsed with JSON.parse, and the
//          rows built with createElement as above.
// The browser is the page tests' Chromium without their clock, which stands still until a test
// moves it: a timer would never fire, and performance.now would not move (or, let run, count
// whole milliseconds). Here the page runs on real time.
// Reports the median of each, the ratio of the list to the faster rows floor and of the tab
// to the tab floor, and the 100 ms budget.
import { openPage, startBrowser } from '../tests/page/support/harness.mjs';
import { RECORDS } from '../tests/page/support/fake-host.mjs';

// A smoke run (VEXIL_BENCH_SMOKE=1) only shows that the benchmark still runs: the three warm-up
// rounds and one measured.
const SMOKE = !!process.env.VEXIL_BENCH_SMOKE && process.env.VEXIL_BENCH_SMOKE !== '0';
const ITERATIONS = SMOKE ? 4 : Number(process.argv[2]) > 3 ? Number(process.argv[2]) : 40;
const ROWS = 200;
const BUDGET_MS = 100;

// 200 rows of the kinds a category tab shows most: switches (some on, some partial), run
// buttons, descriptions and previews, in groups of ten with heading icons.
function tweaks() {
  const groups = ['General', 'Performance', 'Privacy & Data', 'Telemetry', 'Gaming', 'Power', 'Services', 'Kernel',
    'Storage', 'USB', 'Logging', 'Devices', 'Memory', 'Scheduling', 'Features', 'Updates', 'Security', 'Advertising',
    'File Explorer', 'Convenience'];
  return Array.from({ length: ROWS }, (_, i) => {
    const toggle = i % 20 !== 19;
    const t = { id: 'basic.tweak' + i, name: 'Tweak number ' + i + ' <with> & "quotes"', isToggle: toggle, hasEnable: true, hasDisable: true };
    if (toggle) {
      t.state = i % 3 === 0;
      t.partial = i % 9 === 0;
    } else {
      t.partial = false;
    }
    t.group = groups[Math.floor(i / 10)];
    if (i % 5 === 0) t.description = 'What tweak ' + i + ' changes, in a sentence or two of ordinary length for a row.';
    if (i % 10 === 3) t.preview = ['Value A of ' + i, 'Value B of ' + i, 'Value C of ' + i];
    return t;
  });
}

// Runs inside the page: every case once per iteration, in turn.
async function measure({ iterations, reply }) {
  const t = window.__vexilTest;
  const main = document.getElementById('app-main');
  const records = JSON.parse(reply).tweaks;
  const esc = (v) => String(v).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
  const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  const now = () => performance.now();

  const freshList = () => {
    main.innerHTML = '<div class="card tweak-list" id="tweak-list"></div>';
    return main.firstChild;
  };

  const floorHtml = () => {
    const list = freshList();
    const start = now();
    let out = '';
    let group = null;
    for (const r of records) {
      if (r.group !== group) out += '<div class="tweak-group-header">' + t.groupIconHtml(r.group) + '<span>' + esc(r.group) + '</span></div>';
      group = r.group;
      const preview = Array.isArray(r.preview);
      out += '<div class="tweak-row' + (preview ? ' tweak-row--has-preview' : '') + '" data-id="' + esc(r.id) + '"><div class="tweak-info">' +
        '<div class="tweak-name">' + esc(r.name) + '</div>' +
        (r.description ? '<div class="tweak-description">' + esc(r.description) + '</div>' : '') +
        (preview ? '<details class="tweak-preview"><summary class="tweak-preview-summary">Preview the ' + r.preview.length +
          ' settings this applies</summary><ul class="tweak-preview-list">' + r.preview.map((p) => '<li>' + esc(p) + '</li>').join('') +
          '</ul></details>' : '') +
        '</div><div class="tweak-control">' +
        (r.isToggle ? '<button type="button" class="toggle' + (r.state ? ' toggle--on' : '') + (r.state && r.partial ? ' toggle--partial' : '') +
          '" role="switch" aria-checked="' + (r.state ? 'true' : 'false') + '"><span class="toggle-knob"></span></button>'
          : '<button type="button" class="btn btn-run">Run</button>') + '</div></div>';
    }
    list.innerHTML = out;
    void list.offsetHeight;
    return now() - start;
  };

  // The rows built with createElement into `list`, with one click listener per control.
  const buildRowsDom = (list, records) => {
    const el = (tag, cls, text) => {
      const n = document.createElement(tag);
      if (cls) n.className = cls;
      if (text !== undefined) n.textContent = text;
      return n;
    };
    const frag = document.createDocumentFragment();
    let group = null;
    const onClick = () => {};
    for (const r of records) {
      if (r.group !== group) {
        const h = el('div', 'tweak-group-header');
        h.innerHTML = t.groupIconHtml(r.group);
        h.appendChild(el('span', '', r.group));
        frag.appendChild(h);
      }
      group = r.group;
      const preview = Array.isArray(r.preview);
      const row = el('div', 'tweak-row' + (preview ? ' tweak-row--has-preview' : ''));
      row.dataset.id = r.id;
      const info = el('div', 'tweak-info');
      info.appendChild(el('div', 'tweak-name', r.name));
      if (r.description) info.appendChild(el('div', 'tweak-description', r.description));
      if (preview) {
        const d = el('details', 'tweak-preview');
        d.appendChild(el('summary', 'tweak-preview-summary', 'Preview the ' + r.preview.length + ' settings this applies'));
        const ul = el('ul', 'tweak-preview-list');
        r.preview.forEach((p) => ul.appendChild(el('li', '', p)));
        d.appendChild(ul);
        info.appendChild(d);
      }
      const control = el('div', 'tweak-control');
      const b = el('button', r.isToggle ? 'toggle' + (r.state ? ' toggle--on' : '') : 'btn btn-run', r.isToggle ? undefined : 'Run');
      b.type = 'button';
      if (r.isToggle) {
        b.setAttribute('role', 'switch');
        b.setAttribute('aria-checked', r.state ? 'true' : 'false');
        b.appendChild(el('span', 'toggle-knob'));
      }
      b.addEventListener('click', onClick);
      control.appendChild(b);
      row.append(info, control);
      frag.appendChild(row);
    }
    list.appendChild(frag);
  };

  const floorDom = () => {
    const list = freshList();
    const start = now();
    buildRowsDom(list, records);
    void list.offsetHeight;
    return now() - start;
  };

  // The request goes to the fake host as the page's own does, and its reply is taken from the
  // channel in place of the page's receiver for this one call.
  const host = window.__host;
  const floorTab = async () => {
    const start = now();
    main.innerHTML = '<div class="page-header"><h1 class="page-title">' + esc('Basic') + '</h1><p class="page-subtitle">' +
      esc('Core Windows optimizations.') + '</p></div><div class="card tweak-list" id="tweak-list">' +
      '<div class="tweak-loading">Loading tweaks\u2026</div></div>';
    const receiver = host.callback;
    const text = await new Promise((resolve) => {
      host.callback = resolve;
      window.external.sendMessage(JSON.stringify({ type: 'getTweaks', requestId: 'floor', payload: { category: 'Basic' } }));
    });
    host.callback = receiver;
    const parsed = JSON.parse(text).payload.payload.tweaks;
    const list = document.getElementById('tweak-list');
    list.textContent = '';
    buildRowsDom(list, parsed);
    void list.offsetHeight;
    return now() - start;
  };

  const pageList = () => {
    const list = freshList();
    // The page's records are its own copies, as after a reply's parse.
    const copy = JSON.parse(reply).tweaks;
    const start = now();
    t.fillTweakList(list, copy);
    void list.offsetHeight;
    return now() - start;
  };

  const pageTab = async () => {
    t.state.activeTab = 'basic';
    const start = now();
    await t.renderTweakCategoryTab('Basic', 'Basic', 'Core Windows optimizations.');
    void document.getElementById('tweak-list').offsetHeight;
    return now() - start;
  };

  const times = { list: [], tab: [], floorHtml: [], floorDom: [], floorTab: [] };
  for (let i = 0; i < iterations + 3; i++) {
    // The tab and its floor swap places each round, so that neither always runs first.
    const round = { floorHtml: floorHtml(), list: pageList(), floorDom: floorDom() };
    if (i % 2) {
      round.tab = await pageTab();
      round.floorTab = await floorTab();
    } else {
      round.floorTab = await floorTab();
      round.tab = await pageTab();
    }
    if (i < 3) continue; // warm-up
    for (const k of Object.keys(times)) times[k].push(round[k]);
  }
  const rows = document.querySelectorAll('#tweak-list .tweak-row').length;
  return { rows, medians: Object.fromEntries(Object.entries(times).map(([k, v]) => [k, median(v)])) };
}

const reply = JSON.stringify({ tweaks: tweaks() });
// Chromium as the page tests start it, without their clock.
const browser = await startBrowser({ clock: false });
try {
  const { page, errors } = await openPage(browser, {
    replies: { getSession: { payload: RECORDS.sessionAccount() }, getTweaks: { payload: reply } },
  });
  await page.waitForFunction(() => window.__vexilTest.state && window.__vexilTest.state.view === 'shell' &&
    !document.querySelector('.tv-handoff') && !document.getElementById('app').classList.contains('view-fading'));
  const { rows, medians } = await page.evaluate(measure, { iterations: ITERATIONS, reply });
  if (errors.length) throw new Error('page errors: ' + errors.join('; '));
  if (rows !== ROWS) throw new Error('drew ' + rows + ' rows, not ' + ROWS);
  const floor = Math.min(medians.floorHtml, medians.floorDom);
  const ms = (v) => v.toFixed(2) + ' ms';
  console.log(`tweak tab of ${ROWS} rows, median of ${ITERATIONS - 3} runs (headless Chromium)`);
  console.log(`  floor innerHTML      ${ms(medians.floorHtml)}`);
  console.log(`  floor createElement  ${ms(medians.floorDom)}`);
  console.log(`  page list fill       ${ms(medians.list)}`);
  console.log(`  floor whole tab      ${ms(medians.floorTab)}`);
  console.log(`  page whole tab       ${ms(medians.tab)}  (budget ${BUDGET_MS} ms: ${medians.tab <= BUDGET_MS ? 'within' : 'OVER'})`);
  console.log(`ratio list / rows floor = ${(medians.list / floor).toFixed(2)}`);
  console.log(`ratio tab / tab floor = ${(medians.tab / medians.floorTab).toFixed(2)}`);
} finally {
  await browser.close();
}
