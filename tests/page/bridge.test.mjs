// The page's bridge client: request ids, replies, error replies, time-outs and push events.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { RECORDS, golden, goldenRecord, goldenText, pushEvent, sentRequests } from './support/fake-host.mjs';
import { openPage, startBrowser, until, waitForView } from './support/harness.mjs';

let browser;
before(async () => { browser = await startBrowser(); });
after(async () => { await browser?.close(); });

async function bootedPage(replies = {}, options = {}) {
  const opened = await openPage(browser, { replies, ...options });
  if (!options.noChannel) await waitForView(opened.page, 'login');
  return opened;
}

// Runs bridge.call in the page and reports how it settled; a time-out comes as the page's
// clock reaches it.
async function call(page, type, payload, timeoutMs) {
  const slot = await page.evaluate(([t, p, ms]) => {
    const results = window.__callResults = window.__callResults || [];
    const n = results.push(null) - 1;
    window.__vexilTest.bridge.call(t, p === null ? undefined : p, ms === null ? undefined : ms).then(
      (value) => { results[n] = { resolved: true, value: value === undefined ? '<undefined>' : value }; },
      (e) => { results[n] = { resolved: false, message: e.message, detail: e.detail, bridgeType: e.bridgeType }; });
    return n;
  }, [type, payload ?? null, timeoutMs ?? null]);
  await until(page, (n) => window.__callResults[n] !== null, slot);
  return page.evaluate((n) => window.__callResults[n], slot);
}

describe('requests', () => {
  test('ids count up by one across message types, and a missing payload is left out of the text', async () => {
    const { page } = await bootedPage({ alpha: { payload: '{"ok":true}' }, beta: { payload: '{"ok":true}' } });
    const before = (await sentRequests(page)).length;
    await call(page, 'alpha');
    await call(page, 'beta', { n: 1, s: 'x' });
    await call(page, 'alpha', {});
    const sent = (await sentRequests(page)).slice(before);
    const firstId = Number(sent[0].requestId);
    assert.equal(sent[0].text, '{"type":"alpha","requestId":"' + firstId + '"}');
    assert.equal(sent[1].text, '{"type":"beta","requestId":"' + (firstId + 1) + '","payload":{"n":1,"s":"x"}}');
    assert.equal(sent[2].text, '{"type":"alpha","requestId":"' + (firstId + 2) + '","payload":{}}');
    await page.close();
  });

  test('the host\'s recorded replies resolve with their record, or with nothing', async () => {
    const { page } = await bootedPage({
      okReply: golden('reply_ok.json'),
      withoutRecord: golden('reply_no_payload.json'),
      escapedText: golden('reply_payload_read.json'),
      caseFree: golden('reply_case_free_envelope.json'),
      unknownInside: golden('reply_unknown_type.json'),
    });
    assert.deepEqual(await call(page, 'okReply'), { resolved: true, value: { ok: true } });
    assert.deepEqual(await call(page, 'withoutRecord'), { resolved: true, value: '<undefined>' });
    // The host writes <, & and > as \u escapes; the page reads the original text.
    assert.deepEqual(await call(page, 'escapedText'), { resolved: true, value: { success: true, message: 'Network <&>' } });
    assert.deepEqual(await call(page, 'caseFree'), { resolved: true, value: { success: true, message: 'all' } });
    // An ErrorResponse inside an ordinary reply is a record, not a failed call.
    assert.deepEqual(await call(page, 'unknownInside'),
      { resolved: true, value: { error: 'Unknown message type: GetSession' } });
    await page.close();
  });

  test('a reply without a request id reaches no caller', async () => {
    const { page } = await bootedPage({ unmatched: golden('reply_no_request_id.json') });
    assert.deepEqual(await call(page, 'unmatched', undefined, 200),
      { resolved: false, message: 'Bridge call timed out: unmatched', detail: undefined, bridgeType: undefined });
    await page.close();
  });

  test('replies that arrive out of order reach their own callers', async () => {
    const { page } = await bootedPage({
      slow: { payload: '{"which":"slow"}', delayMs: 150 },
      fast: { payload: '{"which":"fast"}' },
    });
    await page.evaluate(() => {
      const b = window.__vexilTest.bridge;
      const order = window.__order = [];
      b.call('slow').then((r) => order.push('slow:' + r.which));
      b.call('fast').then((r) => order.push('fast:' + r.which));
    });
    await until(page, () => window.__order.length === 2);
    assert.deepEqual(await page.evaluate(() => window.__order), ['fast:fast', 'slow:slow']);
    await page.close();
  });

  test('an error reply rejects with its text, carries detail and type, and logs the detail', async () => {
    const { page } = await bootedPage({ logout: golden('reply_error.json') });
    const logged = [];
    page.on('console', (m) => { if (m.type() === 'error') logged.push(m.text()); });
    assert.deepEqual(await call(page, 'logout'), {
      resolved: false,
      message: 'boom',
      detail: 'InvalidOperationError: boom\n',
      bridgeType: 'logout',
    });
    assert.ok(logged.includes('Bridge error [logout]\nInvalidOperationError: boom\n'), logged.join('|'));
    await page.close();
  });

  test('no reply within the time-out rejects, and the late reply changes nothing', async () => {
    const { page, errors } = await bootedPage({ late: { payload: '{"ok":true}', delayMs: 250 } });
    assert.deepEqual(await call(page, 'late', undefined, 60), {
      resolved: false, message: 'Bridge call timed out: late', detail: undefined, bridgeType: undefined,
    });
    await page.clock.runFor(350);
    assert.equal(await page.evaluate(() => window.__host.answered.late), 1);
    assert.equal(await page.evaluate(() => window.__vexilTest.bridge.pending.size), 0);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('texts that are not a reply of this page are ignored', async () => {
    const { page, errors } = await bootedPage({ held: { silent: true } });
    await page.evaluate(async () => {
      const b = window.__vexilTest.bridge;
      window.__settled = 'pending';
      b.call('held', undefined, 400).then(() => { window.__settled = 'resolved'; }, (e) => { window.__settled = e.message; });
      const id = String(b.nextId - 1);
      const deliver = window.__host.deliver;
      deliver('not json');
      deliver('[1,2]');
      deliver('"response"');
      deliver('{"type":"response","payload":{"requestId":"99999","payload":{"ok":true}}}');
      deliver('{"type":"response","payload":{"requestId":"","payload":{"ok":true}}}');
      deliver('{"type":"response","payload":{"requestId":' + id + ',"payload":{"ok":true}}}');
      // One turn of the event loop: whatever those texts could have started has run.
      await new Promise((r) => { const c = new MessageChannel(); c.port1.onmessage = r; c.port2.postMessage(null); });
      window.__before = window.__settled;
    });
    await until(page, () => window.__settled !== 'pending');
    const outcome = await page.evaluate(() => ({ before: window.__before, after: window.__settled }));
    assert.deepEqual(outcome, { before: 'pending', after: 'Bridge call timed out: held' });
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('without a host channel nothing is sent and calls end in their time-out', async () => {
    const { page, errors } = await bootedPage({}, { noChannel: true });
    await until(page, () => window.__vexilTest.bridge);
    assert.deepEqual(await call(page, 'getSession', undefined, 50),
      { resolved: false, message: 'Bridge call timed out: getSession', detail: undefined, bridgeType: undefined });
    assert.deepEqual(await page.evaluate(() => window.__host.sent), []);
    assert.deepEqual(errors, []);
    await page.close();
  });
});

describe('push events', () => {
  test('listeners get the payload in registration order; a removed one is not called again', async () => {
    const { page } = await bootedPage();
    await page.evaluate(() => {
      const b = window.__vexilTest.bridge;
      window.seen = [];
      b.on('updateProgress', (p) => window.seen.push('a:' + p.percent));
      const listenerB = (p) => window.seen.push('b:' + p.percent);
      b.on('updateProgress', listenerB);
      b.on('updateProgress', listenerB); // held once
      window.offB = b.on('updateProgress', listenerB);
    });
    await pushEvent(page, 'updateProgress', '{"percent":10}');
    await page.evaluate(() => window.offB());
    await pushEvent(page, 'updateProgress', '{"percent":20}');
    await pushEvent(page, 'nobodyListens', '{"percent":30}');
    // The host's recorded push envelope reaches its listeners with its payload as written.
    await page.evaluate((text) => {
      window.__vexilTest.bridge.on('cleanupProgress', (p) => window.seen.push('cleanup:' + JSON.stringify(p)));
      window.__host.deliver(text);
    }, goldenText('event_push.json'));
    // A "response" without a request id is not an event.
    await page.evaluate(() => {
      window.__vexilTest.bridge.on('response', () => window.seen.push('response'));
      window.__host.deliver('{"type":"response","payload":{"payload":{"ok":true}}}');
    });
    assert.deepEqual(await page.evaluate(() => window.seen), ['a:10', 'b:10', 'a:20', 'cleanup:{"ok":false,"error":"line"}']);
    await page.close();
  });

  test('cleanup lines are kept in the page state, the last 500 only', async () => {
    const { page } = await bootedPage();
    await page.evaluate(() => {
      for (let i = 1; i <= 502; i++) window.__host.push('cleanupProgress', JSON.stringify({ line: 'line ' + i }));
    });
    const logs = await page.evaluate(() => window.__vexilTest.state.cleanupLogs);
    assert.equal(logs.length, 500);
    assert.equal(logs[0], 'line 3');
    assert.equal(logs[499], 'line 502');
    await page.close();
  });

  test('the host\'s own question is the page\'s dialog and its answer goes back; a notice is a toast', async () => {
    const { page, errors } = await bootedPage({ hostDialogAnswer: { payload: RECORDS.ok() } });
    const question = (id) => JSON.stringify({ id, text: 'Do you want to create a restore point before proceeding?',
      caption: 'Tarvo Vexil', buttons: 'yesNo', tone: 'question' });
    await pushEvent(page, 'hostDialog', question(4));
    await until(page, () => !!document.querySelector('.modal'));
    assert.deepEqual(await page.evaluate(() => ({
      title: document.querySelector('.modal .modal-title').textContent,
      body: document.querySelector('.modal .modal-body').innerHTML,
      buttons: [...document.querySelectorAll('.modal .modal-actions button')].map((b) => b.textContent),
    })), { title: 'Tarvo Vexil', body: '<p>Do you want to create a restore point before proceeding?</p>', buttons: ['No', 'Yes'] });
    await page.click('.modal .modal-actions button:has-text("Yes")');
    await until(page, () => window.__host.sent.some((t) => t.includes('"hostDialogAnswer"')));
    await pushEvent(page, 'hostDialog', question(5));
    await until(page, () => !!document.querySelector('.modal'));
    await page.click('.modal .modal-actions button:has-text("No")');
    await until(page, () => window.__host.sent.filter((t) => t.includes('"hostDialogAnswer"')).length === 2);
    assert.deepEqual((await sentRequests(page, 'hostDialogAnswer')).map((r) => r.payload),
      [{ id: 4, answer: 'yes' }, { id: 5, answer: 'no' }]);

    // Neither Escape nor a click beside the dialog answers: "No" would go ahead without a
    // restore point. Focus stays in the dialog.
    await pushEvent(page, 'hostDialog', question(6));
    await until(page, () => !!document.querySelector('.modal') && document.querySelector('.modal').contains(document.activeElement));
    await page.keyboard.press('Escape');
    await page.mouse.click(5, 5);
    await page.keyboard.press('Escape');
    await until(page, () => true);
    assert.equal(await page.evaluate(() => !!document.querySelector('.modal') &&
      document.querySelector('.modal').contains(document.activeElement)), true);
    assert.equal((await sentRequests(page, 'hostDialogAnswer')).length, 2);
    // The safe answer has the focus: Enter makes the restore point.
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Yes');
    await page.keyboard.press('Enter');
    await until(page, () => window.__host.sent.filter((t) => t.includes('"hostDialogAnswer"')).length === 3);
    assert.deepEqual((await sentRequests(page, 'hostDialogAnswer')).map((r) => r.payload)[2], { id: 6, answer: 'yes' });

    await pushEvent(page, 'hostDialog', goldenRecord('bridge/host_dialog_error.json'));
    await pushEvent(page, 'hostDialog', goldenRecord('bridge/host_dialog_info.json'));
    await until(page, () => document.querySelectorAll('.toast').length === 2);
    assert.deepEqual(await page.$$eval('.toast', (els) => els.map((e) => [e.className.replace(' is-visible', ''), e.textContent])), [
      ['toast toast--error', 'Failed to create a restore point, no tweaks were applied.'],
      ['toast toast--info', 'Created restore point successfully.'],
    ]);
    assert.equal(await page.$('.modal'), null);
    assert.equal((await sentRequests(page, 'hostDialogAnswer')).length, 3, 'a notice needs no answer');
    assert.deepEqual(errors, []);
    await page.close();
  });
});
