// The navigation guard: no link and no window-opening call ever navigates the web view; only
// https targets reach the host, as "openExternal". The document's policy: the page runs under
// it, and nothing planted in the page runs, loads or reaches out.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { RECORDS, sentRequests } from './support/fake-host.mjs';
import { openPage, PAGE_URL, settle, startBrowser, until, waitForView } from './support/harness.mjs';

let browser;
let page;
let stray;
let pageCount;
before(async () => {
  browser = await startBrowser();
  ({ page, stray } = await openPage(browser));
  pageCount = page.context().pages().length;
  await waitForView(page, 'login');
});
after(async () => { await browser?.close(); });

async function openedUrls() {
  return (await sentRequests(page, 'openExternal')).map((r) => r.payload.url);
}

// Each link is clicked with the left and with the middle button.
const LINKS = [
  { attrs: { href: 'https://tarvo.example/guide' }, opens: 'https://tarvo.example/guide' },
  { attrs: { href: 'HTTPS://Tarvo.example/Caps' }, opens: 'HTTPS://Tarvo.example/Caps' },
  { attrs: { href: '/relative', 'data-external': 'https://tarvo.example/from-data' }, opens: 'https://tarvo.example/from-data' },
  { attrs: { href: 'http://tarvo.example/plain' }, opens: null },
  { attrs: { href: 'relative/page.html' }, opens: null },
  { attrs: { href: 'javascript:window.hit=1' }, opens: null },
  { attrs: { href: 'file:///etc/passwd' }, opens: null },
  { attrs: {}, opens: null },
];

test('link activations never navigate; only https targets are handed to the host', async () => {
  for (const [index, link] of LINKS.entries()) {
    for (const button of ['left', 'middle']) {
      const before = (await openedUrls()).length;
      await page.evaluate(([attrs, i]) => {
        document.getElementById('probe-link')?.remove();
        const a = document.createElement('a');
        a.id = 'probe-link';
        for (const [k, v] of Object.entries(attrs)) a.setAttribute(k, v);
        // The click lands on a child, so the guard must find the enclosing link.
        a.innerHTML = '<span id="probe-text">link ' + i + '</span>';
        a.style.cssText = 'position:fixed;left:300px;top:300px;z-index:9999;font-size:20px';
        window.ownHandlerRan = false;
        a.addEventListener('click', () => { window.ownHandlerRan = true; });
        document.body.appendChild(a);
      }, [link.attrs, index]);
      await page.click('#probe-text', { button });
      await settle(page);
      const urls = (await openedUrls()).slice(before);
      assert.deepEqual(urls, link.opens ? [link.opens] : [], `${button} click on ${JSON.stringify(link.attrs)}`);
      assert.equal(await page.evaluate(() => window.ownHandlerRan), false, 'the guard runs first and stops the event');
    }
  }
  assert.equal(page.url(), PAGE_URL);
  assert.equal(await page.evaluate(() => window.hit), undefined);
  assert.deepEqual(stray, []);
  assert.equal(page.context().pages().length, pageCount);
});

test('window.open hands https addresses to the host and never opens a window', async () => {
  const before = (await openedUrls()).length;
  const results = await page.evaluate(() => [
    window.open('https://tarvo.example/a'),
    window.open('http://tarvo.example/b'),
    window.open('about:blank'),
    window.open(),
  ]);
  await settle(page);
  assert.deepEqual(results, [undefined, undefined, undefined, undefined]);
  assert.deepEqual((await openedUrls()).slice(before), ['https://tarvo.example/a']);
  assert.equal(page.context().pages().length, pageCount);
});

// Records every refusal of the document's policy from before the page's script runs.
function recordViolations() {
  window.__violations = [];
  document.addEventListener('securitypolicyviolation', (e) => {
    window.__violations.push(e.effectiveDirective + ' ' + (e.blockedURI || '-'));
  });
}

test('the document\'s policy lets the page run and refuses everything planted in it', async () => {
  const { page, stray } = await openPage(browser, {
    replies: {
      bootstrapAnonymous: { payload: RECORDS.ok() },
      getSession: [{ payload: RECORDS.sessionLoggedOut() }, { payload: RECORDS.sessionAnonymous() }],
    },
    beforeLoad: recordViolations,
  });
  // The page itself trips nothing: the login view (its staggered entrance comes from the
  // style sheet), the shell and every tab.
  await waitForView(page, 'login');
  assert.deepEqual(await page.$$eval('.login-rise', (els) => els.map((el) => getComputedStyle(el).animationDelay)),
    ['0.12s', '0.18s', '0.24s', '0.3s']);
  await page.click('#login-anonymous');
  await waitForView(page, 'shell');
  // A click while the previous switch still glides is dropped: click until it is taken.
  for (const tab of await page.$$eval('.nav-item[data-tab]', (els) => els.map((el) => el.dataset.tab))) {
    await until(page, (t) => {
      if (window.__vexilTest.state.activeTab !== t) document.querySelector('.nav-item[data-tab="' + t + '"]').click();
      return window.__vexilTest.state.activeTab === t;
    }, tab, { polling: 50 });
  }
  await until(page, () => !document.querySelector('#app-main.tab-leaving, #app-main.tab-entering'));
  assert.deepEqual(await page.evaluate(() => window.__violations), []);

  // Markup and script that slipped into the page: none of it runs, loads or reaches out.
  // The harness refuses it, after noting it.
  const picture = page.waitForEvent('requestfailed', (r) => r.url() === 'https://remote.vexil.test/picture.png');
  const planted = await page.evaluate(async () => {
    const add = (html) => { const box = document.createElement('div'); box.innerHTML = html; document.body.appendChild(box); return box; };
    window.__ran = [];
    const inline = document.createElement('script');
    inline.textContent = 'window.__ran.push("inline script")';
    document.body.appendChild(inline);
    add('<img src="data:," onerror="window.__ran.push(\'handler\')">');
    const styled = add('<p style="color: rgb(1, 2, 3)">x</p><style>p { color: rgb(4, 5, 6) }</style>').firstChild;
    const remote = document.createElement('script');
    remote.src = 'https://remote.vexil.test/planted.js';
    document.body.appendChild(remote);
    // Later, from the page's own event loop: the test's own evaluation is above the policy.
    const evaluated = await new Promise((resolve) => {
      const turn = new MessageChannel();
      turn.port1.onmessage = () => {
        try { eval('1'); resolve('ran'); } catch (e) { resolve(e.name); }
      };
      turn.port2.postMessage(null);
    });
    let fetched = 'loaded';
    try { await fetch('https://remote.vexil.test/fetch'); } catch (e) { fetched = 'failed'; }
    try { new WebSocket('wss://remote.vexil.test/socket'); } catch (e) { /* refused at once or on connect */ }
    navigator.sendBeacon('https://remote.vexil.test/beacon', 'x');
    const local = (text, type) => URL.createObjectURL(new Blob([text], { type }));
    add('<img src="' + local('x', 'image/png') + '"><iframe src="https://remote.vexil.test/frame"></iframe>' +
      '<object data="https://remote.vexil.test/object"></object>');
    try { new Worker(local('postMessage(1)', 'text/javascript')); } catch (e) { /* refused */ }
    new FontFace('Planted', 'url(https://remote.vexil.test/font.woff2)').load().catch(() => {});
    // Pictures from https addresses are what the home feed shows: those are asked for.
    add('<img src="https://remote.vexil.test/picture.png">');
    return { ran: window.__ran, color: getComputedStyle(styled).color, evaluated, fetched };
  });
  const { color, ...outcome } = planted;
  assert.deepEqual(outcome, { ran: [], evaluated: 'EvalError', fetched: 'failed' });
  assert.ok(!['rgb(1, 2, 3)', 'rgb(4, 5, 6)'].includes(color), 'a planted style applied: ' + color);
  // Each kind of source is refused by its own directive (the reports come in as events).
  const directives = ['script-src-elem', 'script-src-attr', 'style-src-attr', 'style-src-elem', 'script-src',
    'connect-src', 'img-src', 'frame-src', 'object-src', 'worker-src', 'font-src'];
  await page.waitForFunction((wanted) => wanted.every((d) => window.__violations.some((v) => v.startsWith(d + ' '))),
    directives).catch(() => {});
  const refused = (await page.evaluate(() => window.__violations)).map((v) => v.split(' ')[0]);
  for (const directive of directives) assert.ok(refused.includes(directive), directive + ' refused nothing: ' + refused.join(', '));
  // Nothing but the document and the https picture was ever asked of the network.
  await picture;
  assert.deepEqual(stray, ['https://remote.vexil.test/picture.png']);
  assert.ok(!(await page.evaluate(() => window.__ran.length)), 'a planted script ran late');
  await page.close();
});
