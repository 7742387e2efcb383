// Walking the page by keyboard alone, as the keyboard tests do.
import { until } from './harness.mjs';
import { settle } from './tweak-pages.mjs';

export const focused = (page) => page.evaluate(() => {
  const e = document.activeElement;
  if (!e || e === document.body) return null;
  return { text: (e.getAttribute('aria-label') || e.textContent || '').trim(), inDialog: !!e.closest('.modal-overlay'),
    ring: getComputedStyle(e).outlineStyle !== 'none' };
});

// Presses Tab until the selector has focus, as a keyboard user would walk there.
export async function tabTo(page, selector, limit = 250) {
  for (let i = 0; i < limit; i++) {
    if (await page.evaluate((s) => !!document.activeElement && document.activeElement.matches(s), selector)) return;
    await page.keyboard.press('Tab');
  }
  throw new Error('Tab never reached ' + selector);
}

export async function keyboardTab(page, tab) {
  // A switch asked for while the last one still glides is dropped: let that one end first.
  await page.clock.runFor(500);
  await tabTo(page, '.nav-item[data-tab="' + tab + '"]');
  await page.keyboard.press('Enter');
  await until(page, (t) => window.__vexilTest.state.activeTab === t &&
    !document.getElementById('app-main').classList.contains('tab-leaving'), tab);
  await settle(page);
}
