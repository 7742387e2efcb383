// Toasts, dialogs and the text helpers, including text from the host that looks like markup.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { openPage, settle, startBrowser, until, untilShown, waitForView } from './support/harness.mjs';

let browser;
let page;
let errors;
before(async () => {
  browser = await startBrowser();
  ({ page, errors } = await openPage(browser));
  await waitForView(page, 'login');
});
after(async () => { await browser?.close(); });

const HOSTILE = '<img src=x onerror="window.injected=(window.injected||0)+1"><b id="bold">bold</b>';

describe('toasts', () => {
  test('a toast shows its text with its tone, becomes visible, and is removed after its time', async () => {
    // The toast's states are recorded as they happen.
    await page.evaluate(() => {
      window.__toastSeen = { visible: false, text: null };
      const host = document.getElementById('toast-host');
      new MutationObserver(() => {
        const shown = host.querySelector('.toast.is-visible');
        if (shown) window.__toastSeen = { visible: true, text: shown.textContent, className: shown.className };
        else if (window.__toastSeen.visible && host.querySelector('.toast')) window.__toastSeen.fading = true;
      }).observe(host, { subtree: true, childList: true, attributes: true, attributeFilter: ['class'] });
      window.__vexilTest.showToast('Saved.', 'success', 150);
    });
    await until(page, () => window.__toastSeen.visible);
    const seen = await page.evaluate(() => window.__toastSeen);
    assert.equal(seen.text, 'Saved.');
    assert.ok(seen.className.includes('toast--success'), seen.className);
    // It fades out before it is removed.
    await until(page, () => window.__toastSeen.fading === true);
    // Gone once its time and the fade have passed.
    await page.clock.runFor(200);
    assert.equal(await page.locator('#toast-host .toast').count(), 0);
  });

  test('tone and duration defaults; several toasts stack in order', async () => {
    const classes = await page.evaluate(() => {
      const t = window.__vexilTest;
      return [t.showToast('one').className, t.showToast('two', 'error').className];
    });
    assert.deepEqual(classes, ['toast toast--info', 'toast toast--error']);
    assert.deepEqual(await page.locator('#toast-host .toast').allTextContents(), ['one', 'two']);
    await page.clock.runFor(2500);
    assert.equal(await page.locator('#toast-host .toast.is-visible').count(), 2, 'still shown before 3500 ms');
    await page.clock.runFor(1000 + 200);
    assert.equal(await page.locator('#toast-host .toast').count(), 0);
  });
});

describe('dialogs', () => {
  async function openConfirm(options) {
    await page.evaluate((o) => { window.result = 'pending'; window.__vexilTest.showConfirm(o).then((r) => { window.result = r; }); }, options);
    await untilShown(page, '.modal-overlay .modal');
  }
  const result = () => page.evaluate(() => window.result);
  const overlays = () => page.locator('.modal-overlay').count();

  test('confirm: the buttons, their styles, and each way of closing it', async () => {
    await openConfirm({ title: 'Revert all?', body: 'This reverts every tweak.', danger: true, confirmLabel: 'Revert' });
    const shape = await page.evaluate(() => {
      const m = document.querySelector('.modal');
      return {
        dialog: [m.getAttribute('role'), m.getAttribute('aria-modal'), m.className],
        title: m.querySelector('.modal-title').textContent,
        body: m.querySelector('.modal-body').textContent,
        buttons: Array.from(m.querySelectorAll('.modal-actions button')).map((b) => [b.textContent, b.className]),
      };
    });
    assert.deepEqual(shape, {
      dialog: ['dialog', 'true', 'modal'],
      title: 'Revert all?',
      body: 'This reverts every tweak.',
      buttons: [['Cancel', 'btn'], ['Revert', 'btn btn-danger']],
    });
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Cancel', 'focus starts on the safe choice');
    await page.click('.modal-actions .btn-danger');
    assert.equal(await result(), true);
    assert.equal(await overlays(), 0);

    await openConfirm({ title: 'Again', body: 'x', wide: true });
    assert.equal(await page.getAttribute('.modal', 'class'), 'modal modal--wide');
    assert.equal(await page.textContent('.modal-actions .btn-primary'), 'Confirm');
    await page.click('.modal-actions .btn:not(.btn-primary)');
    assert.equal(await result(), false);

    await openConfirm({ title: 'Escaped', body: 'x' });
    await page.keyboard.press('Escape');
    assert.equal(await result(), false, 'Escape cancels');
    assert.equal(await overlays(), 0);

    await openConfirm({ title: 'Beside', body: 'x' });
    await page.click('.modal-body'); // inside the dialog: stays open
    assert.equal(await result(), 'pending');
    await page.mouse.click(20, 100); // on the overlay beside it
    assert.equal(await result(), false);
    assert.equal(await overlays(), 0);
  });

  test('alert: tone class, dismiss label, resolves on the button or beside the dialog', async () => {
    await page.evaluate(() => { window.result = 'pending'; window.__vexilTest.showAlert({ title: 'Done', body: 'All set.', tone: 'success' }).then((r) => { window.result = r === undefined ? 'dismissed' : r; }); });
    assert.equal(await page.getAttribute('.modal', 'class'), 'modal modal--success');
    assert.deepEqual(await page.locator('.modal-actions button').allTextContents(), ['Close']);
    await page.click('.modal-actions button');
    assert.equal(await result(), 'dismissed');

    await page.evaluate(() => { window.result = 'pending'; window.__vexilTest.showAlert({ title: 'x', body: 'y', dismissLabel: 'Got it' }).then(() => { window.result = 'dismissed'; }); });
    assert.equal(await page.getAttribute('.modal', 'class'), 'modal modal--info');
    assert.equal(await page.textContent('.modal-actions button'), 'Got it');
    await page.mouse.click(20, 100);
    assert.equal(await result(), 'dismissed');
  });

  test('markup built with the page\'s template is rendered; interpolated text is escaped', async () => {
    await page.evaluate((hostile) => {
      const t = window.__vexilTest;
      t.showAlert({ title: 'Details', body: t.html`<p class="lead">Reason: ${hostile}</p>` });
    }, HOSTILE);
    assert.equal(await page.locator('.modal-body p.lead').count(), 1);
    assert.equal(await page.textContent('.modal-body p.lead'), 'Reason: ' + HOSTILE);
    assert.equal(await page.locator('.modal-body img, #bold').count(), 0);
    await page.click('.modal-actions button');
  });
});

test('host text shaped like markup stays text in toasts, dialog titles and dialog bodies', async () => {
  await page.evaluate((hostile) => {
    const t = window.__vexilTest;
    t.showToast(hostile, 'error');
    t.showAlert({ title: hostile, body: hostile, tone: 'error' });
    t.showConfirm({ title: hostile, body: hostile, confirmLabel: hostile });
  }, HOSTILE);
  await settle(page);
  const shown = await page.evaluate(() => ({
    toast: document.querySelector('#toast-host .toast').textContent,
    titles: Array.from(document.querySelectorAll('.modal-title')).map((e) => e.textContent),
    bodies: Array.from(document.querySelectorAll('.modal-body')).map((e) => e.textContent),
    images: document.querySelectorAll('img:not(.titlebar-icon):not(.auth-hero-mark)').length,
    bold: document.querySelectorAll('#bold').length,
    injected: window.injected,
  }));
  assert.deepEqual(shown, {
    toast: HOSTILE, titles: [HOSTILE, HOSTILE], bodies: [HOSTILE, HOSTILE], images: 0, bold: 0, injected: undefined,
  });
  assert.deepEqual(errors, []);
  await page.evaluate(() => document.querySelectorAll('.modal-overlay').forEach((o) => o.remove()));
});

describe('text helpers', () => {
  test('escapeHtml', async () => {
    const CASES = [
      [null, ''],
      [undefined, ''],
      ['', ''],
      ['plain', 'plain'],
      ['&lt;', '&amp;lt;'],
      ['<a href="x">it\'s</a>', '&lt;a href=&quot;x&quot;&gt;it&#39;s&lt;/a&gt;'],
      [42, '42'],
      [false, 'false'],
    ];
    const out = await page.evaluate((cases) => cases.map(([v]) => window.__vexilTest.escapeHtml(v === '__undefined' ? undefined : v)),
      CASES.map(([v, e]) => [v === undefined ? '__undefined' : v, e]));
    assert.deepEqual(out, CASES.map(([, e]) => e));
  });

  test('formatBytes', async () => {
    const CASES = [
      [undefined, '0 B'], [null, '0 B'], [0, '0 B'], [-5, '0 B'], [1, '1 B'], [1023, '1023 B'],
      [1024, '1.00 KB'], [1536, '1.50 KB'], [10240, '10.0 KB'], [102400, '100 KB'], [1048576, '1.00 MB'],
      [5 * 1024 ** 3, '5.00 GB'], [3 * 1024 ** 4, '3.00 TB'], [2048 * 1024 ** 4, '2048 TB'],
    ];
    const out = await page.evaluate((values) => values.map((v) => window.__vexilTest.formatBytes(v === '__undefined' ? undefined : v)),
      CASES.map(([v]) => (v === undefined ? '__undefined' : v)));
    assert.deepEqual(out, CASES.map(([, e]) => e));
  });
});
