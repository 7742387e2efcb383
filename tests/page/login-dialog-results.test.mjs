// The browser-login dialog's endings and its polling against the host's golden replies: every
// failure text in the result line, the nudge, and the poll interval.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { accountGolden, pushEvent, sentRequests } from './support/fake-host.mjs';
import { screenshotDir, startBrowser, until } from './support/harness.mjs';
import { loginPage, openDialog, text, hidden, count } from './support/login-dialog.mjs';

let browser;
before(async () => { browser = await startBrowser(); });
after(async () => { await browser?.close(); });

// A start reply in the host's form with a poll interval long enough that only nudges poll.
const SLOW_START = '{"success":true,"sessionId":"bs-slow","userCode":"SLOW-CODE",' +
  '"verificationUrl":"https://web.example/device-login?code=SLOW-CODE","expiresAt":"2026-07-20T18:40:00+02:00",' +
  '"pollIntervalSeconds":600}';

describe('browser login dialog: results and polling', () => {
  // Every way the login can end in the result line, one after the other in one page: each
  // opening of the dialog takes the next start reply, each poll the next poll reply.
  const FAILURES = [
    { name: 'a start the server refused', kind: 'err', text: 'Couldn\'t start browser login. Check your internet connection and try again.' },
    { name: 'a start call that failed', kind: 'err', text: 'Couldn\u2019t start login. Check your connection and try again.' },
    { name: 'a denial', kind: 'denied', text: 'You denied the login. Close this and try again.' },
    { name: 'an expired code', kind: 'err', text: 'Login code expired. Close this and try again.' },
    { name: 'a poll the host ended for its reason', kind: 'err', text: 'Your PC\'s clock is too far off for the server to accept the login. Set the date & time to update automatically, then try again.' },
    { name: 'a refused completion', kind: 'err', text: 'This login link has expired. Please try again.' },
    { name: 'a completion call that failed', kind: 'err', text: 'The catalog key is not a valid Base-64 string.' },
    { name: 'a hostile reason, which stays text', kind: 'err', text: '<img src=x onerror=alert(1)>' },
  ];
  test('the result line of every failure, until Cancel', async () => {
    const ok = accountGolden('start_ok');
    const { page } = await loginPage(browser, {
      startBrowserAuth: [accountGolden('start_failed'), { error: 'boom' }, ok, ok, ok, ok, ok,
        { payload: '{"success":false,"reason":"<img src=x onerror=alert(1)>"}' }],
      pollBrowserAuth: [accountGolden('poll_denied'), accountGolden('poll_expired'),
        accountGolden('poll_failed'), accountGolden('poll_approved'), accountGolden('poll_approved')],
      completeBrowserAuth: [accountGolden('complete_failed'), { error: 'The catalog key is not a valid Base-64 string.' }],
    });
    for (const c of FAILURES) {
      await openDialog(page);
      await until(page, () => !document.getElementById('browser-auth-result').hidden);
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

  test('a poll call the page could not complete passes: polling goes on until the code itself expires', async () => {
    // The code expires two minutes after the page's clock starts, in the host's own date form.
    const start = '{"success":true,"sessionId":"bs-short","userCode":"SHORT-CODE",' +
      '"verificationUrl":"https://web.example/device-login?code=SHORT-CODE","expiresAt":"2026-03-02T11:02:00.0000000+01:00",' +
      '"pollIntervalSeconds":1}';
    const { page } = await loginPage(browser, {
      startBrowserAuth: { payload: start },
      // Rejected, never answered (the page's own wait ends it), pending, then rejected on.
      pollBrowserAuth: [{ error: 'lost' }, { silent: true }, accountGolden('poll_pending'), { error: 'lost' }],
    });
    await openDialog(page);
    await until(page, () => window.__host.sent.filter((t) => t.includes('"pollBrowserAuth"')).length === 4);
    assert.ok(await page.evaluate(() => Date.now() < Date.parse('2026-03-02T10:02:00Z')));
    assert.equal(await hidden(page, '#browser-auth-result'), true);
    assert.equal(await hidden(page, '#browser-auth-body'), false);
    await until(page, () => !document.getElementById('browser-auth-result').hidden);
    assert.equal(await text(page, '#browser-auth-result'), 'Login code expired. Close this and try again.');
    assert.ok(await page.evaluate(() => Date.now() >= Date.parse('2026-03-02T10:02:00Z')));
    const polls = await count(page, 'pollBrowserAuth');
    await page.clock.runFor(5000);
    assert.equal(await count(page, 'pollBrowserAuth'), polls, 'no poll after the end');
    await page.close();
  });

  test('a nudge polls at once; a nudge during a poll polls again as soon as it answers pending', async () => {
    const { page } = await loginPage(browser, {
      startBrowserAuth: { payload: SLOW_START },
      pollBrowserAuth: [{ ...accountGolden('poll_pending'), delayMs: 800 }, accountGolden('poll_pending')],
    });
    await pushEvent(page, 'browserAuthNudge', '{}');  // no login yet: nothing happens
    await openDialog(page);
    await until(page, () => !document.getElementById('browser-auth-body').hidden);
    assert.equal(await count(page, 'pollBrowserAuth'), 0);
    await pushEvent(page, 'browserAuthNudge', '{}');
    assert.equal(await count(page, 'pollBrowserAuth'), 1);
    await pushEvent(page, 'browserAuthNudge', '{}');  // while the first poll is on its way
    await until(page, () => window.__host.sent.filter((t) => t.includes('"pollBrowserAuth"')).length === 2);
    assert.deepEqual((await sentRequests(page, 'pollBrowserAuth')).map((r) => r.payload), [{ sessionId: 'bs-slow' }, { sessionId: 'bs-slow' }]);
    await page.click('#browser-auth-cancel');
    await pushEvent(page, 'browserAuthNudge', '{}');  // closed: nothing more
    assert.equal(await count(page, 'pollBrowserAuth'), 2);
    await page.close();
  });

  test('the poll interval: the server\'s seconds, at least one, three when absent or zero', async () => {
    const { page } = await loginPage(browser);
    const cases = [[0, 3000], [undefined, 3000], [null, 3000], ['2', 3000], [1, 1000], [5, 5000], [-4, 1000], [0.5, 1000]];
    for (const [seconds, ms] of cases) {
      assert.equal(await page.evaluate((s) => window.__vexilTest.browserAuthPollMs(s), seconds), ms, String(seconds));
    }
    await page.close();
  });

});
