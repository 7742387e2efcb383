// The login screen's browser-login dialog against the host's golden replies: start, poll,
// nudge, complete, every failure text, and closing the dialog as a real cancel.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { RECORDS, accountGolden, pushEvent, sentRequests } from './support/fake-host.mjs';
import { openPage, screenshotDir, startBrowser, waitForView } from './support/harness.mjs';

let browser;
before(async () => { browser = await startBrowser(); });
after(async () => { await browser?.close(); });

// A start reply in the host's form with a poll interval long enough that only nudges poll.
const SLOW_START = '{"success":true,"sessionId":"bs-slow","userCode":"SLOW-CODE",' +
  '"verificationUrl":"https://web.example/device-login?code=SLOW-CODE","expiresAt":"2026-07-20T18:40:00+02:00",' +
  '"pollIntervalSeconds":600}';

async function loginPage(replies = {}) {
  const opened = await openPage(browser, {
    replies: { getSession: [accountGolden('session_logged_out'), accountGolden('session_account')], ...replies },
  });
  await waitForView(opened.page, 'login');
  return opened;
}

async function openDialog(page) {
  await page.click('#login-browser');
  await page.waitForSelector('#browser-auth-modal');
}

const text = (page, selector) => page.$eval(selector, (e) => e.textContent);
const hidden = (page, selector) => page.$eval(selector, (e) => e.hidden);
const count = async (page, type) => (await sentRequests(page, type)).length;

describe('browser login dialog', () => {
  test('one dialog however often the button is clicked; the code, the link and the browser opened at once', async () => {
    const { page, errors } = await loginPage({ startBrowserAuth: accountGolden('start_ok'), pollBrowserAuth: { silent: true } });
    await page.click('#login-browser');
    await page.evaluate(() => document.getElementById('login-browser').click());  // under the dialog now
    await page.waitForFunction(() => !document.getElementById('browser-auth-body').hidden);
    assert.equal(await page.$$eval('#browser-auth-modal', (e) => e.length), 1);
    assert.equal(await count(page, 'startBrowserAuth'), 1);
    assert.equal(await text(page, '#browser-auth-lead'), 'Approve the login in your browser to finish.');
    assert.equal(await text(page, '#browser-auth-code'), 'KQ7M-4TZD');
    assert.equal(await text(page, '#browser-auth-link'), 'tarvovexil.invalid/device-login');
    assert.equal(await text(page, '#browser-auth-status'), 'Waiting for you to approve in the browser\u2026');
    assert.equal(await page.$eval('#browser-auth-modal .modal', (e) => e.getAttribute('aria-labelledby')), 'browser-auth-title');
    const opened = (await sentRequests(page, 'openExternal')).map((r) => r.payload.url);
    assert.deepEqual(opened, ['https://web.example/device-login?code=KQ7M-4TZD']);

    await page.click('#browser-auth-disclose summary');
    await page.click('#browser-auth-open');
    await page.click('#browser-auth-link');
    assert.equal(await count(page, 'openExternal'), 3);
    await page.screenshot({ path: join(screenshotDir(), 'login-browser-dialog.png') });
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('pending then approved completes the login and shows the shell with the account', async () => {
    const { page } = await loginPage({
      startBrowserAuth: accountGolden('start_ok'),
      pollBrowserAuth: [accountGolden('poll_pending'), accountGolden('poll_approved')],
      completeBrowserAuth: accountGolden('complete_ok'),
    });
    await openDialog(page);
    await waitForView(page, 'shell');
    assert.deepEqual((await sentRequests(page, 'completeBrowserAuth')).map((r) => r.payload),
      [{ sessionId: 'bs-golden', token: 'bt-golden' }]);
    assert.equal(await count(page, 'pollBrowserAuth'), 2);
    assert.equal(await page.$('#browser-auth-modal'), null);
    await page.close();
  });

  // Every way the login can end in the result line, one after the other in one page: each
  // opening of the dialog takes the next start reply, each poll the next poll reply.
  const FAILURES = [
    { name: 'a start the server refused', kind: 'err', text: 'Couldn\'t start browser login. Check your internet connection and try again.' },
    { name: 'a start call that failed', kind: 'err', text: 'Couldn\u2019t start login. Check your connection and try again.' },
    { name: 'a denial', kind: 'denied', text: 'You denied the login. Close this and try again.' },
    { name: 'an expired code', kind: 'err', text: 'Login code expired. Close this and try again.' },
    { name: 'a failed poll call', kind: 'err', text: 'Login code expired. Close this and try again.' },
    { name: 'a refused completion', kind: 'err', text: 'This login link has expired. Please try again.' },
    { name: 'a completion call that failed', kind: 'err', text: 'The catalog key is not a valid Base-64 string.' },
    { name: 'a hostile reason, which stays text', kind: 'err', text: '<img src=x onerror=alert(1)>' },
  ];
  test('the result line of every failure, until Cancel', async () => {
    const ok = accountGolden('start_ok');
    const { page } = await loginPage({
      startBrowserAuth: [accountGolden('start_failed'), { error: 'boom' }, ok, ok, ok, ok, ok,
        { payload: '{"success":false,"reason":"<img src=x onerror=alert(1)>"}' }],
      pollBrowserAuth: [accountGolden('poll_denied'), accountGolden('poll_expired'), { error: 'lost' },
        accountGolden('poll_approved'), accountGolden('poll_approved')],
      completeBrowserAuth: [accountGolden('complete_failed'), { error: 'The catalog key is not a valid Base-64 string.' }],
    });
    for (const c of FAILURES) {
      await openDialog(page);
      await page.waitForFunction(() => !document.getElementById('browser-auth-result').hidden);
      assert.equal(await text(page, '#browser-auth-result'), c.text, c.name);
      assert.equal(await page.$eval('#browser-auth-result', (e) => e.className), 'browser-auth-result browser-auth-result--' + c.kind, c.name);
      assert.equal(await hidden(page, '#browser-auth-body'), true, c.name);
      assert.equal(await page.$('#browser-auth-result img'), null, c.name);
      if (c.kind === 'denied') await page.screenshot({ path: join(screenshotDir(), 'login-browser-denied.png') });
      await page.click('#browser-auth-cancel');
      assert.equal(await page.$('#browser-auth-modal'), null, c.name);
    }
    assert.equal(await page.evaluate(() => window.__vexilTest.state.view), 'login');
    assert.equal(await count(page, 'completeBrowserAuth'), 2);
    await page.close();
  });

  test('closing the dialog cancels: a poll on its way that answers approved completes nothing', async () => {
    const { page } = await loginPage({ startBrowserAuth: accountGolden('start_ok'), pollBrowserAuth: { silent: true } });
    await openDialog(page);
    await page.waitForFunction(() => window.__host.sent.some((t) => t.includes('"pollBrowserAuth"')));
    await page.click('#browser-auth-cancel');
    // The poll answers only now, after the dialog has gone: approved, with a token.
    const [poll] = await sentRequests(page, 'pollBrowserAuth');
    const approved = accountGolden('poll_approved').envelope.replace('"requestId":"1"', '"requestId":' + JSON.stringify(poll.requestId));
    await page.evaluate((text) => window.__host.deliver(text), approved);
    await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
    assert.equal(await count(page, 'completeBrowserAuth'), 0);
    assert.equal(await count(page, 'pollBrowserAuth'), 1);
    assert.equal(await page.evaluate(() => window.__vexilTest.state.view), 'login');
    // A new dialog starts afresh.
    await openDialog(page);
    assert.equal(await count(page, 'startBrowserAuth'), 2);
    await page.close();
  });

  test('a nudge polls at once; a nudge during a poll polls again as soon as it answers pending', async () => {
    const { page } = await loginPage({
      startBrowserAuth: { payload: SLOW_START },
      pollBrowserAuth: [{ ...accountGolden('poll_pending'), delayMs: 800 }, accountGolden('poll_pending')],
    });
    await pushEvent(page, 'browserAuthNudge', '{}');  // no login yet: nothing happens
    await openDialog(page);
    await page.waitForFunction(() => !document.getElementById('browser-auth-body').hidden);
    assert.equal(await count(page, 'pollBrowserAuth'), 0);
    await pushEvent(page, 'browserAuthNudge', '{}');
    assert.equal(await count(page, 'pollBrowserAuth'), 1);
    await pushEvent(page, 'browserAuthNudge', '{}');  // while the first poll is on its way
    await page.waitForFunction(() => window.__host.sent.filter((t) => t.includes('"pollBrowserAuth"')).length === 2);
    assert.deepEqual((await sentRequests(page, 'pollBrowserAuth')).map((r) => r.payload), [{ sessionId: 'bs-slow' }, { sessionId: 'bs-slow' }]);
    await page.click('#browser-auth-cancel');
    await pushEvent(page, 'browserAuthNudge', '{}');  // closed: nothing more
    assert.equal(await count(page, 'pollBrowserAuth'), 2);
    await page.close();
  });

  test('the poll interval: the server\'s seconds, at least one, three when absent or zero', async () => {
    const { page } = await loginPage();
    const cases = [[0, 3000], [undefined, 3000], [null, 3000], ['2', 3000], [1, 1000], [5, 5000], [-4, 1000], [0.5, 1000]];
    for (const [seconds, ms] of cases) {
      assert.equal(await page.evaluate((s) => window.__vexilTest.browserAuthPollMs(s), seconds), ms, String(seconds));
    }
    await page.close();
  });

  test('the copy button copies the code and says so', async () => {
    await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: 'https://page.vexil.test' });
    const { page } = await loginPage({ startBrowserAuth: accountGolden('start_ok'), pollBrowserAuth: { silent: true } });
    await openDialog(page);
    await page.waitForFunction(() => !document.getElementById('browser-auth-body').hidden);
    await page.click('#browser-auth-disclose summary');
    await page.click('#browser-auth-code-copy');
    await page.waitForFunction(() => document.getElementById('browser-auth-code-copy').textContent === 'Copied');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'KQ7M-4TZD');
    await page.waitForFunction(() => document.getElementById('browser-auth-code-copy').textContent === 'Copy', null, { timeout: 5000 });
    await page.close();
  });
});
