// The tweak category tabs: group headings, row kinds, switches, run buttons, late replies, and
// every server text drawn as text, against the tweak replies in the host's form.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { RECORDS } from './support/fake-host.mjs';
import { screenshotDir, startBrowser, until, untilShown } from './support/harness.mjs';
import {
  fx, openTab, row, sent, settle, shellPage, switchLook, toasts, waitForSent, waitForToast, tweakGolden,
} from './support/tweak-pages.mjs';

let browser;
before(async () => { browser = await startBrowser(); });
after(async () => { await browser?.close(); });

describe('category tabs', () => {
  test('headings per change of group, row kinds and the states the list reply gives', async () => {
    const { page, errors } = await shellPage(browser, { getTweaks: fx('list_basic') });
    await openTab(page, 'basic');
    await untilShown(page, row('basic.run'));
    assert.deepEqual(await sent(page, 'getTweaks'), [{ category: 'Basic' }]);
    assert.equal(await page.textContent('.page-title'), 'Basic');
    assert.equal(await page.textContent('.page-subtitle'), 'Core Windows optimizations.');

    // Groups General, General, none, General, Maintenance: the heading General shows twice.
    const layout = await page.$$eval('#tweak-list > *', (els) => els.map((e) => (e.classList.contains('tweak-group-header')
      ? 'heading:' + e.textContent + (e.querySelector('.group-icon svg') ? '+icon' : '') : e.dataset.id)));
    assert.deepEqual(layout, ['heading:General+icon', 'basic.a1', 'basic.a2', 'basic.loose', 'heading:General+icon',
      'basic.a3', 'heading:Maintenance & Reporting+icon', 'basic.run']);

    const partialTitle = 'Applied to some devices/settings but not all \u2014 re-apply recommended.';
    assert.deepEqual(await switchLook(page, row('basic.a1') + ' .toggle'), { on: true, checked: 'true', partial: false, title: null, disabled: false });
    assert.deepEqual(await switchLook(page, row('basic.a2') + ' .toggle'), { on: true, checked: 'true', partial: true, title: partialTitle, disabled: false });
    assert.deepEqual(await switchLook(page, row('basic.loose') + ' .toggle'), { on: false, checked: 'false', partial: false, title: null, disabled: false });
    assert.equal(await page.textContent(row('basic.a1') + ' .tweak-description'), 'First of the group.');
    assert.equal(await page.$(row('basic.a2') + ' .tweak-description'), null);

    // The preview is a native disclosure with its own caption when the server gives none.
    assert.equal(await page.getAttribute(row('basic.a3'), 'class'), 'tweak-row tweak-row--has-preview');
    assert.equal(await page.textContent(row('basic.a3') + ' summary.tweak-preview-summary'), 'Preview the 2 settings this applies');
    assert.deepEqual(await page.$$eval(row('basic.a3') + ' .tweak-preview-list li', (els) => els.map((e) => e.textContent)), ['Line one', 'Line two']);
    assert.equal(await page.textContent(row('basic.run') + ' .btn-run'), 'Run');
    await page.click(row('basic.a3') + ' summary');
    await page.screenshot({ path: join(screenshotDir(), 'tweaks-basic.png') });
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('a switch: the direction, one run at a time, the old position after a failure, partial cleared after success', async () => {
    const { page } = await shellPage(browser, {
      getTweaks: fx('list_basic'),
      executeTweak: [tweakGolden('success', { held: true }), tweakGolden('execute_mismatch'), { error: 'Bridge said no' }, tweakGolden('success'), tweakGolden('success')],
    });
    await openTab(page, 'basic');
    await untilShown(page, row('basic.loose'));

    // No state is drawn off; switching it on sends "enable" and draws it on at once, disabled.
    await page.click(row('basic.loose') + ' .toggle');
    await waitForSent(page, 'executeTweak', 1);
    assert.deepEqual(await switchLook(page, row('basic.loose') + ' .toggle'), { on: true, checked: 'true', partial: false, title: null, disabled: true });
    await page.$eval(row('basic.loose') + ' .toggle', (b) => b.click()); // ignored while outstanding
    await page.evaluate(() => window.__host.release('executeTweak'));
    await until(page, (s) => !document.querySelector(s).disabled, row('basic.loose') + ' .toggle');
    assert.equal(await page.evaluate(() => window.hookCalls), 1);

    // A failed reply and a rejected call both put the switch back and show the text.
    for (const text of ['The change didn\'t take effect on this PC \u2014 it may require a different Windows edition or administrator rights.',
      'Bridge said no']) {
      await page.click(row('basic.a3') + ' .toggle');
      await waitForToast(page, 'error', text);
      assert.deepEqual(await switchLook(page, row('basic.a3') + ' .toggle'), { on: false, checked: 'false', partial: false, title: null, disabled: false });
    }
    assert.equal(await page.evaluate(() => window.hookCalls), 1);

    // The partial switch goes off and on again: drawn on, without the partial colour and title.
    await page.click(row('basic.a2') + ' .toggle');
    await until(page, () => window.hookCalls === 2);
    await page.click(row('basic.a2') + ' .toggle');
    await until(page, () => window.hookCalls === 3);
    assert.deepEqual(await switchLook(page, row('basic.a2') + ' .toggle'), { on: true, checked: 'true', partial: false, title: null, disabled: false });

    assert.deepEqual(await sent(page, 'executeTweak'), [
      { id: 'basic.loose', direction: 'enable' }, { id: 'basic.a3', direction: 'enable' }, { id: 'basic.a3', direction: 'enable' },
      { id: 'basic.a2', direction: 'disable' }, { id: 'basic.a2', direction: 'enable' }]);
    await page.close();
  });

  test('a switch whose run failed half-way is drawn partly on and offers the revert list', async () => {
    const { page } = await shellPage(browser, {
      getTweaks: fx('list_basic'),
      executeTweak: [tweakGolden('execute_partly_on'), tweakGolden('success')],
    });
    await openTab(page, 'basic');
    await untilShown(page, row('basic.loose'));
    // The switch says what the toast says: switching it off reverts what was done.
    const partialTitle = 'Some changes were made; switch it off to revert them.';
    await page.click(row('basic.loose') + ' .toggle');
    await waitForToast(page, 'error',
      'Cannot start "gone-tool.exe": the program is not in the system folders. Some changes were made; switch it off to revert them.');
    assert.deepEqual(await switchLook(page, row('basic.loose') + ' .toggle'), { on: true, checked: 'true', partial: true, title: partialTitle, disabled: false });
    assert.equal(await page.evaluate(() => window.hookCalls), 1, 'the system changed');
    await page.click(row('basic.loose') + ' .toggle');
    await until(page, () => window.hookCalls === 2);
    assert.deepEqual(await switchLook(page, row('basic.loose') + ' .toggle'), { on: false, checked: 'false', partial: false, title: null, disabled: false });
    assert.deepEqual(await sent(page, 'executeTweak'), [{ id: 'basic.loose', direction: 'enable' }, { id: 'basic.loose', direction: 'disable' }]);
    await page.close();
  });

  test('a run button: a failure leaves the tab as it was, a success re-renders it', async () => {
    const { page } = await shellPage(browser, {
      getTweaks: fx('list_basic'),
      executeTweak: [tweakGolden('execute_mismatch', { held: true }), tweakGolden('success')],
    });
    await openTab(page, 'basic');
    await untilShown(page, row('basic.run'));
    await page.click(row('basic.run') + ' .btn-run');
    await waitForSent(page, 'executeTweak', 1);
    assert.deepEqual(await page.$eval(row('basic.run') + ' .btn-run', (b) => [b.textContent, b.disabled]), ['Running\u2026', true]);
    await page.evaluate(() => window.__host.release('executeTweak'));
    await untilShown(page, '.toast--error');
    assert.deepEqual(await page.$eval(row('basic.run') + ' .btn-run', (b) => [b.textContent, b.disabled]), ['Run', false]);
    assert.equal((await sent(page, 'getTweaks')).length, 1);
    // The list element is the same one: nothing was redrawn.
    await page.evaluate(() => { document.getElementById('tweak-list').dataset.marker = 'first'; });

    await page.click(row('basic.run') + ' .btn-run');
    await untilShown(page, '.toast--success');
    // The name is what the run does: the toast says it is done.
    assert.deepEqual(await toasts(page, 'success'), ['Flush caches \u2014 done.']);
    await waitForSent(page, 'getTweaks', 2);
    await untilShown(page, row('basic.run'));
    assert.equal(await page.evaluate(() => document.getElementById('tweak-list').dataset.marker), undefined);
    assert.deepEqual(await sent(page, 'executeTweak'), [{ id: 'basic.run', direction: 'enable' }, { id: 'basic.run', direction: 'enable' }]);
    await page.close();
  });

  test('a reply that arrives after the user moved on changes nothing on screen', async () => {
    for (const late of [fx('list_basic', { held: true }), { error: 'Server unreachable', held: true }]) {
      const { page } = await shellPage(browser, { getTweaks: [late, tweakGolden('tweaks_mitigations')] });
      await openTab(page, 'basic');
      await waitForSent(page, 'getTweaks', 1);
      await openTab(page, 'privacy');
      await untilShown(page, row('mitigations.cfg'));
      const before = await page.innerHTML('#app-main');
      await page.evaluate(() => window.__host.release('getTweaks'));
      await settle(page);
      assert.equal(await page.innerHTML('#app-main'), before);
      assert.equal(await page.$('.tweak-empty'), null);
      await page.close();
    }
  });

  test('failures and empty lists read as text in the list', async () => {
    const { page } = await shellPage(browser, { getTweaks: [{ error: 'No catalog <b>yet</b>' }, { payload: RECORDS.unknownType('getTweaks') },
      tweakGolden('tweaks_empty')] });
    await openTab(page, 'power');
    await untilShown(page, '#tweak-list .tweak-empty');
    assert.equal(await page.textContent('#tweak-list .tweak-empty'), 'Failed to load tweaks: No catalog <b>yet</b>');
    // A host without the handler answers with an ordinary record that carries the error.
    await openTab(page, 'privacy');
    await until(page, () => document.querySelector('#tweak-list .tweak-empty')?.textContent === 'Failed to load tweaks: Unknown message type: getTweaks');
    await openTab(page, 'appearance');
    await until(page, () => document.querySelector('#tweak-list .tweak-empty')?.textContent === 'No tweaks available in this category yet.');
    await page.close();
  });

  test('the host\'s list: every row kind, headings per change of group', async () => {
    const { page, errors } = await shellPage(browser, {
      getTweaks: tweakGolden('tweaks_basic'),
      getChoiceTweakValue: tweakGolden('choice_value_set'),
      getServiceStates: { payload: '{"services":[{"name":"XblGameSave","present":true,"startupType":3},{"name":"XboxNetApiSvc","present":true,"startupType":4}]}' },
    });
    await openTab(page, 'basic');
    await untilShown(page, row('basic.services') + ' .tweak-services-summary:not(:empty)');
    const layout = await page.$$eval('#tweak-list > *', (els) => els.map((e) => (e.classList.contains('tweak-group-header')
      ? 'heading:' + e.textContent : e.dataset.id + ':' + e.className)));
    assert.deepEqual(layout, ['heading:Gaming', 'basic.on:tweak-row', 'basic.partial:tweak-row', 'heading:Performance', 'basic.off:tweak-row',
      'basic.noState:tweak-row', 'basic.noChecks:tweak-row', 'heading:Maintenance & Reporting', 'basic.run:tweak-row tweak-row--has-preview',
      'heading:Performance', 'basic.choice:tweak-row tweak-row--choice', 'heading:Services', 'basic.services:tweak-row tweak-row--services']);
    assert.deepEqual(await page.$$eval('#tweak-list .toggle', (els) => els.map((b) => b.className)), ['toggle toggle--on',
      'toggle toggle--on toggle--partial', 'toggle', 'toggle', 'toggle', 'toggle', 'toggle toggle--on']);
    assert.equal(await page.textContent(row('basic.run') + ' .tweak-preview-summary'), 'What this run changes');
    // A value that matches no option leaves the drop-down without a selection.
    await until(page, (s) => document.querySelector(s).options.length === 4, row('basic.choice') + ' select');
    assert.deepEqual(await page.$eval(row('basic.choice') + ' select', (sel) => [sel.selectedIndex,
      Array.from(sel.options).map((o) => o.textContent)]), [-1, ['Not set (default = 1)', 'Off', 'On \u2605 recommended', 'Every bit set']]);
    assert.equal(await page.textContent(row('basic.services') + ' .tweak-services-summary'), '1 of 2 disabled.');
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('the host\'s hostile list: each of its texts drawn as the same text, no markup', async () => {
    const reply = JSON.parse(tweakGolden('tweaks_hostile').payload).tweaks;
    const { page, errors } = await shellPage(browser, {
      getTweaks: tweakGolden('tweaks_hostile'),
      getChoiceTweakValue: tweakGolden('choice_value_unset'),
      getServiceStates: { payload: JSON.stringify({ services: [{ name: reply[2].services[0].name, present: true, startupType: 3 }] }) },
    });
    await openTab(page, 'privacy');
    await untilShown(page, '.tweak-services-summary:not(:empty)');
    await until(page, () => document.querySelector('.tweak-row--choice select').options.length === 2);
    const [toggle, choice, services] = reply;
    const CASES = [
      ['group title', '.tweak-group-header span:last-child', toggle.group],
      ['name', row('hostile.toggle') + ' .tweak-name', toggle.name],
      ['description', row('hostile.toggle') + ' .tweak-description', toggle.description],
      ['preview summary', '.tweak-preview-summary', toggle.previewSummary],
      ['preview items', '.tweak-preview-list', toggle.preview.join('')],
      ['choice name', row('hostile.choice') + ' .tweak-name', choice.name],
      ['unset entry', row('hostile.choice') + ' option:nth-child(1)', 'Not set (default = ' + choice.choices.defaultValue + ')'],
      ['choice label', row('hostile.choice') + ' option:nth-child(2)', choice.choices.options[0].label],
      ['services name', row('hostile.services') + ' .tweak-info .tweak-name', services.name],
      ['service name', '.service-name', services.services[0].name],
      ['service description', '.service-desc', services.services[0].description],
    ];
    for (const [what, selector, text] of CASES) assert.equal(await page.textContent(selector), text, what);
    assert.equal(await page.$eval(row('hostile.choice') + ' option:nth-child(2)', (o) => o.value), choice.choices.options[0].value);
    assert.equal(await page.$eval('.service-row', (r) => r.dataset.name), services.services[0].name);
    assert.equal(await page.$$eval('#tweak-list img, #tweak-list b, #tweak-list i, #tweak-list script', (els) => els.length), 0);
    await page.hover('.tweak-group-header');
    assert.equal(await page.evaluate(() => window.injected), undefined);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('every server text reaches the page as text, and goes back to the host unchanged', async () => {
    const { page, errors } = await shellPage(browser, {
      getTweaks: fx('list_hostile'),
      getChoiceTweakValue: { payload: '{"value":"\\u0022\\u003E\\u003Cimg src=x onerror=\\u0022window.injected=5\\u0022\\u003E"}' },
      getServiceStates: { payload: '{"services":[{"name":"\\u0022\\u003E\\u003Cimg src=x onerror=\\u0022window.injected=7\\u0022\\u003E","present":true,"startupType":3}]}' },
      setChoiceTweak: tweakGolden('success'),
      setServiceStartup: tweakGolden('success'),
    });
    await openTab(page, 'privacy');
    await untilShown(page, '.tweak-services-summary:not(:empty)');
    const img = (n) => '<img src=x onerror="window.injected=' + n + '">';
    const CASES = [
      ['group title', '.tweak-group-header span:last-child', '<b>Group</b>'],
      ['name', '.tweak-row--has-preview .tweak-name', img(1) + 'Name'],
      ['description', '.tweak-row--has-preview .tweak-description', img(2) + 'Desc'],
      ['preview item', '.tweak-preview-list li', img(3) + 'Item'],
      ['preview summary', '.tweak-preview-summary', '<i>Summary</i>'],
      ['choice name', '.tweak-row--choice .tweak-name', 'Choice &amp; co'],
      ['unset choice with default', '.tweak-row--choice option:nth-child(1)', 'Not set (default = ' + img(4) + ')'],
      ['choice label', '.tweak-row--choice option:nth-child(2)', img(6) + 'Label'],
      ['service name', '.service-name', '">' + img(7)],
      ['service description', '.service-desc', img(8) + 'Desc'],
      ['scheduling quantum', '.sched-table tbody td:nth-child(2)', img(9)],
      ['scheduling value', '.sched-table tbody td:nth-child(1)', '<s>1</s> \u2605'],
      ['scheduling option', '.tweak-row--sched option:nth-child(2)', '<s>1</s> \u00b7 recommended'],
    ];
    for (const [what, selector, text] of CASES) {
      assert.equal(await page.textContent(selector), text, what);
    }
    assert.equal(await page.$$eval('#tweak-list img, #tweak-list b, #tweak-list i, #tweak-list s', (els) => els.length), 0);
    assert.equal(await page.evaluate(() => window.injected), undefined);

    // Attributes hold the raw texts: the choice value is selected and the service row found.
    assert.equal(await page.$eval('.tweak-row--choice select', (s) => s.value), '">' + img(5));
    assert.equal(await page.$eval('.service-row', (r) => r.dataset.name), '">' + img(7));
    assert.equal(await page.$eval('.tweak-row--has-preview', (r) => r.dataset.id), 'privacy.<x>"q');
    assert.deepEqual(await sent(page, 'getServiceStates'), [{ names: ['">' + img(7)] }]);
    await page.click('.service-row .toggle');
    await waitForSent(page, 'setServiceStartup', 1);
    assert.deepEqual(await sent(page, 'setServiceStartup'), [{ name: '">' + img(7), startupType: 4 }]);
    await page.selectOption('.tweak-row--choice select', '');
    await page.selectOption('.tweak-row--choice select', '">' + img(5));
    await waitForSent(page, 'setChoiceTweak', 2);
    assert.deepEqual(await sent(page, 'setChoiceTweak'), [{ id: 'privacy.choice', value: null }, { id: 'privacy.choice', value: '">' + img(5) }]);
    await until(page, () => document.querySelectorAll('.toast--success').length >= 2);
    assert.ok((await toasts(page, 'success')).includes('Choice &amp; co updated.'));
    assert.equal(await page.evaluate(() => window.injected), undefined);
    assert.deepEqual(errors, []);
    await page.close();
  });
});

// Every group title that has a heading icon.
const GROUP_TITLES = ['General', 'Other settings', 'Miscellaneous', 'Advanced', 'System Tweaks', 'Maintenance & Reporting',
  'Application Compat', 'Performance', 'Responsiveness', 'Security', 'Privacy & Data', 'App Permissions', 'Lock Screen', 'Gaming',
  'Updates', 'Apply changes', 'Power', 'Power Plan', 'Power-saving features', 'Context Menu', 'Kernel', 'Boot Loader',
  'Exploit mitigations', 'Application', 'CPU mitigations', 'Hardware & platform', 'Memory Management', 'Virtualization security',
  'Virtualization', 'Devices', 'Background Apps', 'Convenience', 'Telemetry', 'Logging', 'Advertising', 'Input Personalization',
  'Search Suggestions', 'Tailored Experiences', 'File Explorer', 'Features', 'NIC Features', 'Downloaders', 'Services', 'Memory',
  'Scheduling', 'Storage', 'USB'];

describe('shared helpers', () => {
  test('anti-cheat keys, start-type labels and group icons', async () => {
    const { page } = await shellPage(browser, {});
    const result = await page.evaluate((TITLES) => {
      const t = window.__vexilTest;
      return {
        keys: ['mitigations.cfg', 'amd.svm::SVM Mode', 'amd.svm::', 'amd.svmx', '::amd.svm', 'basic.x', '', null, 'toString',
          '__proto__'].map((id) => t.anticheatKey(id)),
        signs: [t.anticheatSignHtml('basic.x'), t.anticheatSignHtml('intel.virtualization::VT-d').includes('data-anticheat="intel.virtualization::VT-d"')],
        labels: [0, 1, 2, 3, 4, 5, -1, '3', null, 2.5].map((n) => t.startupTypeLabel(n)),
        missing: TITLES.filter((title) => !t.groupIconHtml(title).startsWith('<span class="group-icon"><svg')),
        none: ['Unknown group', 'general', 'constructor', '__proto__', '<b>', null].map((title) => t.groupIconHtml(title)),
      };
    }, GROUP_TITLES);
    assert.deepEqual(result, {
      keys: ['mitigations.cfg', 'amd.svm', 'amd.svm', null, null, null, null, null, null, null],
      signs: ['', true],
      labels: ['Boot', 'System', 'Automatic', 'Manual', 'Disabled', 'Unknown', 'Unknown', 'Unknown', 'Unknown', 'Unknown'],
      missing: [],
      none: ['', '', '', '', '', ''],
    });
    await page.close();
  });
});
