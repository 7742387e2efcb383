// The network tab: its list without the NIC features, the NIC features card and its apply
// (one change after the other, never overlapping), and the QoS section below.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { screenshotDir, startBrowser, until, untilShown } from './support/harness.mjs';
import {
  fx, mainLayout, openTab, row, sent, shellPage, systemGolden, toasts, waitForSent, tweakGolden,
} from './support/tweak-pages.mjs';

let browser;
before(async () => { browser = await startBrowser(); });
after(async () => { await browser?.close(); });

// The host's text of a change that did not take effect (tests/golden/tweaks/execute_mismatch.json).
const MISMATCH = 'The change didn\'t take effect on this PC \u2014 it may require a different Windows edition or administrator rights.';

describe('network tab', () => {
  const network = (extra = {}) => ({ getTweaks: fx('list_network'), getDscpState: systemGolden('dscp_state'), ...extra });
  const nicSwitch = (id) => '#nic-features-card .mitigation-row[data-id="' + id + '"] .toggle';
  const nicIntents = (page) => page.$$eval('#nic-features-card .mitigation-row', (els) => els.map((r) => [r.dataset.id,
    r.querySelector('.toggle').classList.contains('toggle--on')]));

  test('the list without NIC features, the NIC card, then the QoS section; nothing to apply', async () => {
    const { page, errors } = await shellPage(browser, network({ getTweaks: tweakGolden('tweaks_network') }));
    await openTab(page, 'network');
    await untilShown(page, '#dscp-host #dscp-create');
    assert.deepEqual(await mainLayout(page),
      ['page-header', 'tweak-list', 'nic-features-host', 'dscp-host']);
    assert.equal(await page.textContent('.page-title'), 'Network');
    assert.deepEqual(await page.$$eval('#tweak-list .tweak-row', (els) => els.map((e) => e.dataset.id)), ['network.noDelay']);
    assert.equal(await page.textContent('#nic-features-card h2.mitigation-group-title'), 'NIC FeaturesDisable');
    assert.ok(await page.$('#nic-features-card h2 .group-icon svg'));
    assert.deepEqual(await nicIntents(page), [['network.disableIpv6', false], ['network.disableLldp', true]]);
    assert.equal(await page.textContent('#nic-features-card .mitigation-row[data-id="network.disableIpv6"] .mitigation-blurb'),
      'Unbinds IPv6 from every adapter.');
    assert.deepEqual(await page.$$eval('.mitigations-actions button', (els) => els.map((b) => [b.id, b.textContent])),
      [['nic-features-check-all', 'Check all'], ['nic-features-apply', 'Apply']]);

    await page.click('#nic-features-apply');
    await untilShown(page, '.toast--info');
    assert.deepEqual(await toasts(page, 'info'), ['No changes to apply.']);
    // Switching back and forth is no change either.
    await page.click(nicSwitch('network.disableIpv6'));
    await page.click(nicSwitch('network.disableIpv6'));
    await page.click('#nic-features-apply');
    await until(page, () => document.querySelectorAll('.toast--info').length === 2);
    assert.deepEqual(await sent(page, 'prefetchTweakActions'), []);
    assert.deepEqual(await sent(page, 'executeTweak'), []);
    await page.screenshot({ path: join(screenshotDir(), 'tweaks-network.png'), fullPage: true });
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('three changes, one failing: prefetched once, run one after the other, two succeeded and one failed', async () => {
    const { page } = await shellPage(browser, network({
      prefetchTweakActions: { error: 'Couldn\u2019t reach the server' },
      executeTweak: [tweakGolden('success', { held: true }), tweakGolden('execute_mismatch', { held: true }), tweakGolden('success', { held: true })],
    }));
    await openTab(page, 'network');
    await untilShown(page, '#nic-features-card');
    await page.click(nicSwitch('network.lso'));
    await page.click('#nic-features-check-all');
    assert.deepEqual(await nicIntents(page), [['network.lso', true], ['network.rss', true], ['network.eee', true]]);
    await page.click(nicSwitch('network.lso'));
    await page.click('#nic-features-apply');
    for (let n = 1; n <= 3; n++) {
      await waitForSent(page, 'executeTweak', n);
      assert.equal((await sent(page, 'executeTweak')).length, n, 'the next change waits for the answer to this one');
      // A redrawn card offers no Apply, and a second Apply starts nothing.
      await page.click(nicSwitch('network.lso'));
      await page.click(nicSwitch('network.lso'));
      assert.deepEqual(await page.$eval('#nic-features-apply', (b) => [b.textContent, b.disabled]), ['Applying\u2026', true]);
      await page.$eval('#nic-features-apply', (b) => { b.disabled = false; b.click(); });
      await page.evaluate(() => window.__host.release('executeTweak'));
    }
    await untilShown(page, '.toast--info');
    assert.deepEqual(await toasts(page, 'info'), ['2 succeeded, 1 failed. Receive side scaling: ' + MISMATCH]);
    await page.clock.runFor(300);  // the toast slides in
    await page.screenshot({ path: join(screenshotDir(), 'nic-features-failed.png') });
    assert.deepEqual(await sent(page, 'prefetchTweakActions'), [{ ids: ['network.lso', 'network.rss', 'network.eee'] }]);
    assert.deepEqual(await sent(page, 'executeTweak'), [{ id: 'network.lso', direction: 'disable' },
      { id: 'network.rss', direction: 'enable' }, { id: 'network.eee', direction: 'enable' }]);
    // The tab is drawn again from the system's states.
    await waitForSent(page, 'getTweaks', 2);
    await page.close();
  });

  test('all changes failing is an error; one change is "1 NIC binding updated."', async () => {
    const { page } = await shellPage(browser, network({
      prefetchTweakActions: tweakGolden('success'),
      executeTweak: [{ error: 'Access denied' }, tweakGolden('success')],
    }));
    await openTab(page, 'network');
    await untilShown(page, '#nic-features-card');
    await page.click(nicSwitch('network.eee'));
    await page.click('#nic-features-apply');
    await untilShown(page, '.toast--error');
    assert.deepEqual(await toasts(page, 'error'), ['0 succeeded, 1 failed. Energy efficient Ethernet: Access denied.']);
    // The switches are drawn again from the system, which still says off.
    await waitForSent(page, 'getTweaks', 2);
    await untilShown(page, '#nic-features-card');
    assert.deepEqual(await nicIntents(page), [['network.lso', true], ['network.rss', false], ['network.eee', false]]);
    await page.click(nicSwitch('network.eee'));
    await page.click('#nic-features-apply');
    await untilShown(page, '.toast--success');
    assert.deepEqual(await toasts(page, 'success'), ['1 NIC binding updated.']);
    await page.close();
  });

  test('after an apply that failed the switches show the system, also after leaving and coming back', async () => {
    const { page } = await shellPage(browser, network({
      prefetchTweakActions: tweakGolden('success'),
      executeTweak: tweakGolden('execute_mismatch'),
    }));
    await openTab(page, 'network');
    await untilShown(page, '#nic-features-card');
    await page.click('#nic-features-check-all');
    await page.click('#nic-features-apply');
    await untilShown(page, '.toast--error');
    // One reason shared by both is given once, after both names.
    assert.deepEqual(await toasts(page, 'error'), ['0 succeeded, 2 failed. Receive side scaling, Energy efficient Ethernet: ' + MISMATCH]);
    await waitForSent(page, 'getTweaks', 2);
    await until(page, () => document.querySelector('#nic-features-card #nic-features-apply:not([disabled])'));
    assert.deepEqual(await nicIntents(page), [['network.lso', true], ['network.rss', false], ['network.eee', false]]);
    await openTab(page, 'basic');
    await openTab(page, 'network');
    await waitForSent(page, 'getTweaks', 4);
    await untilShown(page, '#nic-features-card');
    assert.deepEqual(await nicIntents(page), [['network.lso', true], ['network.rss', false], ['network.eee', false]]);
    await page.close();
  });

  test('a failed list shows its text and no NIC card or QoS section', async () => {
    const { page } = await shellPage(browser, network({ getTweaks: { error: 'Server unreachable' } }));
    await openTab(page, 'network');
    await untilShown(page, '#tweak-list .tweak-empty');
    assert.equal(await page.textContent('#tweak-list .tweak-empty'), 'Failed to load tweaks: Server unreachable');
    assert.deepEqual([await page.innerHTML('#nic-features-host'), await page.innerHTML('#dscp-host')], ['', '']);
    assert.deepEqual(await sent(page, 'getDscpState'), []);
    await page.close();
  });

  test('a change the page timed out on is waited for before the next one is sent', async () => {
    // The page's clock is moved by the test, so the 60 s time-out passes at once.
    const { page } = await shellPage(browser, network({
      prefetchTweakActions: tweakGolden('success'),
      executeTweak: [tweakGolden('success', { held: true }), tweakGolden('success')],
    }));
    await openTab(page, 'network');
    await untilShown(page, '#nic-features-card');
    await page.click(nicSwitch('network.rss'));
    await page.click(nicSwitch('network.eee'));
    await page.click('#nic-features-apply');
    await waitForSent(page, 'executeTweak', 1);
    await page.clock.fastForward(61000);
    await untilShown(page, '.toast--info');
    assert.deepEqual(await toasts(page, 'info'), ['Still applying \u2014 waiting for Windows to finish the current change\u2026']);
    assert.equal((await sent(page, 'executeTweak')).length, 1);
    await page.evaluate(() => window.__host.release('executeTweak'));
    await untilShown(page, '.toast--success');
    // The late answer counts: it was a success.
    assert.deepEqual(await toasts(page, 'success'), ['2 NIC bindings updated.']);
    assert.deepEqual(await sent(page, 'executeTweak'), [{ id: 'network.rss', direction: 'enable' }, { id: 'network.eee', direction: 'enable' }]);
    await page.close();
  });
});

