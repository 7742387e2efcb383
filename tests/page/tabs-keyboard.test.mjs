// Every tab, reached by keyboard alone, passes the accessibility check. A file of its own: the
// walk is the longest single test, and runs beside the others.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startBrowser, until, untilShown } from './support/harness.mjs';
import { seriousViolations } from './support/axe.mjs';
import { keyboardTab, tabTo } from './support/keyboard.mjs';
import { worldPage } from './support/page-world.mjs';
import { settle } from './support/tweak-pages.mjs';

let browser;
before(async () => { browser = await startBrowser(); });
after(async () => { await browser?.close(); });

const TABS = ['home', 'basic', 'privacy', 'power', 'network', 'advanced', 'nvidia', 'radeon', 'mitigations', 'services', 'bios',
  'cleanup', 'programs', 'appearance', 'profiles', 'notifications', 'account'];

describe('tabs by keyboard', () => {
  test('every tab, reached by keyboard, has no serious accessibility fault and its headings in order', async () => {
    const { page, errors } = await worldPage(browser);
    const faults = [];
    const check = async (where) => faults.push(...(await seriousViolations(page, { also: ['heading-order'] })).map((v) => where + ': ' + v));
    for (const tab of TABS) {
      await keyboardTab(page, tab);
      await page.clock.runFor(1000);
      await settle(page);
      await check(tab);
      if (tab === 'notifications') {
        // The settings pop-over: opened from its button, which says it is open; Escape closes it
        // and gives the button its focus back.
        await tabTo(page, '.notif-gear');
        assert.equal(await page.getAttribute('.notif-gear', 'aria-expanded'), 'false');
        await page.keyboard.press('Enter');
        await untilShown(page, '#notif-settings-body .notif-switch');
        assert.equal(await page.getAttribute('.notif-gear', 'aria-expanded'), 'true');
        await check('notification settings');
        await page.keyboard.press('Escape');
        await until(page, () => !document.getElementById('notif-settings-pop'));
        assert.deepEqual(await page.evaluate(() => [document.activeElement.classList.contains('notif-gear'),
          document.activeElement.getAttribute('aria-expanded')]), [true, 'false']);
      }
    }
    assert.deepEqual(faults, []);
    assert.deepEqual(errors, []);
    await page.close();
  });
});
