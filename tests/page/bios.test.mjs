// The BIOS tab against the replies the host's tests recorded over the stand-in setup tool
// (tests/golden/bios/): drawing, the maker question, switching rows, saving and its outcomes.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { join } from 'node:path';
import { RECORDS, goldenRecord, sentRequests } from './support/fake-host.mjs';
import { openPage, screenshotDir, settle, startBrowser, until, untilShown, waitForView } from './support/harness.mjs';
import { openTab } from './support/tweak-pages.mjs';

let browser;
before(async () => { browser = await startBrowser(); });
after(async () => { await browser?.close(); });

const bios = (name, extra = {}) => ({ payload: goldenRecord('bios/' + name + '.json'), ...extra });

async function shellPage(replies, on = browser) {
  const opened = await openPage(on, { replies: { getSession: { payload: RECORDS.sessionAccount() }, ...replies } });
  await waitForView(opened.page, 'shell');
  return opened;
}

const openBios = (page) => openTab(page, 'bios');

async function payloads(page, type) {
  return (await sentRequests(page, type)).map((r) => (r.payload === undefined ? null : r.payload));
}

async function modal(page) {
  await untilShown(page, '.modal');
  return page.evaluate(() => ({
    title: document.querySelector('.modal .modal-title').textContent,
    body: document.querySelector('.modal .modal-body').textContent,
    buttons: Array.from(document.querySelectorAll('.modal .modal-actions button')).map((b) => [b.textContent, b.className]),
  }));
}

async function press(page, label) {
  await page.click('.modal .modal-actions button:has-text("' + label + '")');
  await until(page, () => !document.querySelector('.modal'));
}

// Confirms a save; the host's answer may replace the dialog at once.
const confirmWrite = (page) => page.click('.modal .modal-actions button:has-text("Write to BIOS")');

const row = (id) => '#bios-card [data-id="' + id.replace(/["\\]/g, '\\$&') + '"]';
const switchOf = (id) => row(id) + ' > .toggle';
const isOn = (page, id) => page.getAttribute(switchOf(id), 'aria-checked');

async function cardText(page) {
  await untilShown(page, '#bios-card .bios-placeholder');
  return page.textContent('#bios-card .bios-placeholder p');
}

describe('drawing the tab', () => {
  test('header, lock note, summary, groups of available subgroups, single rows and blocks', async () => {
    const { page, errors } = await shellPage({ initializeBios: bios('init_intel') });
    await openBios(page);
    assert.equal(await page.textContent('.app-main .page-title'), 'BIOS Tweaks');
    assert.equal(await page.textContent('.app-main .page-subtitle'), 'Easily modify hidden BIOS settings.');
    assert.equal(await page.textContent('.tweak-guide-note .tweak-guide-note-text'),
      'Some motherboards (certain ASUS and ASRock boards) ship with firmware protection that blocks BIOS writes until it\'s unlocked \u2014 rows can look available but still fail to apply. See the guide for the steps that apply to your board.');
    await untilShown(page, '#bios-apply');
    assert.deepEqual(await payloads(page, 'initializeBios'), [null], 'the first call has no payload');

    const summary = await page.evaluate(() => ({
      title: document.querySelector('.bios-summary .bios-summary-title')?.textContent,
      pill: [document.querySelector('.bios-cpu-pill')?.dataset.cpu, document.querySelector('.bios-cpu-pill')?.textContent],
      stats: Array.from(document.querySelectorAll('.bios-stat')).map((s) => [s.className,
        s.querySelector('.bios-stat-value').textContent, s.querySelector('.bios-stat-label').textContent]),
      note: document.querySelector('.bios-summary-note'),
    }));
    assert.deepEqual(summary, {
      title: 'Compatibility scan',
      pill: ['intel', 'Intel'],
      stats: [['bios-stat bios-stat--ok', '4', 'Available tweaks'], ['bios-stat', '3', 'Categories']],
      note: null,
    });

    const layout = await page.evaluate(() => Array.from(document.querySelectorAll('#bios-card .mitigation-group')).map((g) => ({
      title: g.querySelector('.mitigation-group-title').textContent,
      icon: !!g.querySelector('.mitigation-group-title .group-icon'),
      subgroups: Array.from(g.querySelectorAll('.bios-subgroups > .bios-subgroup')).map((s) => ({
        single: s.classList.contains('bios-subgroup--single'),
        id: s.dataset.id || null,
        name: s.querySelector('.bios-subgroup-name').textContent,
        desc: s.querySelector('.bios-subgroup-desc')?.textContent ?? null,
        sign: !!s.querySelector('.bios-subgroup-name .anticheat-sign'),
        rows: Array.from(s.querySelectorAll('.bios-toggle-row')).map((r) => [r.dataset.id,
          r.querySelector('.bios-toggle-name').textContent, !!r.querySelector('.bios-toggle-note'),
          r.querySelector('.toggle').getAttribute('aria-checked')]),
        note: s.classList.contains('bios-subgroup--single') ? !!s.querySelector('.bios-toggle-note') : null,
      })),
    })));
    assert.deepEqual(layout, [{
      title: 'Virtualization',
      icon: true,
      subgroups: [
        { single: true, id: 'intel.virtualization::VT-d', name: 'Intel Virtualization', desc: 'VT-x and VT-d.', sign: true, rows: [], note: false },
        { single: false, id: null, name: 'C-States', desc: null, sign: false,
          rows: [['cstates::C-States', 'C-States', true, 'true'], ['cstates::Package C State', 'Package C State', true, 'true']], note: null },
        { single: true, id: 'fan::Fan Mode', name: 'Fan & <b>Noise</b>', desc: 'Louder, cooler.', sign: false, rows: [], note: false },
      ],
    }], 'the unavailable item is not drawn; names are text');
    assert.equal(await page.textContent(row('cstates::C-States') + ' .bios-toggle-note'),
      'Your motherboard already uses this value by default, so turning it on or off won\'t change anything.');
    const look = await page.evaluate(() => {
      const t = document.querySelector('#bios-card [data-id="cstates::C-States"] .toggle');
      return [t.getAttribute('role'), t.classList.contains('toggle--on'), !!t.querySelector('.toggle-thumb')];
    });
    assert.deepEqual(look, ['switch', true, true]);
    assert.equal(await page.textContent('#bios-apply'), 'Save changes');
    await page.screenshot({ path: join(screenshotDir(), 'bios.png'), fullPage: true });

    // The lock note opens the guide's BIOS section.
    await page.click('.tweak-guide-note');
    await until(page, () => window.__host.sent.some((t) => JSON.parse(t).type === 'openExternal'));
    assert.deepEqual(await payloads(page, 'openExternal'), [{ url: 'https://tarvovexil.invalid/guide#bios' }]);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('a firmware with none of the catalog\'s questions shows the note, no groups and the save button', async () => {
    const { page } = await shellPage({ initializeBios: bios('init_nothing_available') });
    await openBios(page);
    await untilShown(page, '#bios-apply');
    assert.equal(await page.textContent('.bios-summary-note'),
      'Your firmware doesn\'t expose any of these BIOS settings, so there\'s nothing to apply on this machine.');
    assert.equal(await page.$$eval('.bios-stat', (e) => e.length), 0);
    assert.equal(await page.$$eval('#bios-card .mitigation-group', (e) => e.length), 0);
    await page.close();
  });

  test('markup in every catalog and firmware text stays text, and the ids still round-trip', async () => {
    const { page, errors } = await shellPage({
      initializeBios: bios('init_hostile'),
      applyBiosSettings: bios('apply_not_confirmed_hostile'),
    });
    await openBios(page);
    await untilShown(page, '#bios-apply');
    const hostileId = 'x" onclick="window.injected=1::<b>Boost</b> "Mode" & <img src=x onerror="window.injected=1">';
    const shown = await page.evaluate(() => ({
      title: document.querySelector('.mitigation-group-title').textContent,
      names: Array.from(document.querySelectorAll('.bios-subgroup-name, .bios-toggle-name')).map((e) => e.textContent),
      desc: document.querySelector('.bios-subgroup-desc').textContent,
      markup: document.querySelectorAll('#bios-card img, #bios-card script, #bios-card b, #bios-card i, #bios-card u').length,
      ids: Array.from(document.querySelectorAll('#bios-card [data-id]')).map((e) => e.dataset.id),
    }));
    assert.deepEqual(shown, {
      title: '<script>window.injected=1</script>Tuning',
      names: ['<img src=x onerror="window.injected=1"> Boost', 'Two & more', 'Plain', 'Third <u>q</u>'],
      desc: 'Turns <i>boost</i> on & <img src=x onerror="window.injected=1">',
      markup: 0,
      ids: [hostileId, 'plain::Plain', 'plain::Third <u>q</u>'],
    });
    await page.click(switchOf(hostileId));
    assert.equal(await isOn(page, hostileId), 'true');
    await page.click('#bios-apply');
    await untilShown(page, '.modal');
    assert.deepEqual(await page.$$eval('.modal .bios-confirm-list li', (items) => items.map((li) => li.textContent)),
      ['<b>Boost</b> "Mode" & <img src=x onerror="window.injected=1">: On']);
    assert.equal(await page.$$eval('.modal img, .modal b', (e) => e.length), 0);
    await confirmWrite(page);
    const box = await modal(page);
    assert.equal(box.title, 'Couldn\'t save to BIOS');
    assert.match(box.body, /^Your BIOS reported the settings as written, but reading them back shows a difference, so the save is not confirmed\. Not changed: <b>Boost<\/b> "Mode" & <img src=x onerror="window\.injected=1">\./);
    assert.deepEqual(await payloads(page, 'applyBiosSettings'), [{ states: { [hostileId]: true, 'plain::Plain': true, 'plain::Third <u>q</u>': false } }]);
    assert.equal(await page.evaluate(() => window.injected), undefined);
    assert.deepEqual(errors, []);
    await page.close();
  });
});

describe('the maker question and initialisation failures', () => {
  test('a machine without a known maker asks; the choice is sent and its catalog drawn', async () => {
    const { page } = await shellPage({ initializeBios: [bios('init_needs_vendor'), bios('init_intel')] });
    await openBios(page);
    const box = await modal(page);
    assert.deepEqual(box, {
      title: 'Select your CPU manufacturer',
      body: 'We couldn\'t detect your CPU automatically. Pick the manufacturer so the BIOS tab can load the right tweak set.',
      buttons: [['Cancel', 'btn'], ['AMD', 'btn btn-primary'], ['Intel', 'btn btn-primary']],
    });
    await press(page, 'AMD');
    await untilShown(page, '#bios-apply');
    assert.deepEqual(await payloads(page, 'initializeBios'), [null, { vendor: 'AMD' }]);
    await page.close();
  });

  test('declining the question shows the reply\'s message, as Cancel, as Escape and as a click beside the dialog', async () => {
    for (const how of ['cancel', 'escape', 'outside']) {
      const { page } = await shellPage({ initializeBios: bios('init_needs_vendor') });
      await openBios(page);
      await untilShown(page, '.modal-overlay');
      if (how === 'cancel') await press(page, 'Cancel');
      else if (how === 'escape') await page.keyboard.press('Escape');
      else await page.mouse.click(5, 400);
      assert.equal(await cardText(page), 'Couldn\'t detect your CPU manufacturer automatically. Please pick Intel or AMD.', how);
      assert.equal(await page.$('.modal-overlay'), null, how);
      assert.equal((await payloads(page, 'initializeBios')).length, 1, how);
      await page.close();
    }
  });

  test('each failure shows its text in the card', async () => {
    const cases = [
      [bios('init_incompatible'), 'Your BIOS isn\'t compatible with the AMI AptioV SCEWIN tool used here. Some motherboards require enabling \'Publish HII Resources\' and disabling \'Password protection of Runtime Variables\' before BIOS tweaks can be applied.'],
      [bios('init_no_tool'), 'The BIOS tool wasn\'t delivered by the server. Please restart the app and log in again.'],
      [{ payload: '{"compatible":false,"cpuManufacturer":"Intel","needsVendor":false,"offerShare":false,"groups":[]}' }, 'Your BIOS doesn\'t support SCEWIN.'],
      [{ error: '<b>Tool crashed</b>', detail: 'Error: x' }, '<b>Tool crashed</b>'],
      [{ payload: '{"error":"Unknown message type: initializeBios"}' }, 'Your BIOS doesn\'t support SCEWIN.'],
    ];
    for (const [reply, text] of cases) {
      const { page } = await shellPage({ initializeBios: reply });
      await openBios(page);
      assert.equal(await cardText(page), text);
      assert.equal(await page.$('#bios-apply'), null);
      await page.close();
    }
  });

  test('a reply that comes after the user left the tab leaves the other tab alone', async () => {
    const { page } = await shellPage({ initializeBios: bios('init_intel', { held: true }) });
    await openBios(page);
    await untilShown(page, '#bios-card .tweak-loading');
    assert.equal(await page.textContent('#bios-card .tweak-loading'), 'Preparing BIOS tools and exporting current settings\u2026');
    await page.evaluate(() => {
      window.__vexilTest.state.activeTab = 'account';
      document.getElementById('app-main').innerHTML = '<div id="other-tab">account</div><div class="card" id="bios-card">kept</div>';
      window.__host.release('initializeBios');
    });
    await settle(page); // the reply's handling has run
    assert.equal(await page.textContent('#app-main'), 'accountkept');
    await page.close();
  });
});

describe('switching and saving', () => {
  test('an anti-cheat row asks before it goes on; declining leaves it off', async () => {
    const { page } = await shellPage({ initializeBios: bios('init_intel') });
    await openBios(page);
    await untilShown(page, '#bios-apply');
    const id = 'intel.virtualization::VT-d';
    await page.click(switchOf(id));
    assert.equal((await modal(page)).title, 'Kernel-level anti-cheat warning');
    await press(page, 'Cancel');
    assert.equal(await isOn(page, id), 'false');
    await page.click(switchOf(id));
    await press(page, 'Disable it anyway');
    assert.equal(await isOn(page, id), 'true');
    await page.click(switchOf(id)); // off again needs no question
    assert.equal(await page.$('.modal'), null);
    assert.equal(await isOn(page, id), 'false');
    // Rows without a warning switch at once.
    await page.click(switchOf('cstates::Package C State'));
    assert.equal(await isOn(page, 'cstates::Package C State'), 'false');
    await page.close();
  });

  test('a save sends every toggle, shows its progress and the host\'s answer', async () => {
    const { page } = await shellPage({ initializeBios: bios('init_intel'), applyBiosSettings: bios('apply_ok', { held: true }) });
    await openBios(page);
    await untilShown(page, '#bios-apply');
    await page.click(switchOf('fan::Fan Mode'));
    await page.click('#bios-apply');
    await press(page, 'Write to BIOS');
    await until(page, () => document.getElementById('bios-apply').disabled);
    assert.equal(await page.textContent('#bios-apply'), 'Saving to BIOS\u2026');
    await page.click('#bios-apply', { force: true }); // disabled: no second save
    assert.deepEqual(await payloads(page, 'applyBiosSettings'), [{ states: {
      'intel.virtualization::VT-d': false, 'cstates::C-States': true, 'cstates::Package C State': true, 'fan::Fan Mode': true,
    } }]);
    await page.evaluate(() => window.__host.release('applyBiosSettings'));
    const box = await modal(page);
    assert.deepEqual([box.title, box.body], ['BIOS settings saved', 'BIOS settings written. A restart is required for the changes to take effect.']);
    assert.equal(await page.textContent('#bios-apply'), 'Save changes');
    assert.equal(await page.getAttribute('#bios-apply', 'disabled'), null);
    assert.equal(await isOn(page, 'fan::Fan Mode'), 'true', 'the rows stay as the user left them');
    await page.close();
  });

  test('a save asks first, listing each switched question with its new option and the restart', async () => {
    const { page, errors } = await shellPage({ initializeBios: bios('init_intel'), applyBiosSettings: bios('apply_ok') });
    await openBios(page);
    await untilShown(page, '#bios-apply');
    await page.click(switchOf('fan::Fan Mode'));
    await page.click(switchOf('cstates::Package C State'));
    await page.click(switchOf('cstates::C-States'));
    await page.click(switchOf('cstates::C-States')); // back as it was: not a change
    await page.click('#bios-apply');
    const box = await modal(page);
    assert.equal(box.title, 'Write these settings to your BIOS?');
    assert.deepEqual(await page.$$eval('.modal .bios-confirm-list li', (items) => items.map((li) => li.textContent)), [
      'Package C State: C0/C1',
      'Fan Mode: Turbo',
    ]);
    assert.equal(await page.textContent('.modal .bios-confirm-note'), 'The changes take effect after you restart your PC.');
    assert.deepEqual(box.buttons, [['Cancel', 'btn'], ['Write to BIOS', 'btn btn-primary']]);

    await press(page, 'Cancel');
    assert.deepEqual(await payloads(page, 'applyBiosSettings'), [], 'declined: nothing written');
    assert.equal(await page.textContent('#bios-apply'), 'Save changes');

    await page.click('#bios-apply');
    await confirmWrite(page);
    assert.equal((await modal(page)).title, 'BIOS settings saved');
    assert.deepEqual(await payloads(page, 'applyBiosSettings'), [{ states: {
      'intel.virtualization::VT-d': false, 'cstates::C-States': true, 'cstates::Package C State': false, 'fan::Fan Mode': true,
    } }]);
    await press(page, 'Close');

    // Saved: the same rows are no change any more, so the next save asks nothing.
    await page.click('#bios-apply');
    assert.equal((await modal(page)).title, 'BIOS settings saved');
    assert.equal((await payloads(page, 'applyBiosSettings')).length, 2);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('a question in several places: the note where they disagree, left alone unless switched, each place\'s option', async () => {
    const { page, errors } = await shellPage({ initializeBios: bios('init_repeated'), applyBiosSettings: bios('apply_ok') });
    await openBios(page);
    await untilShown(page, '#bios-apply');
    const tdc = 'limits::TDC Enable', edc = 'limits::EDC Enable';
    assert.equal(await isOn(page, edc), 'false');
    assert.equal(await page.textContent(row(edc) + ' .bios-toggle-note--mixed'),
      'Your BIOS has this setting in several places, and they aren\'t all set the same way. Switching it sets every place; leaving it as it is changes none.');
    assert.equal(await page.$(row(tdc) + ' .bios-toggle-note--mixed'), null);

    // Saved as drawn: nothing to confirm, and the disagreeing question is not sent.
    await page.click('#bios-apply');
    assert.equal((await modal(page)).title, 'BIOS settings saved');
    await press(page, 'Close');
    assert.deepEqual(await payloads(page, 'applyBiosSettings'), [{ states: { [tdc]: true } }]);

    await page.click(switchOf(tdc));
    await page.click(switchOf(edc));
    await page.click(switchOf(edc)); // on and off again: switched all the same
    await page.click('#bios-apply');
    assert.deepEqual(await page.$$eval('.modal .bios-confirm-list li', (items) => items.map((li) => li.textContent)), [
      'TDC Enable: Disabled in place 1; Enabled in places 2 and 3',
      'EDC Enable: Disabled',
    ]);
    await confirmWrite(page);
    assert.equal((await modal(page)).title, 'BIOS settings saved');
    assert.deepEqual((await payloads(page, 'applyBiosSettings'))[1], { states: { [tdc]: false, [edc]: false } });
    await press(page, 'Close');
    assert.equal(await page.$(row(edc) + ' .bios-toggle-note--mixed'), null, 'every place written alike');
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('failed saves: the firmware lock, markup in the tool\'s answer, an error reply, an empty reply', async () => {
    const lock = JSON.parse(goldenRecord('bios/apply_firmware_lock.json')).message;
    const cases = [
      [bios('apply_firmware_lock'), lock],
      [bios('apply_unexpected'), 'BIOS import returned an unexpected result. Output:\n<img src=x onerror="window.injected=1"> <b>not</b> imported & done'],
      [{ error: 'Host gave up' }, 'Host gave up'],
      [{ payload: '{"success":false}' }, 'An unexpected error occurred.'],
      [bios('apply_not_initialized'), 'BIOS session not initialized.'],
    ];
    for (const [reply, text] of cases) {
      const { page, errors } = await shellPage({ initializeBios: bios('init_intel'), applyBiosSettings: reply });
      await openBios(page);
      await untilShown(page, '#bios-apply');
      await page.click('#bios-apply');
      const box = await modal(page);
      assert.deepEqual([box.title, box.body], ['Couldn\'t save to BIOS', text]);
      assert.equal(await page.$$eval('.modal-body img, .modal-body b', (e) => e.length), 0);
      assert.equal(await page.textContent('#bios-apply'), 'Save changes');
      assert.equal(await page.evaluate(() => window.injected), undefined);
      assert.deepEqual(errors, []);
      await page.close();
    }
  });

  test('a firmware write that outlasts the bridge time-out is waited for, not given up', async () => {
    // The page's clock is moved by the test, so minutes pass at once.
    const { page } = await shellPage({ initializeBios: bios('init_intel'), applyBiosSettings: bios('apply_ok', { held: true }) });
    await openBios(page);
    await untilShown(page, '#bios-apply');
    await page.click('#bios-apply');
    await until(page, () => window.__host.held.applyBiosSettings?.length === 1);
    await page.clock.fastForward(31000);
    await untilShown(page, '.toast--info');
    await page.clock.fastForward(20 * 60000);
    assert.equal(await page.$('.modal'), null, 'no time-out alert');
    assert.equal(await page.textContent('#bios-apply'), 'Saving to BIOS\u2026');
    await page.evaluate(() => window.__host.release('applyBiosSettings'));
    const box = await modal(page);
    assert.equal(box.title, 'BIOS settings saved');
    assert.equal((await payloads(page, 'applyBiosSettings')).length, 1);
    await page.close();
  });
});
