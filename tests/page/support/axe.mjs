// The accessibility check of the page tests: axe-core's rules over the page as it stands,
// reporting the violations of serious or critical impact.
import { AxeBuilder } from '@axe-core/playwright';

// axe schedules its work on zero-delay timers, which stand still on the tests' clock: the
// clock is stepped by a millisecond at a time until the run has ended, so the page's own
// timers move by no more than the run needs.
export async function seriousViolations(page, { exclude = [] } = {}) {
  // Colours are read once the page is still: no reply on its way, no dialog still fading in.
  await page.waitForFunction(() => window.__host.idle());
  let builder = new AxeBuilder({ page }).options({ preload: false });
  for (const selector of exclude) builder = builder.exclude(selector);
  // axe's own extra page takes the window's focus from this one: give it back afterwards, so a
  // test sees the focus its page kept.
  await page.evaluate(() => { window.__focusBeforeCheck = document.activeElement; });
  let finished = false;
  const run = builder.analyze().finally(() => { finished = true; });
  while (!finished) {
    // The clock is the context's: it also moves the page axe opens for its last step, which
    // may close during the step.
    await page.clock.runFor(1).catch((error) => { if (!/closed/.test(String(error))) throw error; });
    await new Promise((resolve) => setImmediate(resolve));
  }
  const result = await run;
  await page.evaluate(() => {
    const kept = window.__focusBeforeCheck;
    delete window.__focusBeforeCheck;
    if (kept && kept.isConnected && document.activeElement !== kept) kept.focus();
  });
  return result.violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => v.id + ' (' + v.impact + '): ' + v.nodes.map((n) => n.target.join(' ')).join(', '));
}
