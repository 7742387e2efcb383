// The NVIDIA tab's driver card over the host's recorded answers (tests/golden/nvidia/):
// hidden, the model pick, the ready view with its branch switch and options, the install with
// its progress, cancel and outcome, and an install that outlives a tab switch.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { goldenRecord, pushEvent } from './support/fake-host.mjs';
import { screenshotDir, startBrowser, until, untilShown } from './support/harness.mjs';
import { closeModal, modal, openTab, sent, settle, shellPage, tweakGolden, waitForSent, waitForToast } from './support/tweak-pages.mjs';

const nv = (name, extra = {}) => ({ payload: goldenRecord('nvidia/' + name + '.json'), ...extra });
const base = { getTweaks: tweakGolden('tweaks_nvidia'), gpuVendors: tweakGolden('gpu_nvidia') };

let browser;
before(async () => { browser = await startBrowser(); });
after(async () => { await browser?.close(); });

async function chips(page) {
  return page.$$eval('.nvdriver-chips .nvdriver-chip', (els) => els.map((e) => e.textContent));
}

describe('NVIDIA driver card', () => {
  test('no card without the feature or without an NVIDIA GPU', async () => {
    for (const status of ['status_unavailable', 'status_no_gpu']) {
      const { page } = await shellPage(browser, { ...base, nvidiaDriverStatus: nv(status) });
      await openTab(page, 'nvidia');
      await waitForSent(page, 'nvidiaDriverStatus', 1);
      await settle(page);
      assert.equal(await page.innerHTML('#nvdriver-card'), '', status);
      await page.close();
    }
  });

  test('an unidentified card asks for the model; an empty list is an error with its text', async () => {
    const { page } = await shellPage(browser, {
      ...base,
      nvidiaDriverStatus: [nv('status_manual'), nv('status_manual'), nv('status_update')],
      nvidiaDriverGpuList: [nv('gpu_list'), nv('gpu_list'), nv('gpu_list_failed')],
    });
    await openTab(page, 'nvidia');
    await untilShown(page, '.nvdriver-pick-select:not([disabled])');
    assert.equal(await page.textContent('.nvdriver-pick-text'),
      'We couldn\u2019t detect your graphics card automatically. Pick your model to continue.');
    assert.deepEqual(await page.$$eval('.nvdriver-pick-select option', (els) => els.map((o) => [o.textContent, o.disabled])),
      [['Select your GPU\u2026', true], ['GeForce GTX 1080', false], ['GeForce RTX 3060 Laptop GPU', false], ['GeForce RTX 4070', false]]);
    assert.equal(await page.$eval('.nvdriver-pick-go', (b) => b.disabled), true);
    await page.selectOption('.nvdriver-pick-select', 'GeForce RTX 3060 Laptop GPU');
    await page.click('.nvdriver-pick-go');
    // Still not matched: the picker again, with its note.
    await untilShown(page, '.nvdriver-pick-msg:has-text("That model still couldn\u2019t be matched \u2014 try another.")');
    await untilShown(page, '.nvdriver-pick-select:not([disabled])');
    await page.selectOption('.nvdriver-pick-select', 'GeForce RTX 4070');
    await page.click('.nvdriver-pick-go');
    await untilShown(page, '.nvdriver-install');
    assert.deepEqual((await sent(page, 'nvidiaDriverStatus')).slice(1), [{ gpuName: 'GeForce RTX 3060 Laptop GPU' }, { gpuName: 'GeForce RTX 4070' }]);
    await page.close();

    const second = await shellPage(browser, { ...base, nvidiaDriverStatus: nv('status_manual'), nvidiaDriverGpuList: nv('gpu_list_failed') });
    await openTab(second.page, 'nvidia');
    await untilShown(second.page, '.nvdriver-error');
    assert.equal(await second.page.textContent('.nvdriver-error'), "NVIDIA's product list couldn't be read.");
    await second.page.close();
  });

  test('the ready view: versions, options in step, and a Studio branch NVIDIA does not have', async () => {
    const { page } = await shellPage(browser, { ...base, nvidiaDriverStatus: [nv('status_update'), nv('status_no_studio')] });
    await openTab(page, 'nvidia');
    await untilShown(page, '.nvdriver-install');
    assert.equal(await page.getAttribute('#nvdriver-card .card', 'class'), 'card nvdriver nvdriver--update');
    assert.equal(await page.textContent('.nvdriver-pill'), 'Update available');
    assert.equal(await page.textContent('.nvdriver-gpu-name'), 'NVIDIA GeForce RTX 4070');
    assert.deepEqual(await page.$$eval('.nvdriver-version-value', (els) => els.map((e) => e.textContent)), ['560.94', '566.36']);
    assert.equal(await page.textContent('.nvdriver-size'), '687.43 MB');
    assert.equal(await page.textContent('.nvdriver-install'), 'Install clean driver');
    assert.deepEqual(await chips(page), ['\u2212Telemetry', '\u2212NVIDIA App', '\u2212ShadowPlay', '\u2212FrameView', '\u2212PhysX']);
    await page.click('#nvdriver-shadowplay');
    assert.equal(await page.isChecked('#nvdriver-nvapp'), true);
    assert.deepEqual(await chips(page), ['\u2212FrameView', '\u2212PhysX']);
    await page.click('#nvdriver-nvapp');
    assert.equal(await page.isChecked('#nvdriver-shadowplay'), false);
    await page.click('#nvdriver-hdaudio');
    assert.deepEqual(await chips(page), ['\u2212Telemetry', '\u2212NVIDIA App', '\u2212ShadowPlay', '\u2212FrameView', '\u2212PhysX', '\u2212HDMI/DP audio']);
    await page.screenshot({ path: join(screenshotDir(), 'nvdriver-ready.png') });

    await page.click('.nvdriver-branch-opt[data-studio="1"]');
    await waitForToast(page, 'warning', 'NVIDIA has no Studio driver for this GPU and OS combination.');
    assert.deepEqual((await sent(page, 'nvidiaDriverStatus'))[1], { studio: true, gpuName: 'NVIDIA GeForce RTX 4070' });
    await untilShown(page, '.nvdriver-branch-opt.is-active[data-studio="0"]');
    assert.equal(await page.textContent('.nvdriver-version-label >> nth=1'), 'Latest Game Ready');
    await page.close();
  });

  test('an install: confirm, progress, the cancel gone once setup runs, the done view', async () => {
    const { page } = await shellPage(browser, {
      ...base, nvidiaDriverStatus: nv('status_update'), nvidiaDriverInstall: nv('install_reboot', { held: true }),
    });
    await openTab(page, 'nvidia');
    await untilShown(page, '.nvdriver-install');
    await page.click('#nvdriver-physx');
    await page.click('.nvdriver-install');
    const box = await modal(page);
    assert.equal(box.title, 'Install driver 566.36?');
    assert.ok(box.body.startsWith('<p>The driver downloads straight from NVIDIA (687.43 MB), gets debloated, and installs silently.</p><ul>'), box.body);
    assert.deepEqual(box.buttons.map((b) => b[0]), ['Cancel', 'Install']);
    await closeModal(page, 'Install');
    await untilShown(page, '.nvdriver--busy');
    assert.deepEqual(await sent(page, 'nvidiaDriverInstall'),
      [{ keepHdAudio: true, keepPhysX: true, keepNvApp: false, keepShadowPlay: false, useLocalFile: false }]);
    assert.equal(await page.textContent('#nvdriver-progress-label'), 'Starting\u2026');

    await pushEvent(page, 'nvidiaDriverProgress', goldenRecord('nvidia/progress_downloading.json'));
    await until(page, () => document.getElementById('nvdriver-progress-bar').style.width === '42%');
    assert.equal(await page.textContent('#nvdriver-progress-label'), 'Downloading driver from NVIDIA\u2026 42%');
    assert.equal(await page.$eval('#nvdriver-progress-bar', (b) => b.classList.contains('nvdriver-progress-bar--busy')), false);
    await pushEvent(page, 'nvidiaDriverProgress', '{"percent":5}');  // no phase: ignored
    await pushEvent(page, 'nvidiaDriverProgress', goldenRecord('nvidia/progress_extracting.json'));
    await untilShown(page, '#nvdriver-progress-bar.nvdriver-progress-bar--busy');
    assert.equal(await page.$eval('#nvdriver-progress-bar', (b) => b.style.width), '100%');
    assert.deepEqual(await page.$$eval('.nvdriver-step', (els) => els.map((e) => e.className)),
      ['nvdriver-step is-done', 'nvdriver-step is-active', 'nvdriver-step']);
    assert.ok(await page.$('#nvdriver-cancel'));
    await pushEvent(page, 'nvidiaDriverProgress', goldenRecord('nvidia/progress_installing.json'));
    await until(page, () => !document.getElementById('nvdriver-cancel'));
    assert.equal(await page.textContent('#nvdriver-warning'), 'Don\u2019t shut down or restart your PC while this runs.');
    await page.screenshot({ path: join(screenshotDir(), 'nvdriver-installing.png') });

    await page.evaluate(() => window.__host.release('nvidiaDriverInstall'));
    await untilShown(page, '.nvdriver--done');
    assert.equal(await page.textContent('.nvdriver-done-title'), 'Driver installed clean');
    assert.equal(await page.textContent('.nvdriver-done-text'),
      'Restart your PC to finish, then re-apply your NVIDIA toggles below \u2014 driver installs reset them.');
    await waitForSent(page, 'getTweaks', 2);  // the tab's list shows the state after the install
    await page.close();
  });

  test('cancel, a dismissed file dialog, and an outcome that arrives on another tab', async () => {
    const { page } = await shellPage(browser, {
      ...base,
      nvidiaDriverStatus: nv('status_current'),
      nvidiaDriverInstall: [nv('install_cancelled', { held: true }), nv('install_cancelled'), nv('install_failed', { held: true })],
      nvidiaDriverCancel: { payload: '{"ok":true}' },
    });
    await openTab(page, 'nvidia');
    await untilShown(page, '.nvdriver-install');
    assert.equal(await page.textContent('.nvdriver-install'), 'Reinstall clean driver');
    await page.click('.nvdriver-install');
    await closeModal(page, 'Install');
    await untilShown(page, '#nvdriver-cancel');
    await page.click('#nvdriver-cancel');
    assert.equal(await page.textContent('#nvdriver-cancel'), 'Cancelling\u2026');
    await waitForSent(page, 'nvidiaDriverCancel', 1);
    await page.evaluate(() => window.__host.release('nvidiaDriverInstall'));
    await waitForSent(page, 'nvidiaDriverStatus', 2);
    await untilShown(page, '.nvdriver-install');

    // The file dialog closed without a file: the fresh card, no toast.
    await page.click('.nvdriver-import');
    const box = await modal(page);
    assert.equal(box.title, 'Import a driver package?');
    assert.deepEqual(box.buttons.map((b) => b[0]), ['Cancel', 'Choose file']);
    await closeModal(page, 'Choose file');
    await waitForSent(page, 'nvidiaDriverStatus', 3);
    await untilShown(page, '.nvdriver-install');
    assert.equal((await sent(page, 'nvidiaDriverInstall'))[1].useLocalFile, true);
    assert.equal(await page.$('.toast'), null);

    // Leaving during an install and coming back shows it again; the outcome is a toast elsewhere.
    await page.click('.nvdriver-install');
    await closeModal(page, 'Install');
    await untilShown(page, '.nvdriver--busy');
    await pushEvent(page, 'nvidiaDriverProgress', goldenRecord('nvidia/progress_downloading.json'));
    await openTab(page, 'radeon');
    await openTab(page, 'nvidia');
    await untilShown(page, '.nvdriver--busy');
    assert.equal(await page.textContent('#nvdriver-progress-label'), 'Downloading driver from NVIDIA\u2026 42%');
    await openTab(page, 'radeon');
    await page.evaluate(() => window.__host.release('nvidiaDriverInstall'));
    await waitForToast(page, 'error', 'NVIDIA\'s installer exited with code 2.');
    await page.close();
  });

  test('a failed install is an error toast; the card keeps the picked model and the choices, and Retry repeats it', async () => {
    const failed = '{"success":false,"message":"The driver couldn\'t be downloaded from NVIDIA (the server answered 404). Try again later.","rebootRequired":false,"cancelled":false}';
    const { page, errors } = await shellPage(browser, {
      ...base,
      nvidiaDriverStatus: [nv('status_manual'), nv('status_picked')],
      nvidiaDriverGpuList: nv('gpu_list'),
      nvidiaDriverInstall: [{ payload: failed }, nv('install_ok')],
    });
    await openTab(page, 'nvidia');
    await untilShown(page, '.nvdriver-pick-select:not([disabled])');
    await page.selectOption('.nvdriver-pick-select', 'GeForce RTX 4070');
    await page.click('.nvdriver-pick-go');
    await untilShown(page, '.nvdriver-install');
    await page.click('#nvdriver-physx');
    await page.click('.nvdriver-install');
    await closeModal(page, 'Install');
    await waitForToast(page, 'error', 'The driver couldn\'t be downloaded from NVIDIA (the server answered 404). Try again later.');
    await untilShown(page, '.nvdriver-retry-install');
    assert.equal(await page.textContent('.nvdriver-gpu-name'), 'NVIDIA GeForce RTX 4070');
    assert.equal(await page.$eval('#nvdriver-physx', (b) => b.checked), true);
    assert.equal(await page.$('.nvdriver-pick-select'), null);
    assert.equal((await sent(page, 'nvidiaDriverStatus')).length, 2, 'the card was not fetched afresh');
    await page.screenshot({ path: join(screenshotDir(), 'nvdriver-install-failed.png') });
    await page.click('.nvdriver-retry-install');
    await closeModal(page, 'Install');
    await untilShown(page, '.nvdriver--done');
    const installs = await sent(page, 'nvidiaDriverInstall');
    assert.equal(installs.length, 2);
    assert.deepEqual(installs[1], installs[0]);
    assert.equal(installs[0].keepPhysX, true);
    assert.deepEqual(errors, []);
    await page.close();
  });
});
