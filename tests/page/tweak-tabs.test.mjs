// The tweak tabs with slots that other pages fill: NVIDIA and Radeon (guide note, missing-GPU
// note, driver card), Mitigations (side-channel card) and Cleanup (statistics and log).
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { pushEvent } from './support/fake-host.mjs';
import { screenshotDir, startBrowser, until, untilShown } from './support/harness.mjs';
import {
  closeModal, mainLayout, modal, openTab, row, sent, settle, shellPage, switchLook, systemGolden, waitForSent, waitForToast, tweakGolden,
} from './support/tweak-pages.mjs';

let browser;
before(async () => { browser = await startBrowser(); });
after(async () => { await browser?.close(); });

describe('tabs with slots', () => {
  test('NVIDIA: no driver-update row, the program icon falls back, the guide note; Radeon: the missing-GPU note', async () => {
    const { page, stray } = await shellPage(browser, {
      getTweaks: [tweakGolden('tweaks_nvidia'), tweakGolden('tweaks_radeon')],
      getChoiceTweakValue: tweakGolden('choice_value_unset'),
      gpuVendors: tweakGolden('gpu_nvidia'),
    });
    await openTab(page, 'nvidia');
    await untilShown(page, row('nvidia.nvpiSettings'));
    assert.deepEqual(await mainLayout(page),
      ['page-header', 'tweak-guide-note', 'gpu-missing-slot', 'nvdriver-card', 'tweak-list']);
    assert.equal(await page.$('[data-id="nvidia.driverUpdate"]'), null);
    assert.equal(await page.textContent('.page-title'), 'NVIDIA GPU');

    // The icon is asked for on the download host; it cannot load here, so the programs glyph shows.
    await until(page, (s) => document.querySelector(s + ' .tweak-row-icon svg'), row('nvidia.nvpiSettings'));
    assert.equal(await page.$(row('nvidia.nvpiSettings') + ' .tweak-row-icon img'), null);
    assert.ok(stray.includes('https://downloads.tarvovexil.invalid/icons/nvidiaProfileInspector.png'));

    assert.equal(await page.textContent('.tweak-guide-note-text'), 'Follow the guide for this tab. These NVIDIA tweaks apply in a set order and ' +
      'pair with manual steps \u2014 the clean driver install and G\u2011SYNC setup \u2014 so read the NVIDIA section first to set them up correctly.');
    assert.equal(await page.textContent('.tweak-guide-note-cta'), 'Open guide ');
    await page.click('.tweak-guide-note');
    await waitForSent(page, 'openExternal', 1);
    assert.deepEqual(await sent(page, 'openExternal'), [{ url: 'https://tarvovexil.invalid/guide#nvidia' }]);
    // The machine has an NVIDIA card: no note.
    await waitForSent(page, 'gpuVendors', 1);
    await settle(page);
    assert.equal(await page.innerHTML('#gpu-missing-slot'), '');
    await page.screenshot({ path: join(screenshotDir(), 'tweaks-nvidia.png') });

    // Radeon: no AMD card, so the note; the vendors were asked once for the run.
    await openTab(page, 'radeon');
    await untilShown(page, '.gpu-missing-note');
    assert.equal(await page.textContent('.page-title'), 'AMD Radeon GPU');
    assert.equal(await page.textContent('.gpu-missing-note-text'), 'No AMD GPU detected on this PC. These tweaks only apply to an AMD ' +
      'graphics card, so toggling them here won\u2019t take effect. You can still browse them, but they\u2019ll only work on a machine with an AMD GPU.');
    assert.equal(await page.textContent('.gpu-missing-note-text strong'), 'No AMD GPU detected on this PC.');
    assert.equal(await page.getAttribute('.tweak-guide-note', 'data-guide-url'), 'https://tarvovexil.invalid/guide#radeon');
    assert.equal((await sent(page, 'gpuVendors')).length, 1);
    await untilShown(page, row('radeon.prerenderedFrames') + ' option:nth-child(2)', { state: 'attached' });
    assert.deepEqual(await page.$$eval(row('radeon.prerenderedFrames') + ' option', (els) => els.map((o) => o.textContent)),
      ['Not set', '1 frame \u2605 recommended', '2 frames', '3 frames']);
    await page.close();
  });

  test('a failed vendor read shows no note', async () => {
    const { page } = await shellPage(browser, { getTweaks: tweakGolden('tweaks_nvidia'), gpuVendors: { error: 'WMI failed' } });
    await openTab(page, 'nvidia');
    await untilShown(page, row('nvidia.nvpiSettings'));
    await waitForSent(page, 'gpuVendors', 1);
    await settle(page);
    assert.equal(await page.innerHTML('#gpu-missing-slot'), '');
    await page.close();
  });

  test('Mitigations: the side-channel card above the catalog list; an anti-cheat row warns and asks', async () => {
    const { page } = await shellPage(browser, {
      getTweaks: tweakGolden('tweaks_mitigations'),
      getMitigationsState: systemGolden('mitigations_state'),
      executeTweak: tweakGolden('success'),
    });
    await openTab(page, 'mitigations');
    await untilShown(page, row('mitigations.cfg'));
    await untilShown(page, '#mitigations-apply');
    assert.deepEqual(await mainLayout(page),
      ['page-header', 'mitigations-card', 'tweak-list']);
    assert.equal(await page.textContent('.page-title'), 'Security Mitigations Manager');
    const sign = row('mitigations.cfg') + ' .tweak-name .anticheat-sign';
    assert.deepEqual(await page.$eval(sign, (b) => [b.dataset.anticheat, b.title, b.getAttribute('aria-label')]),
      ['mitigations.cfg', 'Can break kernel-level anti-cheat \u2014 click for details', 'Anti-cheat warning']);

    const body = '<p>Valorant\'s Vanguard requires <strong>Control Flow Guard</strong> enabled \u2014 disabling it can stop Valorant ' +
      'launching or flag your account. Re-enable this row and apply again if a game stops working.</p>'; // the account risk said once
    await page.click(sign);
    assert.deepEqual(await modal(page), { title: 'Kernel-level anti-cheat warning', body, buttons: [['Close', 'btn btn-primary']] });
    await closeModal(page, 'Close');

    // Declining sends nothing and leaves the switch off; confirming runs it.
    await page.click(row('mitigations.cfg') + ' .toggle');
    assert.deepEqual(await modal(page), { title: 'Kernel-level anti-cheat warning', body,
      buttons: [['Cancel', 'btn'], ['Disable it anyway', 'btn btn-danger']] });
    await closeModal(page, 'Cancel');
    assert.equal((await switchLook(page, row('mitigations.cfg') + ' .toggle')).on, false);
    assert.deepEqual(await sent(page, 'executeTweak'), []);
    await page.click(row('mitigations.cfg') + ' .toggle');
    await closeModal(page, 'Disable it anyway');
    await until(page, () => window.hookCalls === 1);
    assert.deepEqual(await sent(page, 'executeTweak'), [{ id: 'mitigations.cfg', direction: 'enable' }]);
    // Switching off asks nothing.
    await page.click(row('mitigations.cfg') + ' .toggle');
    await until(page, () => window.hookCalls === 2);
    assert.equal(await page.$('.modal'), null);
    await page.screenshot({ path: join(screenshotDir(), 'tweaks-mitigations.png'), fullPage: true });
    await page.close();
  });

  test('Cleanup: the statistics and log cards around the list, refreshed after a run', async () => {
    const { page } = await shellPage(browser, {
      getTweaks: tweakGolden('tweaks_cleanup'),
      getCleanupStats: [systemGolden('cleanup_stats'), { payload: '{"session":2048,"allTime":5000000896}' }],
      executeTweak: tweakGolden('success', { held: true }),
      getCleanupPreview: systemGolden('cleanup_preview_unknown'),
    });
    await openTab(page, 'cleanup');
    await untilShown(page, '.cleanup-stat-value');
    assert.deepEqual(await mainLayout(page),
      ['page-header', 'cleanup-stats-card', 'tweak-list', 'cleanup-logs-card']);
    assert.deepEqual(await page.$$eval('.cleanup-stat-value', (els) => els.map((e) => e.textContent)), ['1.13 KB', '4.66 GB']);
    await page.click(row('cleanup.clearLogFiles') + ' .btn-run');
    await closeModal(page, 'Delete');
    await pushEvent(page, 'cleanupProgress', '{"line":"\\u25B6 Clear log files"}');
    await pushEvent(page, 'cleanupProgress', '{"line":"\\u003Cb\\u003ELog\\u003C/b\\u003E cleanup complete \\u2014 freed 1.00 KB."}');
    assert.deepEqual(await page.$$eval('.cleanup-log-line', (els) => els.map((e) => e.textContent)),
      ['\u25b6 Clear log files', '<b>Log</b> cleanup complete \u2014 freed 1.00 KB.']);
    await page.evaluate(() => window.__host.release('executeTweak'));
    await until(page, () => document.querySelector('.cleanup-stat-value')?.textContent === '2.00 KB');
    // The log lives in the page state and is drawn again after the re-render.
    await untilShown(page, '.cleanup-log-line');
    assert.equal(await page.$$eval('.cleanup-log-line', (els) => els.length), 2);
    await page.close();
  });

  test('Cleanup: a run says what it will delete, count and size, and deletes only once confirmed', async () => {
    const { page, errors } = await shellPage(browser, {
      getTweaks: tweakGolden('tweaks_cleanup'),
      getCleanupStats: systemGolden('cleanup_stats'),
      getCleanupPreview: [systemGolden('cleanup_preview'), systemGolden('cleanup_preview'),
        { payload: '{"known":true,"items":1,"bytes":10}' }, { error: 'Timed out' }, { payload: '{"known":true,"items":0,"bytes":0}' },
        systemGolden('cleanup_preview_folders'),
        { payload: '{"known":true,"items":2,"bytes":2048,"folders":["C:\\\\Windows\\\\Temp"]}' }],
      executeTweak: tweakGolden('success'),
    });
    await openTab(page, 'cleanup');
    await untilShown(page, row('cleanup.emptyRecycleBin') + ' .btn-run');
    await page.click(row('cleanup.emptyRecycleBin') + ' .btn-run');
    const box = await modal(page);
    assert.equal(box.title, 'Empty the Recycle Bin?');
    assert.equal(box.body, '<p>This permanently deletes 3 items (1.50 MB). It can\u2019t be undone.</p>');
    assert.deepEqual(box.buttons, [['Cancel', 'btn'], ['Delete', 'btn btn-danger']]);
    assert.deepEqual(await sent(page, 'getCleanupPreview'), [{ id: 'cleanup.emptyRecycleBin' }]);
    await page.screenshot({ path: join(screenshotDir(), 'cleanup-confirm.png') });
    await closeModal(page, 'Cancel');
    assert.deepEqual(await sent(page, 'executeTweak'), []);

    await page.click(row('cleanup.emptyRecycleBin') + ' .btn-run');
    await closeModal(page, 'Delete');
    await waitForSent(page, 'executeTweak', 1);
    assert.deepEqual(await sent(page, 'executeTweak'), [{ id: 'cleanup.emptyRecycleBin', direction: 'enable' }]);

    // One item; and a preview that failed still asks, without a count.
    await untilShown(page, row('cleanup.clearLogFiles') + ' .btn-run:not([disabled])');
    await page.click(row('cleanup.clearLogFiles') + ' .btn-run');
    assert.equal((await modal(page)).body, '<p>This permanently deletes 1 item (10 B). It can\u2019t be undone.</p>');
    await closeModal(page, 'Cancel');
    await page.click(row('cleanup.clearLogFiles') + ' .btn-run');
    assert.equal((await modal(page)).body, '<p>This permanently deletes what it finds. It can\u2019t be undone.</p>');
    await closeModal(page, 'Cancel');

    // Nothing to delete: no question about "0 items"; the run goes ahead.
    await page.click(row('cleanup.clearLogFiles') + ' .btn-run');
    await waitForSent(page, 'executeTweak', 2);
    assert.equal(await page.$('.modal'), null);
    await waitForToast(page, 'success', 'Clear log files \u2014 done.');
    await untilShown(page, row('cleanup.clearLogFiles') + ' .btn-run:not([disabled])');
    // The folders a run empties, when the host names them.
    await page.click(row('cleanup.clearLogFiles') + ' .btn-run');
    assert.equal((await modal(page)).body, '<p>This permanently deletes what it finds in these folders:</p>' +
      '<ul class="cleanup-folders"><li>C:\\Users\\Ada\\AppData\\Local\\Temp</li><li>C:\\Windows\\Prefetch</li></ul><p>It can\u2019t be undone.</p>');
    await closeModal(page, 'Cancel');
    await page.click(row('cleanup.clearLogFiles') + ' .btn-run');
    assert.equal((await modal(page)).body, '<p>This permanently deletes 2 items (2.00 KB) in these folders:</p>' +
      '<ul class="cleanup-folders"><li>C:\\Windows\\Temp</li></ul><p>It can\u2019t be undone.</p>');
    await page.screenshot({ path: join(screenshotDir(), 'cleanup-confirm-folders.png') });
    await closeModal(page, 'Cancel');
    assert.equal((await sent(page, 'executeTweak')).length, 2);
    assert.deepEqual(errors, []);
    await page.close();
  });
});
