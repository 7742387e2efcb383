// The Services Manager, the mitigations card, the network QoS section, the programs tab and
// the cleanup cards, against replies the host's tests recorded (tests/golden/system/).
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { RECORDS, goldenRecord, pushEvent, sentRequests } from './support/fake-host.mjs';
import { openPage, screenshotDir, startBrowser, until, untilShown, waitForView } from './support/harness.mjs';
import { join } from 'node:path';
import { openTab } from './support/tweak-pages.mjs';

let browser;
before(async () => { browser = await startBrowser(); });
after(async () => { await browser?.close(); });

const payload = (name) => ({ payload: goldenRecord('system/' + name + '.json') });

async function shellPage(replies) {
  const opened = await openPage(browser, { replies: { getSession: { payload: RECORDS.sessionAccount() }, ...replies } });
  await waitForView(opened.page, 'shell');
  assert.deepEqual(opened.errors, []);
  return opened;
}

async function lastPayload(page, type) {
  const sent = await sentRequests(page, type);
  return sent.length ? sent[sent.length - 1].payload : undefined;
}

async function modalText(page) {
  await untilShown(page, '.modal');
  return page.evaluate(() => ({
    title: document.querySelector('.modal .modal-title').textContent,
    body: document.querySelector('.modal .modal-body').innerHTML,
  }));
}

async function closeModal(page, label) {
  await page.click('.modal .modal-actions button:has-text("' + label + '")');
  await until(page, () => !document.querySelector('.modal'));
}

describe('Services Manager', () => {
  test('shows the six sections from the host, flips switches locally and saves all six flags', async () => {
    const { page } = await shellPage({
      getServicesSectionsState: payload('services_state'),
      applyServicesSections: payload('services_apply_ok'),
    });
    await openTab(page, 'services');
    await untilShown(page, '#services-apply');
    const rows = await page.$$eval('#services-card .tweak-row', (els) => els.map((r) => [r.dataset.id,
      r.querySelector('.toggle').getAttribute('aria-checked')]));
    assert.deepEqual(rows, [['restorePoints', 'false'], ['vpn', 'true'], ['wifi', 'false'], ['bluetooth', 'false'],
      ['printing', 'true'], ['diagnostics', 'false']]);
    await page.click('.tweak-row[data-id="wifi"] .toggle');
    assert.equal(await page.getAttribute('.tweak-row[data-id="wifi"] .toggle', 'aria-checked'), 'true');
    assert.equal((await sentRequests(page, 'applyServicesSections')).length, 0, 'nothing is sent before Save');
    await page.click('#services-apply');
    await untilShown(page, '.toast--success');
    assert.equal(await page.textContent('.toast--success'), 'Services updated.');
    assert.deepEqual(await lastPayload(page, 'applyServicesSections'),
      { restorePoints: false, vpn: true, wifi: true, bluetooth: false, printing: true, diagnostics: false });
    // The reply's own state wins: it says Wi-Fi stayed on.
    assert.equal(await page.getAttribute('.tweak-row[data-id="wifi"] .toggle', 'aria-checked'), 'false');
    await page.screenshot({ path: join(screenshotDir(), 'services.png') });
    await page.close();
  });

  test('a failed apply shows the host text as text and keeps the pending switches', async () => {
    const { page } = await shellPage({
      getServicesSectionsState: payload('services_state'),
      applyServicesSections: payload('services_apply_failed'),
    });
    await openTab(page, 'services');
    await untilShown(page, '#services-apply');
    await page.click('.tweak-row[data-id="bluetooth"] .toggle');
    await page.click('#services-apply');
    const modal = await modalText(page);
    assert.equal(modal.title, 'Couldn\u2019t apply services');
    assert.equal(modal.body, '<p>&lt;img src=x onerror="window.injected=1"&gt; could not be written</p>');
    assert.equal(await page.evaluate(() => window.injected), undefined);
    assert.equal(await page.getAttribute('.tweak-row[data-id="bluetooth"] .toggle', 'aria-checked'), 'true');
    await page.close();
  });

  test('a restore point that could not be made: its reason is the failure\'s one message, neither a toast nor an unknown error', async () => {
    const reason = 'A new system restore point cannot be created because one has already been created within the past 1440 minutes.';
    const notice = JSON.stringify({ id: 0, text: 'Failed to create a restore point, no tweaks were applied.\n\n' + reason +
      '\n\nTo go ahead without a restore point, answer No when you are asked to create one.', caption: 'Tarvo Vexil', buttons: 'ok', tone: 'error' });
    const { page } = await shellPage({
      getServicesSectionsState: payload('services_state'),
      applyServicesSections: [{ payload: '{"success":false,"state":{"state":{"restorePoints":false,"vpn":true,"wifi":false,' +
        '"bluetooth":false,"printing":true,"diagnostics":false}}}', held: true }, { payload: goldenRecord('system/services_apply_ok.json'), held: true }],
    });
    await openTab(page, 'services');
    await untilShown(page, '#services-apply');
    await page.click('#services-apply');
    await until(page, () => window.__host.held.applyServicesSections && window.__host.held.applyServicesSections.length === 1);
    await pushEvent(page, 'hostDialog', notice);
    await page.evaluate(() => window.__host.release('applyServicesSections'));
    const modal = await modalText(page);
    assert.equal(modal.title, 'Couldn\u2019t apply services');
    assert.equal(modal.body, '<p>Failed to create a restore point, no tweaks were applied.</p><p>' + reason + '</p>' +
      '<p>To go ahead without a restore point, answer No when you are asked to create one.</p>');
    assert.equal(await page.$$eval('.modal', (l) => l.length), 1);
    assert.equal(await page.$('.toast'), null);
    await page.screenshot({ path: join(screenshotDir(), 'services-restore-point-failed.png') });
    await closeModal(page, 'Close');
    // A notice that comes with a change that went through is not lost: it is a toast.
    await page.click('#services-apply');
    await until(page, () => window.__host.held.applyServicesSections && window.__host.held.applyServicesSections.length === 1);
    await pushEvent(page, 'hostDialog', goldenRecord('bridge/host_dialog_error.json'));
    await page.evaluate(() => window.__host.release('applyServicesSections'));
    await untilShown(page, '.toast--success');
    assert.deepEqual(await page.$$eval('.toast', (l) => l.map((t) => t.textContent)),
      ['Failed to create a restore point, no tweaks were applied.', 'Services updated.']);
    await page.close();
  });

  test('services that could not be changed are named and the switches show the system', async () => {
    const { page } = await shellPage({
      getServicesSectionsState: payload('services_state'),
      applyServicesSections: payload('services_apply_missing'),
    });
    await openTab(page, 'services');
    await untilShown(page, '#services-apply');
    await page.click('#services-apply');
    const modal = await modalText(page);
    assert.equal(modal.title, 'Couldn\u2019t apply services');
    assert.equal(modal.body, '<p>These services could not be changed: Spooler, Fax.</p>');
    await closeModal(page, 'Close');
    assert.equal(await page.$('.toast--success'), null);
    assert.equal(await page.getAttribute('.tweak-row[data-id="printing"] .toggle', 'aria-checked'), 'false');
    assert.equal(await page.getAttribute('.tweak-row[data-id="vpn"] .toggle', 'aria-checked'), 'true');
    await page.close();
  });

  test('a failed read shows the read error; leaving the tab first leaves the next tab alone', async () => {
    const { page } = await shellPage({ getServicesSectionsState: [{ error: 'No catalog' }, payload('services_state')] });
    await openTab(page, 'services');
    await untilShown(page, '#services-card .tweak-empty');
    assert.equal(await page.textContent('#services-card .tweak-empty'), 'Failed to read services: No catalog');
    // The user moves on while the read is under way: once it has been answered, the other
    // tab is as it was and nothing of the Services Manager was taken over.
    await page.evaluate(() => {
      const t = window.__vexilTest;
      const read = t.renderServicesTab();
      t.state.activeTab = 'account';
      document.getElementById('app-main').innerHTML = '<div id="other-tab">account</div>';
      return read;
    });
    assert.equal(await page.textContent('#other-tab'), 'account');
    assert.equal(await page.$('#services-card'), null);
    assert.equal(await page.evaluate(() => window.__vexilTest.state.services), null);
    await page.close();
  });
});

describe('mitigations card', () => {
  test('guards Meltdown on AM5 and with an unknown socket; switching off needs no question', async () => {
    for (const [record, title] of [['mitigations_state_am5', 'Meltdown mitigation can\u2019t be disabled here'],
      ['mitigations_state_no_socket', 'Couldn\u2019t detect your CPU']]) {
      const { page } = await shellPage({ getMitigationsState: payload(record) });
      await openTab(page, 'mitigations');
      await untilShown(page, '#mitigations-apply');
      await page.click('.mitigation-row[data-id="meltdown"] .toggle');
      assert.equal((await modalText(page)).title, title);
      await closeModal(page, 'Close');
      assert.equal(await page.getAttribute('.mitigation-row[data-id="meltdown"] .toggle', 'aria-checked'), 'false');
      // Spectre is on in the recorded state; switching it off is immediate.
      await page.click('.mitigation-row[data-id="spectre"] .toggle');
      assert.equal(await page.getAttribute('.mitigation-row[data-id="spectre"] .toggle', 'aria-checked'), 'false');
      assert.equal(await page.$('.modal'), null);
      await page.close();
    }
  });

  test('Meltdown on another socket asks first; apply sends both flags and shows the result', async () => {
    const { page } = await shellPage({
      getMitigationsState: payload('mitigations_state'),
      applyMitigations: [payload('mitigations_apply_failed'), payload('mitigations_apply_ok')],
    });
    await openTab(page, 'mitigations');
    await untilShown(page, '#mitigations-apply');
    await page.click('.mitigation-row[data-id="meltdown"] .toggle');
    assert.equal((await modalText(page)).title, 'Disable Meltdown mitigation?');
    await closeModal(page, 'Disable Meltdown anyway');
    assert.equal(await page.getAttribute('.mitigation-row[data-id="meltdown"] .toggle', 'aria-checked'), 'true');

    // A restore point that failed: the host's reason, once, and the switches as the system has them.
    await page.click('#mitigations-apply');
    const refused = await modalText(page);
    assert.equal(refused.title, 'Couldn\u2019t apply mitigations');
    assert.equal(refused.body, '<p>Nothing was changed: the restore point could not be created, or the mitigation settings could not be opened for writing.</p>');
    await closeModal(page, 'Close');
    assert.equal(await page.$('.modal'), null);
    assert.equal(await page.getAttribute('.mitigation-row[data-id="meltdown"] .toggle', 'aria-checked'), 'false');
    await page.click('.mitigation-row[data-id="meltdown"] .toggle');
    await closeModal(page, 'Disable Meltdown anyway');

    await page.click('#mitigations-apply');
    assert.equal((await modalText(page)).title, 'Mitigations applied');
    assert.deepEqual(await lastPayload(page, 'applyMitigations'), { spectre: true, meltdown: true });
    const timeouts = await page.evaluate(() => window.__host.sent.filter((t) => t.includes('"applyMitigations"')).length);
    assert.equal(timeouts, 2);
    await closeModal(page, 'OK');
    await page.screenshot({ path: join(screenshotDir(), 'mitigations.png') });
    await page.close();
  });
});

describe('network QoS section', () => {
  async function dscpPage(replies) {
    const opened = await shellPage({ getDscpState: payload('dscp_state'), ...replies });
    await opened.page.evaluate(() => {
      window.__vexilTest.state.activeTab = 'network';
      const main = document.getElementById('app-main');
      main.innerHTML = '<div id="dscp-host"></div>';
      window.__vexilTest.renderDscpSection();
    });
    await untilShown(opened.page, '#dscp-create');
    return opened;
  }

  test('draws the prerequisites and escaped policy names, and sends a listed name back unchanged', async () => {
    const { page } = await dscpPage({ deleteDscpPolicy: payload('dscp_policy_deleted') });
    const rows = await page.$$eval('#dscp-card .service-row', (els) => els.map((r) => r.textContent));
    assert.equal(rows[0], 'QoS Packet Scheduler driverKernel-mode packet scheduler that tags outbound traffic.DisabledEnable');
    assert.equal(rows[1], 'QoS Packet Scheduler componentAdapter binding that applies the DSCP marking.Enabled');
    assert.equal(await page.evaluate(() => window.injected), undefined);
    const hostile = '<img src=x onerror="window.injected=1">';
    assert.deepEqual(await page.$$eval('[data-policy]', (els) => els.map((b) => b.dataset.policy)), ['Game', hostile]);
    // Each policy with the program it marks; one that names none shows its name alone.
    assert.deepEqual(await page.$$eval('#dscp-card .service-row:has([data-policy]) .service-info',
      (els) => els.map((e) => [...e.children].map((c) => c.className + ': ' + c.textContent))),
    [['service-name: Game', 'service-desc dscp-program: C:\\Games\\game.exe'], ['service-name: ' + hostile]]);

    // Declining the confirmation sends nothing.
    await page.click('[data-policy]:nth-of-type(1)');
    await closeModal(page, 'Cancel');
    assert.equal((await sentRequests(page, 'deleteDscpPolicy')).length, 0);

    await page.locator('[data-policy]').nth(1).click();
    const modal = await modalText(page);
    assert.equal(modal.body, '<p>Remove the DSCP policy <code>&lt;img src=x onerror="window.injected=1"&gt;</code>?</p>');
    await closeModal(page, 'Delete');
    await untilShown(page, '.toast--success');
    assert.deepEqual(await lastPayload(page, 'deleteDscpPolicy'), { name: hostile });
    assert.equal(await page.$$eval('[data-policy]', (els) => els.length), 1);
    await page.screenshot({ path: join(screenshotDir(), 'dscp.png') });
    await page.close();
  });

  test('a refused create keeps the fields and shows the host text; a good one redraws empty', async () => {
    const { page } = await dscpPage({ createDscpPolicy: [payload('dscp_policy_refused'), payload('dscp_policy_created')] });
    await page.fill('#dscp-name', "Bob's game");
    await page.fill('#dscp-exe', 'game.exe');
    await page.click('#dscp-create button[type="submit"]');
    await untilShown(page, '.toast--error');
    assert.equal(await page.textContent('.toast--error'), "Policy name and executable file name can't contain quotes or backticks.");
    assert.equal(await page.inputValue('#dscp-name'), "Bob's game");
    assert.deepEqual(await lastPayload(page, 'createDscpPolicy'), { name: "Bob's game", executable: 'game.exe' });
    await page.fill('#dscp-name', 'Bobs game');
    await page.click('#dscp-create button[type="submit"]');
    await untilShown(page, '.toast--success');
    assert.equal(await page.inputValue('#dscp-name'), '');
    assert.ok((await page.$$eval('[data-policy]', (els) => els.map((b) => b.dataset.policy))).includes('Bobs game'));
    await page.close();
  });
});

describe('programs tab and cleanup cards', () => {
  const programs = (name) => ({ payload: goldenRecord('programs/' + name + '.json') });

  test('lists the host\'s programs in order, with their icons, and texts kept as text', async () => {
    const { page, stray } = await shellPage({ getPrograms: programs('programs_list') });
    await openTab(page, 'programs');
    assert.equal(await page.textContent('.page-title'), 'Useful Programs');
    assert.equal(await page.textContent('.page-subtitle'),
      'Trusted third-party utilities. Downloads are fetched on demand and launched automatically.');
    await until(page, () => document.querySelectorAll('#programs-list .tweak-row').length === 5);
    const rows = await page.$$eval('#programs-list .tweak-row', (els) => els.map((r) => [r.dataset.programId,
      r.querySelector('.tweak-name').textContent, r.querySelector('.tweak-blurb').textContent,
      r.querySelector('.tweak-control .btn.btn-run').textContent]));
    assert.deepEqual(rows, [
      ['a', 'Name of a', 'Blurb of a', 'Download'],
      ['b', 'Name of b', 'Blurb of b', 'Download'],
      ['c', 'Name of c', 'Blurb of c', 'Download'],
      ['d', 'Name of d', 'Blurb of d', 'Download'],
      ['<e&"quoted">', 'Name of <e&"quoted">', 'Blurb of <e&"quoted">', 'Download'],
    ]);
    assert.equal(await page.$('#programs-list b, #programs-list e'), null);
    // The icons are asked for at the versioned addresses; none loads here, so every row ends
    // with the tab's glyph, as the row without an icon has from the start.
    await until(page, () => [...document.querySelectorAll('#programs-list .tweak-row-icon')]
      .every((chip) => !chip.querySelector('img') && chip.querySelector('svg')));
    for (const address of ['https://cdn.invalid/a.png?x=1&v=1.2%20beta', 'https://cdn.invalid/b.png?v=2~_-.',
      'https://cdn.invalid/d.png', 'https://cdn.invalid/e.png?v=1%2F2']) {
      assert.ok(stray.includes(address), address);
    }
    await page.close();
  });

  test('the list says it is loading, then why it is empty: a failed read or an empty catalog', async () => {
    const { page, errors } = await shellPage({ getPrograms: [{ error: 'boom', held: true }, { payload: '{"programs":[]}' }] });
    await openTab(page, 'programs');
    assert.equal(await page.textContent('#programs-list'), 'Loading programs\u2026');
    await page.evaluate(() => window.__host.release('getPrograms'));
    await until(page, () => !/^Loading/.test(document.getElementById('programs-list').textContent));
    assert.equal(await page.$$eval('#programs-list .tweak-row', (els) => els.length), 0);
    assert.equal(await page.textContent('#programs-list .tweak-empty'), 'Couldn\u2019t load the programs. Open this tab again to retry.');
    await page.evaluate(() => window.__vexilTest.renderProgramsTab());  // resolves once drawn
    assert.equal(await page.textContent('#programs-list .tweak-empty'), 'No programs available right now.');
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('downloads show their own progress; late events change nothing', async () => {
    const { page } = await shellPage({
      getPrograms: { payload: '{"programs":[{"id":"a b","name":"<b>Alpha</b>","blurb":"x","iconUrl":""},' +
        '{"id":"beta","name":"Beta","blurb":"y","iconUrl":""}]}' },
      downloadProgram: [{ ...programs('download_ok'), held: true }, { ...programs('download_failed'), held: true }],
    });
    await openTab(page, 'programs');
    await untilShown(page, '.tweak-row[data-program-id="beta"]');
    assert.equal(await page.textContent('.tweak-row[data-program-id="a b"] .tweak-name'), '<b>Alpha</b>');
    await page.click('.tweak-row[data-program-id="a b"] .btn-run');
    assert.equal(await page.textContent('.tweak-row[data-program-id="a b"] .btn-run'), 'Downloading\u2026');
    assert.ok(await page.$eval('.tweak-row[data-program-id="a b"] .btn-run', (b) => b.disabled));
    await page.click('.tweak-row[data-program-id="beta"] .btn-run');
    assert.deepEqual((await sentRequests(page, 'downloadProgram')).map((r) => r.payload), [{ name: 'a b' }, { name: 'beta' }]);
    await pushEvent(page, 'downloadProgress', '{"id":"a b","phase":"downloading","percent":29}');
    await pushEvent(page, 'downloadProgress', '{"id":"beta","phase":"extracting","percent":80}');
    assert.equal(await page.textContent('.tweak-row[data-program-id="a b"] .btn-run'), 'Downloading\u2026 29%');
    assert.equal(await page.textContent('.tweak-row[data-program-id="beta"] .btn-run'), 'Extracting\u2026 80%');
    await page.evaluate(() => window.__host.release('downloadProgram'));
    await untilShown(page, '.toast--error');
    assert.equal(await page.textContent('.toast--success'), '<b>Alpha</b> downloaded and launched.');
    assert.equal(await page.textContent('.toast--error'), JSON.parse(goldenRecord('programs/download_failed.json')).message);
    await pushEvent(page, 'downloadProgress', '{"id":"beta","phase":"downloading","percent":5}');
    assert.equal(await page.textContent('.tweak-row[data-program-id="beta"] .btn-run'), 'Download');
    assert.ok(!(await page.$eval('.tweak-row[data-program-id="beta"] .btn-run', (b) => b.disabled)));
    await page.close();
  });

  test('"downloaded and launched" only when the host says it downloaded; a copy it already had is launched', async () => {
    const { page } = await shellPage({
      getPrograms: { payload: '{"programs":[{"id":"alpha","name":"Alpha","blurb":"x","iconUrl":""}]}' },
      downloadProgram: [programs('download_cached'), programs('download_ok')],
    });
    await openTab(page, 'programs');
    await untilShown(page, '.tweak-row[data-program-id="alpha"] .btn-run');
    for (const text of ['Alpha launched.', 'Alpha downloaded and launched.']) {
      await page.click('.tweak-row[data-program-id="alpha"] .btn-run');
      await until(page, (t) => [...document.querySelectorAll('.toast--success')].some((e) => e.textContent === t), text);
    }
    await page.close();
  });

  test('the statistics card formats both totals; the log keeps 500 lines and clears', async () => {
    const { page } = await shellPage({ getCleanupStats: payload('cleanup_stats') });
    await page.evaluate(() => {
      document.getElementById('app-main').innerHTML = '<div id="cleanup-stats-card"></div><div id="cleanup-logs-card"></div>';
      window.__vexilTest.renderCleanupLogsCard();
      return window.__vexilTest.refreshCleanupStatsCard();
    });
    assert.deepEqual(await page.$$eval('.cleanup-stat-value', (els) => els.map((e) => e.textContent)), ['1.13 KB', '4.66 GB']);
    assert.equal(await page.textContent('.cleanup-logs-empty'), 'No activity yet. Run a cleanup above to see progress here.');
    await page.evaluate(() => { for (let i = 1; i <= 501; i++) window.__host.push('cleanupProgress', JSON.stringify({ line: 'line ' + i })); });
    await pushEvent(page, 'cleanupProgress', '{"line":""}');
    const lines = await page.$$eval('.cleanup-log-line', (els) => els.map((e) => e.textContent));
    assert.equal(lines.length, 500);
    assert.equal(lines[0], 'line 2');
    await page.click('.cleanup-logs-clear');
    assert.equal(await page.evaluate(() => window.__vexilTest.state.cleanupLogs.length), 0);
    assert.ok(await page.$('.cleanup-logs-empty'));
    await page.close();
  });
});
