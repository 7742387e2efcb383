// The login screen's browser-login dialog against the host's golden replies: start, poll,
// complete, copy, and closing the dialog as a real cancel. Its failure texts, the nudge and
// the poll interval are in login-dialog-results.test.mjs.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { RECORDS, accountGolden, sentRequests } from './support/fake-host.mjs';
import { screenshotDir, startBrowser, until, waitForView } from './support/harness.mjs';
import { loginPage, openDialog, text, count } from './support/login-dialog.mjs';

let browser;
before(async () => { browser = await startBrowser(); });
after(async () => { await browser?.close(); });

describe('browser login dialog', () => {
  test('one dialog however often the button is clicked; the code, the link and the browser opened at once', async () => {
    const { page, errors } = await loginPage(browser, { startBrowserAuth: accountGolden('start_ok'), pollBrowserAuth: { silent: true } });
    await page.click('#login-browser');
    await page.evaluate(() => document.getElementById('login-browser').click());  // under the dialog now
    await until(page, () => !document.getElementById('browser-auth-body').hidden);
    assert.equal(await page.$$eval('#browser-auth-modal', (e) => e.length), 1);
    assert.equal(await count(page, 'startBrowserAuth'), 1);
    assert.equal(await text(page, '#browser-auth-lead'), 'Approve the login in your browser to finish.');
    assert.equal(await text(page, '#browser-auth-code'), 'KQ7M-4TZD');
    // The address of the server's own approval page, without the code it carries.
    assert.equal(await text(page, '#browser-auth-link'), 'web.example/device-login');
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
    const { page } = await loginPage(browser, {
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

  test('closing the dialog cancels: a poll on its way that answers approved completes nothing', async () => {
    const { page } = await loginPage(browser, { startBrowserAuth: accountGolden('start_ok'), pollBrowserAuth: { silent: true } });
    await openDialog(page);
    await until(page, () => window.__host.sent.some((t) => t.includes('"pollBrowserAuth"')));
    await page.click('#browser-auth-cancel');
    // The poll answers only now, after the dialog has gone: approved, with a token.
    const [poll] = await sentRequests(page, 'pollBrowserAuth');
    const approved = accountGolden('poll_approved').envelope.replace('"requestId":"1"', '"requestId":' + JSON.stringify(poll.requestId));
    // Delivered, then one turn of the event loop: every step the answer could have started
    // has run by then, so what was not sent never will be.
    await page.evaluate((text) => {
      window.__host.deliver(text);
      return new Promise((r) => { const turn = new MessageChannel(); turn.port1.onmessage = r; turn.port2.postMessage(null); });
    }, approved);
    assert.equal(await count(page, 'completeBrowserAuth'), 0);
    assert.equal(await count(page, 'pollBrowserAuth'), 1);
    assert.equal(await page.evaluate(() => window.__vexilTest.state.view), 'login');
    // A new dialog starts afresh.
    await openDialog(page);
    assert.equal(await count(page, 'startBrowserAuth'), 2);
    await page.close();
  });

  test('the copy button copies the code and says so', async () => {
    await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: 'https://page.vexil.test' });
    const { page } = await loginPage(browser, { startBrowserAuth: accountGolden('start_ok'), pollBrowserAuth: { silent: true } });
    await openDialog(page);
    await until(page, () => !document.getElementById('browser-auth-body').hidden);
    await page.click('#browser-auth-disclose summary');
    await page.click('#browser-auth-code-copy');
    await page.waitForFunction(() => document.getElementById('browser-auth-code-copy').textContent === 'Copied');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'KQ7M-4TZD');
    await until(page, () => document.getElementById('browser-auth-code-copy').textContent === 'Copy');
    await page.close();
  });

  test('a browser that cannot be opened is said so, with the address and code shown; Re-open tries again', async () => {
    const { page, errors } = await loginPage(browser, {
      startBrowserAuth: accountGolden('start_ok'),
      pollBrowserAuth: { silent: true },
      openExternal: [{ payload: RECORDS.okFalse('Could not start the desktop opener: No such file or directory') },
        { error: 'Timed out' }, { payload: RECORDS.ok() }],
    });
    await openDialog(page);
    const failed = 'Your browser couldn\u2019t be opened. Visit the address below in any browser and enter this code.';
    await until(page, (t) => document.getElementById('browser-auth-status').textContent === t, failed);
    assert.equal(await page.$eval('#browser-auth-disclose', (e) => e.open), true);
    assert.equal(await text(page, '#browser-auth-link'), 'web.example/device-login');
    assert.equal(await text(page, '#browser-auth-code'), 'KQ7M-4TZD');
    // The host's own words stay out of the dialog.
    assert.equal((await text(page, '#browser-auth-modal')).includes('desktop opener'), false);
    await page.click('#browser-auth-open');
    await until(page, () => window.__host.answered.openExternal === 2);
    assert.equal(await text(page, '#browser-auth-status'), failed);
    await page.click('#browser-auth-open');
    await until(page, () => window.__host.answered.openExternal === 3);
    await until(page, () => document.getElementById('browser-auth-status').textContent.startsWith('Waiting'));
    assert.equal(await count(page, 'openExternal'), 3);
    assert.deepEqual(errors, []);
    await page.close();
  });
});
