// Every tab, reached by keyboard alone, passes the accessibility check. A file of its own: the
// walk is the longest single test, and runs beside the others.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startBrowser } from './support/harness.mjs';
import { seriousViolations } from './support/axe.mjs';
import { keyboardTab } from './support/keyboard.mjs';
import { worldPage } from './support/page-world.mjs';
import { settle } from './support/tweak-pages.mjs';

let browser;
before(async () => { browser = await startBrowser(); });
after(async () => { await browser?.close(); });

const TABS = ['home', 'basic', 'privacy', 'power', 'network', 'advanced', 'nvidia', 'radeon', 'mitigations', 'services', 'bios',
  'cleanup', 'programs', 'appearance', 'profiles', 'notifications', 'account'];

describe('tabs by keyboard', () => {
  test('every tab, reached by keyboard, has no serious accessibility fault', async () => {
    const { page, errors } = await worldPage(browser);
    const faults = [];
    for (const tab of TABS) {
      await keyboardTab(page, tab);
      await page.clock.runFor(1000);
      await settle(page);
      faults.push(...(await seriousViolations(page)).map((v) => tab + ': ' + v));
    }
    assert.deepEqual(faults, []);
    assert.deepEqual(errors, []);
    await page.close();
  });
});
