// Choice, scheduling and service-list rows of the tweak pages.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { screenshotDir, startBrowser, until, untilShown } from './support/harness.mjs';
import {
  fx, openTab, row, sent, shellPage, toasts, waitForSent, waitForToast, tweakGolden,
} from './support/tweak-pages.mjs';

let browser;
before(async () => { browser = await startBrowser(); });
after(async () => { await browser?.close(); });

describe('choice and scheduling rows', () => {
  test('the current value, the unset entry, a change sent, and a refused change back at what the host holds', async () => {
    const { page } = await shellPage(browser, {
      getTweaks: fx('list_advanced'),
      getChoiceTweakValue: { byPayload: 'id', cases: { 'advanced.choice': fx('choice_value'),
        'advanced.bare': tweakGolden('choice_value_unset'), 'advanced.processScheduling': { payload: '{"value":"26"}' } } },
      getServiceStates: fx('service_states'),
      setChoiceTweak: [tweakGolden('success', { held: true }), { payload: '{"success":false,"message":"Registry key is not accessible."}' },
        { error: 'Bridge call failed' }, { payload: '{"success":false}' }],
    });
    await openTab(page, 'advanced');
    await until(page, () => document.querySelectorAll('.tweak-row--sched option').length > 1);
    const options = (id) => page.$$eval(row(id) + ' option', (els) => els.map((o) => [o.value, o.textContent]));
    assert.deepEqual(await options('advanced.choice'), [['', 'Not set (default = 1)'], ['1', 'One'], ['2', 'Two \u2605 recommended']]);
    assert.equal(await page.$eval(row('advanced.choice') + ' select', (s) => s.value), '2');
    assert.deepEqual(await options('advanced.bare'), [['', 'Not set'], ['0', 'Off'], ['1', 'On']]);
    assert.equal(await page.$eval(row('advanced.bare') + ' select', (s) => s.selectedIndex), 0);

    // Choosing the unset entry sends null; the select is disabled while the host works.
    await page.selectOption(row('advanced.choice') + ' select', '');
    await waitForSent(page, 'setChoiceTweak', 1);
    assert.equal(await page.$eval(row('advanced.choice') + ' select', (s) => s.disabled), true);
    await page.evaluate(() => window.__host.release('setChoiceTweak'));
    await untilShown(page, '.toast--success');
    assert.deepEqual(await toasts(page, 'success'), ['Timer mode updated.']);

    // Nothing was written: the select reads the host's value again, which is still unset.
    const failures = ['Registry key is not accessible.', 'Bridge call failed', 'Failed to apply.'];
    for (const [i, value] of ['1', '0', '1'].entries()) {
      await page.selectOption(row('advanced.bare') + ' select', value);
      await waitForToast(page, 'error', failures[i]);
      assert.deepEqual(await page.$eval(row('advanced.bare') + ' select', (s) => [s.value, s.selectedIndex, s.disabled]), ['', 0, false]);
    }
    assert.deepEqual((await sent(page, 'getChoiceTweakValue')).filter((p) => p.id === 'advanced.bare').length, 4);
    assert.deepEqual(await sent(page, 'setChoiceTweak'), [{ id: 'advanced.choice', value: null },
      { id: 'advanced.bare', value: '1' }, { id: 'advanced.bare', value: '0' }, { id: 'advanced.bare', value: '1' }]);
    await page.close();
  });

  test('Radeon frames: a refused value goes back to the host\'s, or to the one shown before when that cannot be read', async () => {
    const { page } = await shellPage(browser, {
      getTweaks: tweakGolden('tweaks_radeon'),
      gpuVendors: tweakGolden('gpu_both'),
      getChoiceTweakValue: [{ payload: '{"value":"1"}' }, { payload: '{"value":"1"}' }, { error: 'Registry busy' }, { payload: '{"value":"3"}' }],
      setChoiceTweak: [{ payload: '{"success":false,"message":"Invalid pre-rendered-frames value: 2x"}' }, tweakGolden('choice_key_inaccessible'),
        tweakGolden('success')],
    });
    await openTab(page, 'radeon');
    const select = row('radeon.prerenderedFrames') + ' select';
    await until(page, (s) => document.querySelector(s).value === '1', select);
    const shown = () => page.$eval(select, (s) => [s.value, s.options[s.selectedIndex].textContent, s.disabled]);
    await page.selectOption(select, '2');
    await waitForToast(page, 'error', 'Invalid pre-rendered-frames value: 2x');
    assert.deepEqual(await shown(), ['1', '1 frame \u2605 recommended', false]);
    await page.selectOption(select, '3');
    await waitForToast(page, 'error', 'Registry key is not accessible.');
    assert.deepEqual(await shown(), ['1', '1 frame \u2605 recommended', false]);
    // A change that was written is kept without asking again.
    await page.selectOption(select, '2');
    await waitForToast(page, 'success', 'Pre-rendered frames updated.');
    assert.deepEqual(await shown(), ['2', '2 frames', false]);
    assert.equal((await sent(page, 'getChoiceTweakValue')).length, 3);
    await page.close();
  });

  test('the scheduling table: labels split into columns, a malformed one too, and the current row marked', async () => {
    const { page, errors } = await shellPage(browser, {
      getTweaks: tweakGolden('tweaks_advanced'),
      getChoiceTweakValue: tweakGolden('choice_value_set'),
      setChoiceTweak: tweakGolden('success'),
    });
    await openTab(page, 'advanced');
    const sched = row('advanced.processScheduling');
    await untilShown(page, sched + ' tr.is-current');
    assert.deepEqual(await page.$$eval(sched + ' thead th', (els) => els.map((e) => e.textContent)), ['Value', 'Quantum', 'Type', 'FG boost']);
    assert.deepEqual(await page.$$eval(sched + ' tbody tr', (els) => els.map((tr) => [tr.dataset.value,
      ...Array.from(tr.cells).map((c) => c.textContent)])), [
      ['38', '38 \u2605', 'Short', 'Variable', '3:1'],
      ['2', '2', 'Default', 'Default', '3:1'],
      ['24', '24', 'Long', 'Fixed', '1:1'],
      ['40', '40', 'A label without its separators', '', ''],
    ]);
    assert.equal(await page.getAttribute(sched + ' .sched-star', 'title'), 'Recommended');
    assert.deepEqual(await page.$$eval(sched + ' option', (els) => els.map((o) => o.textContent)),
      ['Default (2)', '38 \u00b7 recommended', '2', '24', '40']);
    assert.equal(await page.textContent(sched + ' .sched-head .tweak-name'), 'Processor scheduling');
    assert.equal(await page.textContent(sched + ' .sched-note'), 'How Windows shares processor time between the program in front and the rest.');
    const current = () => page.$$eval(sched + ' tr.is-current', (els) => els.map((tr) => tr.dataset.value));
    assert.deepEqual(await current(), ['38']);
    await page.selectOption(sched + ' select', '24');
    assert.deepEqual(await current(), ['24']);
    await page.selectOption(sched + ' select', '');
    assert.deepEqual(await current(), []);
    await waitForSent(page, 'setChoiceTweak', 2);
    assert.deepEqual((await sent(page, 'setChoiceTweak')).map((p) => p.value), ['24', null]);

    // Labels of any shape give a row of their own.
    assert.deepEqual(await page.evaluate(() => [null, 7, '', 'A \u00b7 B \u00b7 C \u00b7 D (9)', 'A \u00b7 B \u00b7 3:1']
      .map((l) => window.__vexilTest.parseSchedulingLabel(l))), [
      { length: '', type: '', ratio: '' }, { length: '7', type: '', ratio: '' }, { length: '', type: '', ratio: '' },
      { length: 'A', type: 'B', ratio: 'C \u00b7 D' }, { length: 'A', type: 'B', ratio: '3:1' }]);
    await page.screenshot({ path: join(screenshotDir(), 'tweaks-advanced.png'), fullPage: true });
    assert.deepEqual(errors, []);
    await page.close();
  });
});

describe('service-list cards', () => {
  test('states, the summary, disabling and restoring, and a failed change put back', async () => {
    const { page } = await shellPage(browser, {
      getTweaks: fx('list_advanced'),
      getChoiceTweakValue: tweakGolden('choice_value_unset'),
      getServiceStates: fx('service_states'),
      setServiceStartup: [tweakGolden('success', { held: true }), tweakGolden('success'), { payload: '{"success":false}' },
        { payload: '{"success":false,"message":"Boot and system start types can\\u0027t be set here."}' }],
    });
    await openTab(page, 'advanced');
    const card = row('advanced.services');
    const summary = () => page.textContent(card + ' .tweak-services-summary');
    const service = (name) => card + ' .service-row[data-name="' + name + '"]';
    const look = (name) => page.$eval(service(name), (r) => ({
      meta: r.querySelector('.service-meta').textContent, on: r.querySelector('.toggle').classList.contains('toggle--on'),
      disabled: r.querySelector('.toggle').disabled, missing: r.classList.contains('service-row--missing'),
      title: r.querySelector('.toggle').getAttribute('title'),
    }));
    await until(page, (s) => document.querySelector(s)?.textContent, card + ' .tweak-services-summary');
    assert.deepEqual(await sent(page, 'getServiceStates'), [{ names: ['SvcManual', 'SvcOff', 'SvcGone'] }]);
    assert.equal(await summary(), '1 of 2 disabled (1 not installed).');
    assert.deepEqual(await look('SvcManual'), { meta: 'Manual', on: false, disabled: false, missing: false, title: null });
    assert.deepEqual(await look('SvcOff'), { meta: 'Disabled', on: true, disabled: false, missing: false, title: null });
    assert.deepEqual(await look('SvcGone'), { meta: 'Not installed', on: false, disabled: true, missing: true,
      title: 'This service isn\u2019t installed on your system \u2014 nothing to disable.' });

    await page.click(service('SvcManual') + ' .toggle');
    await waitForSent(page, 'setServiceStartup', 1);
    assert.deepEqual(await look('SvcManual'), { meta: 'Disabling\u2026', on: true, disabled: true, missing: false, title: null });
    await page.evaluate(() => window.__host.release('setServiceStartup'));
    await until(page, () => window.hookCalls === 1);
    assert.deepEqual(await look('SvcManual'), { meta: 'Disabled', on: true, disabled: false, missing: false, title: null });
    assert.equal(await summary(), '2 of 2 disabled (1 not installed).');

    // Restoring goes back to the start type the service is meant to have: 2, Automatic.
    await page.click(service('SvcOff') + ' .toggle');
    await until(page, () => window.hookCalls === 2);
    assert.deepEqual(await look('SvcOff'), { meta: 'Automatic', on: false, disabled: false, missing: false, title: null });
    assert.equal(await summary(), '1 of 2 disabled (1 not installed).');

    // Failures: the old position and what the row showed before, and the host's text or ours.
    for (const text of ['Failed to update SvcOff.', 'Boot and system start types can\'t be set here.']) {
      await page.click(service('SvcOff') + ' .toggle');
      await waitForToast(page, 'error', text);
      assert.deepEqual(await look('SvcOff'), { meta: 'Automatic', on: false, disabled: false, missing: false, title: null });
    }
    assert.equal(await page.evaluate(() => window.hookCalls), 2);
    assert.deepEqual(await sent(page, 'setServiceStartup'), [{ name: 'SvcManual', startupType: 4 }, { name: 'SvcOff', startupType: 2 },
      { name: 'SvcOff', startupType: 4 }, { name: 'SvcOff', startupType: 4 }]);
    await page.close();
  });

  test('every service missing, and a failed read', async () => {
    for (const [reply, text] of [[fx('service_states_none'), 'None of these services are installed on this system.'],
      [{ error: 'Access denied' }, 'Failed to read services: Access denied']]) {
      const { page } = await shellPage(browser, { getTweaks: fx('list_advanced'), getChoiceTweakValue: tweakGolden('choice_value_unset'), getServiceStates: reply });
      await openTab(page, 'advanced');
      const card = row('advanced.services');
      await until(page, (s) => document.querySelector(s)?.textContent, card + ' .tweak-services-summary');
      assert.equal(await page.textContent(card + ' .tweak-services-summary'), text);
      assert.deepEqual(await page.$$eval(card + ' .service-row .toggle', (els) => els.map((b) => b.disabled)), [true, true, true]);
      assert.equal(await page.$$eval(card + ' .service-meta', (els) => els.filter((m) => m.textContent === 'Loading\u2026').length), 0);
      await page.close();
    }
  });
});

