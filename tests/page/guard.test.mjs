// The navigation guard: no link and no window-opening call ever navigates the web view; only
// https targets reach the host, as "openExternal".
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { sentRequests } from './support/fake-host.mjs';
import { PAGE_URL, openPage, startBrowser, waitForView } from './support/harness.mjs';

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
      await page.waitForTimeout(30);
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
  await page.waitForTimeout(30);
  assert.deepEqual(results, [undefined, undefined, undefined, undefined]);
  assert.deepEqual((await openedUrls()).slice(before), ['https://tarvo.example/a']);
  assert.equal(page.context().pages().length, pageCount);
});
