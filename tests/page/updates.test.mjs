// The update prompts: the check at launch, the optional and required dialogs, the banner with
// progress, restart and retry, and the toasts, against the update replies in the host's form.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { RECORDS, pushEvent, sentRequests } from './support/fake-host.mjs';
import { openPage, screenshotDir, settle, startBrowser, until, untilShown, waitForView } from './support/harness.mjs';
import { toasts, waitForSent, waitForToast } from './support/tweak-pages.mjs';

let browser;
before(async () => { browser = await startBrowser(); });
after(async () => { await browser?.close(); });

const check = (result, members = {}) => ({
  payload: JSON.stringify({ result, currentVersion: '2026.714.3', ...members, isForced: result === 'UpdateAvailableForced' }),
});
const LATEST = { latestVersion: '2026.800.0' };

async function launch(checkReply, replies = {}) {
  const opened = await openPage(browser, {
    replies: {
      getSession: { payload: RECORDS.sessionAccount() },
      checkForUpdate: checkReply,
      installUpdate: { payload: '{"state":"Ready"}', held: true },
      applyUpdateAndRestart: { payload: '{"ok":false}' },
      ...replies,
    },
  });
  await waitForView(opened.page, 'shell');
  return opened;
}

const banner = (page) => page.evaluate(() => {
  const b = document.getElementById('update-banner');
  if (!b || b.classList.contains('is-leaving')) return null;
  const button = b.querySelector('button');
  return {
    title: b.querySelector('.update-banner-title').textContent,
    sub: b.querySelector('.update-banner-sub').textContent,
    button: button ? button.textContent + ' ' + button.dataset.role : null,
    progress: b.style.getPropertyValue('--progress'),
    strip: !!b.querySelector('.update-banner-progress'),
    error: b.querySelector('.update-banner-icon').classList.contains('update-banner-icon--error'),
    afterTitleBar: b.previousElementSibling && b.previousElementSibling.id === 'titlebar',
  };
});
const waitForBanner = (page, title) => until(page, (t) => {
  const b = document.getElementById('update-banner');
  return b && !b.classList.contains('is-leaving') && b.querySelector('.update-banner-title').textContent === t;
}, title);

describe('update prompts', () => {
  test('an optional update: Skip leaves the banner, Install downloads with progress, Ready offers the restart', async () => {
    const { page, errors } = await launch(check('UpdateAvailableOptional', LATEST));
    await untilShown(page, '.modal');
    assert.equal(await page.textContent('.modal .modal-title'), 'Update available');
    assert.equal(await page.textContent('.modal .modal-body'),
      'A new version of the Tarvo Vexil is available.Current version: 2026.714.3Latest version: 2026.800.0' +
      'The download runs in the background — you can keep using the app.');
    assert.deepEqual(await page.$$eval('.modal-actions button', (els) => els.map((e) => e.textContent)), ['Skip', 'Install update']);
    await page.click('.modal-actions button:has-text("Skip")');
    await waitForBanner(page, 'Update available');
    assert.deepEqual(await banner(page), { title: 'Update available', sub: 'Version 2026.800.0', button: 'Install install',
      progress: '0', strip: false, error: false, afterTitleBar: true });
    assert.equal((await sentRequests(page, 'installUpdate')).length, 0);

    await page.click('#update-banner [data-role="install"]');
    await waitForSent(page, 'installUpdate', 1);
    assert.deepEqual(await banner(page), { title: 'Downloading update', sub: '0%', button: null, progress: '0', strip: false,
      error: false, afterTitleBar: true });
    await pushEvent(page, 'updateProgress', '{"percent":0}');
    assert.equal((await banner(page)).strip, false);
    await pushEvent(page, 'updateProgress', '{"percent":35}');
    await pushEvent(page, 'updateProgress', '{"percent":"60"}');  // not a number: ignored
    await pushEvent(page, 'updateState', '{"state":7}');          // not a text: ignored
    assert.deepEqual(await banner(page), { title: 'Downloading update', sub: '35%', button: null, progress: '35', strip: true,
      error: false, afterTitleBar: true });
    await page.screenshot({ path: join(screenshotDir(), 'update-banner-downloading.png') });

    await pushEvent(page, 'updateState', '{"state":"Ready"}');
    await waitForToast(page, 'info', 'Update ready — click Restart in the banner to apply.');
    assert.deepEqual(await banner(page), { title: 'Update ready', sub: 'Restart to apply', button: 'Restart restart',
      progress: '0', strip: false, error: false, afterTitleBar: true });
    await page.click('#update-banner [data-role="restart"]');
    await waitForSent(page, 'applyUpdateAndRestart', 1);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('a required update: the dialog stays until Install; a failed download asks again, Retry starts over', async () => {
    const { page } = await launch(check('UpdateAvailableForced', LATEST));
    await untilShown(page, '#update-forced');
    assert.equal(await page.textContent('#update-forced .modal-title'), 'Update required');
    assert.equal(await page.textContent('#update-forced .modal-body'),
      'A required update is available.Current version: 2026.714.3Latest version: 2026.800.0');
    await page.mouse.click(5, 200);  // beside the dialog
    assert.ok(await page.$('#update-forced'));
    assert.deepEqual(await page.$$eval('#update-forced button', (els) => els.map((e) => e.textContent)), ['Install update']);
    await page.click('#update-forced [data-role="update-install"]');
    await waitForSent(page, 'installUpdate', 1);
    assert.equal(await page.$('#update-forced'), null);

    await pushEvent(page, 'updateState', '{"state":"Downloading"}');
    await pushEvent(page, 'updateState', '{"state":"Failed"}');
    await waitForToast(page, 'error', 'Update download failed.');
    assert.deepEqual(await banner(page), { title: 'Download failed', sub: 'Try again?', button: 'Retry retry', progress: '0',
      strip: false, error: true, afterTitleBar: true });
    // The program is not to be used past a required update that did not arrive.
    await untilShown(page, '#update-forced');
    await page.click('#update-forced [data-role="update-install"]');
    await waitForSent(page, 'installUpdate', 2);
    await pushEvent(page, 'updateState', '{"state":"HashMismatch"}');
    await waitForToast(page, 'error', 'Update integrity check failed. Try again.');
    assert.equal((await banner(page)).title, 'Integrity check failed');
    await untilShown(page, '#update-forced');
    await page.close();
  });

  test('a required update whose download outlasts the call: the time-out changes nothing, Ready leads to the restart', async () => {
    const { page } = await launch(check('UpdateAvailableForced', LATEST), { installUpdate: { silent: true } });
    await untilShown(page, '#update-forced');
    await page.click('#update-forced [data-role="update-install"]');
    await waitForSent(page, 'installUpdate', 1);
    await pushEvent(page, 'updateState', '{"state":"Downloading"}');
    await pushEvent(page, 'updateProgress', '{"percent":40}');
    await page.clock.fastForward(300001);  // the call gives up; the download goes on
    await settle(page);
    assert.equal(await page.$('#update-forced'), null);
    assert.deepEqual(await banner(page), { title: 'Downloading update', sub: '40%', button: null, progress: '40', strip: true,
      error: false, afterTitleBar: true });
    await pushEvent(page, 'updateState', '{"state":"Ready"}');
    await waitForToast(page, 'info', 'Update ready \u2014 click Restart in the banner to apply.');
    assert.equal(await page.$('#update-forced'), null);
    assert.equal((await banner(page)).button, 'Restart restart');
    assert.equal((await sentRequests(page, 'installUpdate')).length, 1);
    await page.close();
  });

  test('the state the install call answers is taken when no event brought it; an answer the events gave already shows once', async () => {
    const { page } = await launch(check('UpdateAvailableForced', LATEST), {
      installUpdate: [{ payload: '{"state":"Failed"}', held: true }, { payload: '{"state":"Ready"}' }],
    });
    await untilShown(page, '#update-forced');
    await page.click('#update-forced [data-role="update-install"]');
    await waitForSent(page, 'installUpdate', 1);
    await pushEvent(page, 'updateState', '{"state":"Failed"}');
    await page.evaluate(() => window.__host.release('installUpdate'));
    await settle(page);
    assert.deepEqual(await toasts(page, 'error'), ['Update download failed.']);
    await untilShown(page, '#update-forced');
    assert.equal(await page.$$eval('.modal-overlay', (els) => els.length), 1);
    // The release was made ready meanwhile: the host answers at once and sends no event.
    await page.click('#update-forced [data-role="update-install"]');
    await waitForBanner(page, 'Update ready');
    await waitForToast(page, 'info', 'Update ready \u2014 click Restart in the banner to apply.');
    assert.equal(await page.$('#update-forced'), null);
    await page.click('#update-banner [data-role="restart"]');
    await waitForSent(page, 'applyUpdateAndRestart', 1);
    await page.close();
  });

  test('Ready while the required dialog is open turns it into the restart', async () => {
    const { page } = await launch(check('UpdateAvailableForced', LATEST));
    await untilShown(page, '#update-forced');
    await pushEvent(page, 'updateState', '{"state":"Ready"}');
    await until(page, () => !!document.querySelector('#update-forced [data-role="update-restart"]'));
    assert.deepEqual(await page.$$eval('#update-forced .modal-actions button', (els) => els.map((e) => e.textContent)), ['Restart']);
    assert.equal(await page.textContent('#update-forced .modal-title'), 'Update ready');
    assert.equal(await page.evaluate(() => document.activeElement && document.activeElement.dataset.role), 'update-restart');
    await page.screenshot({ path: join(screenshotDir(), 'update-forced-ready.png') });
    await page.mouse.click(5, 200);  // still no way out beside it
    await page.click('#update-forced [data-role="update-restart"]');
    await waitForSent(page, 'applyUpdateAndRestart', 1);
    assert.equal((await sentRequests(page, 'installUpdate')).length, 0);
    await page.close();
  });

  const SILENT = [
    { name: 'up to date', reply: check('UpToDate') },
    { name: 'the feed could not be asked', reply: check('NetworkError', LATEST) },
    { name: 'the check failed', reply: { error: 'boom' } },
    { name: 'the check never answers', reply: { silent: true } },
  ];
  for (const c of SILENT) {
    test('nothing is shown when ' + c.name, async () => {
      const { page } = await launch(c.reply);
      await until(page, () => window.__host.sent.some((s) => JSON.parse(s).type === 'checkForUpdate'));
      await page.clock.runFor(300);
      await settle(page);
      assert.equal(await page.$('#update-banner'), null);
      assert.equal(await page.$('.modal-overlay'), null);
      await page.close();
    });
  }

  test('a restart the host refuses says why; closing the optional dialog beside it counts as Skip', async () => {
    const { page } = await launch(check('UpdateAvailableOptional', LATEST), {
      applyUpdateAndRestart: { payload: '{"ok":false,"error":"Changes to this PC are still running. Restart to update once they have finished."}' },
    });
    await untilShown(page, '.modal-overlay');
    await page.mouse.click(5, 200);
    await waitForBanner(page, 'Update available');
    await page.click('#update-banner [data-role="install"]');
    await pushEvent(page, 'updateState', '{"state":"Ready"}');
    await waitForBanner(page, 'Update ready');
    await page.click('#update-banner [data-role="restart"]');
    await waitForToast(page, 'error', 'Changes to this PC are still running. Restart to update once they have finished.');
    await page.close();
  });
});
