// The accessibility check of the page tests: axe-core's rules over the page as it stands,
// reporting the violations of serious or critical impact.
import { createRequire } from 'node:module';
import { settle } from './harness.mjs';

// Loaded as the package it is (CommonJS), without scanning its source for export names.
const axe = createRequire(import.meta.url)('axe-core');

// axe schedules its work on zero-delay timers, which stand still on the tests' clock. It is
// loaded into the page with the browser's own timers in place of the clock's, so it runs at
// its own pace while the page's timers stay where the test left them: nothing has to step the
// clock for it, and the check changes nothing the test sees afterwards.
const INSTALL = `(function (setTimeout, clearTimeout, setInterval, clearInterval) {
${axe.source}
}).apply(window, (function (b) {
  return [b.setTimeout, b.clearTimeout, b.setInterval, b.clearInterval];
})(window.__pwClock ? window.__pwClock.builtins : window));`;

// `also`: rules whose violations count whatever their impact (heading order is "moderate").
export async function seriousViolations(page, { exclude = [], also = [] } = {}) {
  // Colours are read once the page is still: no reply on its way, no dialog still fading in.
  await settle(page);
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(INSTALL);
  const violations = await page.evaluate((exclude) =>
    window.axe.run({ exclude: exclude.map((s) => [s]) }, { resultTypes: ['violations'] })
      .then((r) => r.violations.map((v) => ({ id: v.id, impact: v.impact, targets: v.nodes.map((n) => n.target.join(' ')) }))),
  exclude);
  return violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical' || also.includes(v.id))
    .map((v) => v.id + ' (' + v.impact + '): ' + v.targets.join(', '));
}
