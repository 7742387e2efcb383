// The notifications tab over a session holding every kind of notification with hostile texts:
// groups, filters, read marks, the sidebar badge, links and the settings pop-over.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { RECORDS, accountGolden, sentRequests } from './support/fake-host.mjs';
import { openPage, screenshotDir, startBrowser, until, waitForView } from './support/harness.mjs';

let browser;
before(async () => { browser = await startBrowser(); });
after(async () => { await browser?.close(); });

const HOUR = 3600000;
// The groups follow the calendar: the page sees a fixed afternoon, so "30 hours ago" is always
// yesterday whatever the hour the tests run at.
const NOW = new Date(2026, 5, 10, 15, 0, 0).getTime();
const at = (msAgo) => new Date(NOW - msAgo).toISOString();
const EVIL = '<img src=x onerror="alert(1)">';

function feed() {
  return [
    { id: 1, kind: 'youtube', title: 'New **video**', body: '', url: 'https://video.example/1', imageUrl: 'https://video.example/1.jpg', createdAt: at(60000), read: false },
    { id: 2, kind: 'update', title: 'Version 2 is out', body: 'See [notes](/notes).', createdAt: at(2 * HOUR), read: false },
    { id: 3, kind: 'general', title: EVIL, body: '"><script>alert(1)</script> [x](javascript:alert(1))', url: 'https://news.example/"onclick="x', createdAt: at(30 * HOUR), read: true },
    { id: 4, kind: '"><b>kind</b>', title: 'Odd kind', body: '> quoted', createdAt: 'not a date', read: false },
  ];
}

async function notificationsTab(items, replies = {}) {
  const session = { payload: RECORDS.sessionAccount(JSON.stringify(items)) };
  const opened = await openPage(browser, { now: NOW, replies: { getSession: session, getHomeUpdates: { silent: true }, getHomeNews: { silent: true },
    getHomeVideos: { silent: true }, markNotificationRead: { payload: '{"success":true}' }, setNotificationSettings: { payload: '{"success":true}' },
    ...replies } });
  await waitForView(opened.page, 'shell');
  await opened.page.click('.nav-item[data-tab="notifications"]');
  await until(opened.page, () => document.getElementById('notif-feed') &&
    !document.getElementById('app-main').classList.contains('tab-entering'));
  return opened;
}

const texts = (page, selector) => page.$$eval(selector, (list) => list.map((e) => e.textContent));
const badge = (page) => page.$eval('.nav-item[data-tab="notifications"]', (e) => {
  const c = e.querySelector('.nav-count');
  return c ? [c.textContent, c.title] : null;
});

describe('notification feed', () => {
  test('every kind in its group, hostile texts as text, the unread badge', async () => {
    const { page, errors } = await notificationsTab(feed());
    assert.deepEqual(await texts(page, '.notif-group'), ['Today', 'Yesterday', 'Earlier']);
    assert.deepEqual(await texts(page, '.notif-kind'), ['New video', 'Update']);
    assert.deepEqual(await texts(page, '.notif-card-title'), ['New video', 'Version 2 is out', EVIL, 'Odd kind']);
    assert.equal(await page.$$eval('#app-main [onerror], #app-main script, #app-main b, #app-main [onclick]', (l) => l.length), 0);
    assert.deepEqual(await page.$$eval('.notif-card', (l) => l.map((c) => [c.dataset.id, c.dataset.kind, c.dataset.url, c.className])), [
      ['1', 'youtube', 'https://video.example/1', 'notif-card is-unread'],
      ['2', 'update', '', 'notif-card is-unread'],
      ['3', 'general', 'https://news.example/"onclick="x', 'notif-card is-read'],
      ['4', '"><b>kind</b>', '', 'notif-card is-unread'],
    ]);
    assert.equal(await page.$$eval('.notif-card-body a', (l) => l.map((a) => a.getAttribute('href')).join()), 'https://tarvovexil.invalid/notes');
    assert.equal(await page.$$eval('.notif-dot', (l) => l.length), 3);
    assert.deepEqual(await badge(page), ['3', '3 unread']);
    assert.deepEqual(await texts(page, '.notif-filter'), ['All 4', 'Unread 3']);
    await page.screenshot({ path: join(screenshotDir(), 'notifications-tab.png') });
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('activating cards: links, read marks, the changelog for an update without address', async () => {
    const { page } = await notificationsTab(feed());
    await page.click('.notif-card[data-id="3"]');  // already read: opens, marks nothing
    await page.click('.notif-card[data-id="2"] .notif-card-head');  // update without url
    await page.focus('.notif-card[data-id="1"]');
    await page.keyboard.press('Enter');
    await page.click('.notif-card[data-id="2"] .notif-card-body a');  // already read now; the link router takes it
    const opened = (await sentRequests(page, 'openExternal')).map((r) => r.payload.url);
    assert.deepEqual(opened, ['https://news.example/"onclick="x', 'https://tarvovexil.invalid/updates', 'https://video.example/1',
      'https://tarvovexil.invalid/notes']);
    assert.deepEqual((await sentRequests(page, 'markNotificationRead')).map((r) => r.payload), [{ notificationId: 2 }, { notificationId: 1 }]);
    assert.deepEqual(await badge(page), ['1', '1 unread']);

    await page.click('.notif-filter[data-filter="unread"]');
    assert.deepEqual(await texts(page, '.notif-card-title'), ['Odd kind']);
    await page.click('.notif-readall');
    assert.equal(await page.$eval('.notif-empty-title', (e) => e.textContent), 'You\u2019re all caught up');
    assert.equal(await page.$eval('.notif-readall', (e) => e.disabled), true);
    assert.equal(await badge(page), null);
    assert.deepEqual((await sentRequests(page, 'markNotificationRead')).pop().payload, { all: true });
    // The filter survives a tab switch.
    assert.equal(await page.evaluate(() => window.__vexilTest.state.session.notifications.every((n) => n.read)), true);
    await page.close();
  });

  test('ids beyond 2^53 are carried as their digits: the card clicked is the one marked, and its id goes back exactly', async () => {
    // 2^53 and 2^53 + 1 are one number in JavaScript; the host writes both as whole 64-bit numbers.
    const item = (id, title) => '{"id":' + id + ',"kind":"general","title":"' + title + '","body":"","createdAt":"' + at(60000) + '","read":false}';
    const session = { payload: RECORDS.sessionAccount('[' + item('9007199254740993', 'Upper') + ',' + item('9007199254740992', 'Lower') + ']') };
    const { page } = await notificationsTab([], { getSession: session });
    assert.deepEqual(await page.$$eval('.notif-card', (l) => l.map((c) => c.dataset.id)), ['9007199254740993', '9007199254740992']);
    await page.click('.notif-card[data-id="9007199254740993"]');
    assert.deepEqual(await page.$$eval('.notif-card', (l) => l.map((c) => c.className)), ['notif-card is-read', 'notif-card is-unread']);
    assert.deepEqual(await badge(page), ['1', '1 unread']);
    const sent = await sentRequests(page, 'markNotificationRead');
    assert.deepEqual(sent.map((r) => r.text.slice(r.text.indexOf('"payload"'))), ['"payload":{"notificationId":9007199254740993}}']);
    await page.close();
  });

  test('ten unread give "9+"; no notifications give the empty state', async () => {
    const many = Array.from({ length: 10 }, (_, i) => ({ id: i + 1, kind: 'general', title: 't' + i, body: '', createdAt: at(i * 1000), read: false }));
    const { page } = await notificationsTab(many);
    assert.deepEqual(await badge(page), ['9+', '10 unread']);
    await page.close();
    const empty = await notificationsTab([]);
    assert.equal(await empty.page.$eval('.notif-empty-title', (e) => e.textContent), 'No notifications yet');
    await empty.page.close();
  });

  test('settings: loaded once, switches send all three values', async () => {
    const { page } = await notificationsTab(feed(), {
      getNotificationSettings: { payload: '{"youtube":true,"updates":false,"closedApp":false,"prefsAvailable":true}' },
    });
    await page.click('.notif-gear');
    await until(page, () => document.querySelector('#notif-settings-body .notif-switch'));
    assert.deepEqual(await page.$$eval('.notif-switch', (l) => l.map((s) => [s.dataset.key, s.checked, s.disabled])),
      [['youtube', true, false], ['updates', false, false], ['closedApp', false, false]]);
    await page.click('.notif-switch[data-key="closedApp"]');
    await page.click('.notif-switch[data-key="updates"]');
    assert.deepEqual((await sentRequests(page, 'setNotificationSettings')).map((r) => r.payload), [
      { youtube: true, updates: false, closedApp: true }, { youtube: true, updates: true, closedApp: true }]);
    await page.click('.notif-group');  // a click elsewhere in the feed closes the pop-over
    assert.equal(await page.$('#notif-settings-pop'), null);
    await page.click('.notif-gear');
    assert.equal(await page.$eval('.notif-switch[data-key="closedApp"]', (s) => s.checked), true);
    assert.equal((await sentRequests(page, 'getNotificationSettings')).length, 1);
    await page.close();

    const signedOut = await notificationsTab([], { getNotificationSettings: { error: 'x' } });
    await signedOut.page.click('.notif-gear');
    await until(signedOut.page, () => document.querySelector('#notif-settings-body .notif-switch'));
    assert.equal(await signedOut.page.$eval('.notif-set-note', (e) => e.textContent), 'Sign in to customize categories.');
    assert.deepEqual(await signedOut.page.$$eval('.notif-switch', (l) => l.map((s) => [s.checked, s.disabled])),
      [[true, true], [true, true], [false, false]]);
    await signedOut.page.close();
  });
});

describe('a setting the host could not change', () => {
  test('the switch goes back and the host\'s reason shows', async () => {
    const refused = 'The background check could not be turned on: the task scheduler refused it.';
    const { page } = await notificationsTab(feed(), {
      getNotificationSettings: { payload: '{"youtube":true,"updates":true,"closedApp":false,"prefsAvailable":true}' },
      setNotificationSettings: [
        { payload: JSON.stringify({ success: false, message: refused }) },
        { error: 'Bridge call failed' },
        { payload: '{"success":true}' },
      ],
    });
    await page.click('.notif-gear');
    await until(page, () => document.querySelector('#notif-settings-body .notif-switch'));
    const cases = [
      ['closedApp', refused],
      ['youtube', 'Bridge call failed'],
    ];
    for (const [key, text] of cases) {
      await page.click(`.notif-switch[data-key="${key}"]`);
      await until(page, () => document.querySelectorAll('.toast').length > 0);
      assert.equal(await page.$eval(`.notif-switch[data-key="${key}"]`, (s) => s.checked), key !== 'closedApp' ? true : false, key);
      assert.equal(await page.$eval('.toast:last-child', (e) => [e.className.includes('toast--error'), e.textContent].join(' ')), 'true ' + text);
      await page.evaluate(() => document.querySelectorAll('.toast').forEach((t) => t.remove()));
    }
    // What goes out next holds the settings as they stand, not the refused ones.
    await page.click('.notif-switch[data-key="updates"]');
    await until(page, () => (window.__host.sent.filter((t) => t.includes('"setNotificationSettings"')).length === 3));
    assert.deepEqual((await sentRequests(page, 'setNotificationSettings')).map((r) => r.payload)[2],
      { closedApp: false, youtube: true, updates: false });
    assert.equal(await page.$('.toast'), null);
    await page.close();
  });
});

describe('notification preferences that could not be read', () => {
  test('the reason shows, the switches lock, nothing but the task is sent, the next opening asks again', async () => {
    const reason = 'Your notification preferences could not be read: Status Code: (503)';
    const { page } = await notificationsTab(feed(), {
      getNotificationSettings: [
        { payload: JSON.stringify({ youtube: true, updates: true, closedApp: false, prefsAvailable: false, message: reason }) },
        { payload: '{"youtube":false,"updates":false,"closedApp":true,"prefsAvailable":true}' },
      ],
    });
    await page.click('.notif-gear');
    await until(page, () => document.querySelector('#notif-settings-body .notif-switch'));
    assert.equal(await page.$eval('.notif-set-note', (e) => e.textContent), reason);
    assert.deepEqual(await page.$$eval('.notif-switch', (l) => l.map((s) => [s.dataset.key, s.disabled])),
      [['youtube', true], ['updates', true], ['closedApp', false]]);
    await page.click('.notif-switch[data-key="closedApp"]');
    await until(page, () => window.__host.sent.some((t) => t.includes('"setNotificationSettings"')));
    assert.deepEqual((await sentRequests(page, 'setNotificationSettings')).map((r) => r.payload), [{ closedApp: true }]);

    await page.click('.notif-group');
    await page.click('.notif-gear');
    await until(page, () => document.querySelector('.notif-switch[data-key="youtube"]') &&
      !document.querySelector('.notif-switch[data-key="youtube"]').disabled);
    assert.equal(await page.$('.notif-set-note'), null);
    assert.deepEqual(await page.$$eval('.notif-switch', (l) => l.map((s) => [s.dataset.key, s.checked])),
      [['youtube', false], ['updates', false], ['closedApp', true]]);
    assert.equal((await sentRequests(page, 'getNotificationSettings')).length, 2);
    await page.close();
  });
});
