// Dialogs and the keyboard: every dialog takes focus, keeps Tab inside, closes on Escape where it
// can be cancelled and gives focus back to its opener, reached and worked by keyboard alone; and
// the accessibility check of every dialog (tabs-keyboard.test.mjs checks every tab).
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { RECORDS, accountGolden, goldenRecord, sentRequests } from './support/fake-host.mjs';
import { openPage, screenshotDir, startBrowser, until, untilShown, waitForView } from './support/harness.mjs';
import { seriousViolations } from './support/axe.mjs';
import { focused, keyboardTab, tabTo } from './support/keyboard.mjs';
import { worldPage } from './support/page-world.mjs';

let browser;
before(async () => { browser = await startBrowser(); });
after(async () => { await browser?.close(); });

const openDialogTitle = (page) => page.evaluate(() => {
  const all = document.querySelectorAll('.modal-overlay');
  const top = all[all.length - 1];
  return top ? top.querySelector('.modal-title').textContent : null;
});

// Focus is in the dialog and stays there for a full round of Tab and of Shift+Tab; the page
// behind is inert.
async function assertFocusHeld(page, title) {
  const start = await focused(page);
  assert.ok(start && start.inDialog, title + ': the dialog takes focus');
  const visited = new Set();
  for (const key of ['Tab', 'Shift+Tab']) {
    for (let i = 0; i < 12; i++) {
      await page.keyboard.press(key);
      const now = await focused(page);
      assert.ok(now && now.inDialog, title + ': ' + key + ' stays in the dialog');
      assert.ok(now.ring, title + ': "' + now.text + '" shows a focus ring');
      visited.add(now.text);
    }
  }
  assert.equal(await page.evaluate(() => document.getElementById('app').inert), true, title + ': the page behind is inert');
  return visited;
}

// The dialogs a keyboard user opens from the tabs: tab, opener, title, and whether Escape
// cancels it (else the named button closes it, pressed from the keyboard).
const WALK = [
  ['home', '.home-update', '2026.714 release Major'],
  ['home', '.home-card-expand[data-feed="news"]', 'Tech news'],
  ['mitigations', '[data-id="mitigations.cfg"] .anticheat-sign', 'Kernel-level anti-cheat warning'],
  ['mitigations', '#mitigations-apply', 'Couldn\u2019t apply mitigations'],
  ['nvidia', '.nvdriver-install', null],
  ['profiles', '#profile-create', 'Create profile'],
  ['profiles', '[data-role="profile-edit"]', 'Edit profile'],
  ['profiles', '[data-role="profile-delete"]', null],
];

describe('dialogs by keyboard', () => {
  test('every dialog of the shell: opened by keyboard, focus held, Escape closes, focus back; no serious accessibility fault', async () => {
    const { page, errors } = await worldPage(browser, {
      applyMitigations: { payload: goldenRecord('system/mitigations_apply_failed.json') },
    });
    const faults = [];
    const seen = [];
    for (const [tab, opener, title] of WALK) {
      if ((await page.evaluate(() => window.__vexilTest.state.activeTab)) !== tab) await keyboardTab(page, tab);
      await untilShown(page, opener);
      await tabTo(page, opener);
      const before = await focused(page);
      assert.ok(before.ring, opener + ' shows a focus ring');
      await page.keyboard.press('Enter');
      await untilShown(page, '.modal-overlay .modal').catch((e) => { throw new Error(opener + ' opened no dialog: ' + e.message); });
      const shown = await openDialogTitle(page);
      if (title !== null) assert.equal(shown, title);
      seen.push(shown);
      await assertFocusHeld(page, shown);
      faults.push(...(await seriousViolations(page)).map((v) => 'dialog "' + shown + '": ' + v));
      await page.keyboard.press('Escape');
      await until(page, () => !document.querySelector('.modal-overlay'));
      const back = await focused(page);
      assert.equal(back && back.text, before.text, shown + ': focus goes back to what opened it');
      assert.equal(await page.evaluate(() => document.getElementById('app').inert), false);
    }
    assert.deepEqual(faults, []);
    assert.equal(seen.length, WALK.length);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('the profile name field submits on Enter; an empty name keeps the dialog open', async () => {
    const { page } = await worldPage(browser, {
      profilesUpsert: { payload: JSON.stringify({ profile: { id: '7c9e6679-7425-40de-944b-e07fc1f90ae7', name: 'Late night',
        description: '', color: 'blue', snapshot: { 'basic.on': true }, updatedAt: '2026-07-14T10:00:00+00:00' } }) },
    });
    await keyboardTab(page, 'profiles');
    await untilShown(page, '#profile-create');
    await tabTo(page, '#profile-create');
    await page.keyboard.press('Enter');
    await untilShown(page, '#profile-name');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'profile-name');
    await page.keyboard.press('Enter');
    assert.equal((await sentRequests(page, 'profilesUpsert')).length, 0);
    assert.ok(await page.$('.profile-editor'));
    await page.keyboard.type('Late night');
    await page.keyboard.press('Enter');
    await until(page, () => !document.querySelector('.profile-editor'));
    assert.deepEqual((await sentRequests(page, 'profilesUpsert')).map((r) => r.payload.name), ['Late night']);
    await page.close();
  });

  test('update prompts: Escape skips the optional one; the required one cannot be escaped and keeps focus', async () => {
    const launch = async (result) => {
      const opened = await openPage(browser, {
        replies: {
          getSession: { payload: RECORDS.sessionAccount() },
          checkForUpdate: { payload: JSON.stringify({ result, currentVersion: '2026.714.3', latestVersion: '2026.800.0',
            isForced: result === 'UpdateAvailableForced' }) },
          installUpdate: { payload: '{"state":"Ready"}', held: true },
        },
      });
      await waitForView(opened.page, 'shell');
      await untilShown(opened.page, '.modal-overlay .modal');
      return opened;
    };
    const optional = await launch('UpdateAvailableOptional');
    assert.equal(await openDialogTitle(optional.page), 'Update available');
    await assertFocusHeld(optional.page, 'Update available');
    assert.deepEqual(await seriousViolations(optional.page), []);
    await optional.page.keyboard.press('Escape');
    await until(optional.page, () => !document.querySelector('.modal-overlay'));
    assert.equal((await sentRequests(optional.page, 'installUpdate')).length, 0, 'Escape is Skip');
    await untilShown(optional.page, '#update-banner');
    await optional.page.close();

    const forced = await launch('UpdateAvailableForced');
    assert.equal(await openDialogTitle(forced.page), 'Update required');
    const visited = await assertFocusHeld(forced.page, 'Update required');
    assert.deepEqual([...visited], ['Install update']);
    assert.deepEqual(await seriousViolations(forced.page), []);
    await forced.page.keyboard.press('Escape');
    assert.equal(await openDialogTitle(forced.page), 'Update required', 'no way out but installing');
    await forced.page.keyboard.press('Enter');
    await until(forced.page, () => !document.querySelector('.modal-overlay'));
    assert.equal((await sentRequests(forced.page, 'installUpdate')).length, 1);
    await forced.page.close();
  });

  test('the browser login dialog: Escape cancels it and focus returns to the login button; the login view passes the check', async () => {
    const { page } = await openPage(browser, {
      replies: { startBrowserAuth: accountGolden('start_ok'), pollBrowserAuth: accountGolden('poll_pending') },
    });
    await waitForView(page, 'login');
    assert.deepEqual(await seriousViolations(page), []);
    await tabTo(page, '#login-browser');
    await page.keyboard.press('Enter');
    await untilShown(page, '#browser-auth-body');
    await assertFocusHeld(page, 'Log in with your browser');
    assert.deepEqual(await seriousViolations(page), []);
    await page.keyboard.press('Escape');
    await until(page, () => !document.getElementById('browser-auth-modal'));
    assert.equal(await page.evaluate(() => document.activeElement.id), 'login-browser');
    await page.close();
  });
});

describe('layout', () => {
  test('at 800 px the update banner leaves the page title free', async () => {
    const { page } = await worldPage(browser, {
      checkForUpdate: { payload: '{"result":"UpdateAvailableOptional","currentVersion":"2026.714.3","latestVersion":"2026.800.0","isForced":false}' },
    });
    await page.setViewportSize({ width: 800, height: 600 });
    await untilShown(page, '.modal-overlay .modal');
    await page.keyboard.press('Escape');
    await untilShown(page, '#update-banner');
    await until(page, () => !document.getAnimations().length);
    const [banner, heading] = await Promise.all(['#update-banner', '.page-title'].map((s) => page.locator(s).boundingBox()));
    assert.ok(banner.y + banner.height <= heading.y, 'banner ends at ' + (banner.y + banner.height) + ', title starts at ' + heading.y);
    assert.ok(banner.x >= 220, 'the banner stays clear of the sidebar');
    await page.screenshot({ path: join(screenshotDir(), 'update-banner-800.png') });
    await page.close();
  });
});
