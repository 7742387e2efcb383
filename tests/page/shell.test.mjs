// The page shell: title bar, resize ring, maximised look, view sizing, sidebar tabs and the
// tab router.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { RECORDS, pushEvent, sentRequests } from './support/fake-host.mjs';
import { openPage, settle, startBrowser, until, waitForView } from './support/harness.mjs';

let browser;
before(async () => { browser = await startBrowser(); });
after(async () => { await browser?.close(); });

async function shellPage(session = RECORDS.sessionAccount(), replies = {}) {
  const opened = await openPage(browser, { replies: { getSession: { payload: session }, ...replies } });
  await waitForView(opened.page, 'shell');
  return opened;
}

async function newRequests(page, since, type) {
  return (await sentRequests(page, type)).slice(since).map((r) => (r.payload === undefined ? null : r.payload));
}

describe('title bar and resize ring', () => {
  let page;
  before(async () => { ({ page } = await shellPage()); });
  after(async () => { await page.close(); });

  test('buttons send their window action; presses on the bar drag, presses on the buttons do not', async () => {
    const count = async (type) => (await sentRequests(page, type)).length;
    const actions0 = await count('windowAction');
    const drags0 = await count('dragWindow');
    await page.click('#tb-min');
    await page.click('#tb-max');
    await page.click('#tb-close');
    assert.deepEqual(await newRequests(page, actions0, 'windowAction'),
      [{ action: 'min' }, { action: 'max' }, { action: 'close' }]);
    assert.equal(await count('dragWindow'), drags0, 'a press on a button is not a drag');

    await page.mouse.click(300, 18);
    assert.deepEqual(await newRequests(page, drags0, 'dragWindow'), [null]);
    await page.mouse.click(300, 18, { button: 'right' });
    await page.mouse.click(300, 18, { button: 'middle' });
    assert.equal(await count('dragWindow'), drags0 + 1, 'other buttons do nothing');

    const actions1 = await count('windowAction');
    await page.dblclick('#tb-min');
    assert.deepEqual(await newRequests(page, actions1, 'windowAction'), [{ action: 'min' }, { action: 'min' }],
      'a double click on a button is two clicks, not a maximise');
    const actions2 = await count('windowAction');
    await page.mouse.dblclick(300, 18);
    assert.deepEqual(await newRequests(page, actions2, 'windowAction'), [{ action: 'max' }]);

    // Marked elements inside the bar are not drag handles either.
    await page.evaluate(() => {
      const b = document.createElement('span');
      b.setAttribute('data-titlebar-no-drag', '');
      b.id = 'no-drag';
      b.textContent = 'x';
      b.style.cssText = 'position:absolute;left:100px;top:8px';
      document.getElementById('titlebar').appendChild(b);
    });
    const drags1 = await count('dragWindow');
    await page.click('#no-drag');
    assert.equal(await count('dragWindow'), drags1);
  });

  test('each grip hands its edge code to the host', async () => {
    const GRIPS = { t: 12, b: 15, l: 10, r: 11, tl: 13, tr: 14, bl: 16, br: 17 };
    const since = (await sentRequests(page, 'startEdgeResize')).length;
    for (const position of Object.keys(GRIPS)) {
      const box = await page.locator('.resize-grip-' + position).boundingBox();
      assert.ok(box.width >= 6 && box.height >= 6, position + ' grip has size');
      await page.mouse.move(box.x + 3, box.y + 3);
      await page.mouse.down();
      await page.mouse.up();
    }
    assert.deepEqual(await newRequests(page, since, 'startEdgeResize'), Object.values(GRIPS).map((ht) => ({ ht })));

    // A grip whose code does not read as a non-zero number does nothing.
    const since2 = (await sentRequests(page, 'startEdgeResize')).length;
    for (const code of ['0', 'abc', '']) {
      await page.evaluate((c) => document.querySelector('.resize-grip-t').setAttribute('data-resize', c), code);
      const box = await page.locator('.resize-grip-t').boundingBox();
      await page.mouse.move(box.x + 50, box.y + 3);
      await page.mouse.down();
      await page.mouse.up();
    }
    assert.equal((await sentRequests(page, 'startEdgeResize')).length, since2);
  });

  test('the maximised look follows windowStateChanged', async () => {
    const look = () => page.evaluate(() => ({
      bodyClass: document.body.classList.contains('win-maximized'),
      squareHidden: getComputedStyle(document.querySelector('#tb-max .tb-icon-max')).display === 'none',
      restoreHidden: getComputedStyle(document.querySelector('#tb-max .tb-icon-restore')).display === 'none',
      label: document.getElementById('tb-max').getAttribute('aria-label'),
      title: document.getElementById('tb-max').title,
      gripsShown: getComputedStyle(document.querySelector('.resize-grip-br')).display !== 'none',
      bodyRadius: getComputedStyle(document.body).borderTopLeftRadius,
      controlsTop: document.querySelector('.titlebar-controls').getBoundingClientRect().top,
    }));
    assert.deepEqual(await look(), {
      bodyClass: false, squareHidden: false, restoreHidden: true, label: 'Maximize', title: 'Maximize',
      gripsShown: true, bodyRadius: '8px', controlsTop: 0,
    });
    await pushEvent(page, 'windowStateChanged', '{"maximized":true}');
    assert.deepEqual(await look(), {
      bodyClass: true, squareHidden: true, restoreHidden: false, label: 'Restore', title: 'Restore',
      gripsShown: false, bodyRadius: '0px', controlsTop: 8,
    });
    await pushEvent(page, 'windowStateChanged', '{"maximized":false}');
    assert.equal((await look()).label, 'Maximize');
  });

  test('the maximised look at load comes from getWindowState', async () => {
    const { page: maximised } = await shellPage(RECORDS.sessionAccount(), { getWindowState: { payload: RECORDS.windowState(true) } });
    assert.deepEqual(await maximised.evaluate(() => [
      document.body.classList.contains('win-maximized'),
      getComputedStyle(document.querySelector('#tb-max .tb-icon-restore')).display,
      document.getElementById('tb-max').title,
    ]), [true, 'block', 'Restore']);
    await maximised.close();
  });
});

describe('sidebar and tabs', () => {
  test('the tab list, its groups, and the first tab\u2019s screen', async () => {
    const { page } = await shellPage();
    const groups = await page.evaluate(() => ({
      upper: Array.from(document.querySelectorAll('#sidebar-nav > *')).map((e) => e.dataset.tab || e.getAttribute('role')),
      footer: Array.from(document.querySelectorAll('#sidebar-nav-footer > *')).map((e) => e.dataset.tab),
      active: Array.from(document.querySelectorAll('.nav-item.is-active')).map((e) => e.dataset.tab),
      home: document.getElementById('app-main').classList.contains('app-main--home'),
    }));
    assert.deepEqual(groups, {
      upper: ['home', 'separator', 'basic', 'privacy', 'power', 'network', 'advanced', 'nvidia', 'radeon',
        'mitigations', 'services', 'bios', 'cleanup', 'programs', 'appearance'],
      footer: ['profiles', 'notifications', 'account'],
      active: ['home'],
      home: true,
    });
    // Every tab now has a screen of its own; Home is the first.
    assert.match(await page.textContent('.app-main .page-title'), /^Welcome back, /);
    await page.close();
  });

  test('switching tabs: one switch per animation, the event, the active mark and the new page', async () => {
    const { page } = await shellPage();
    const since = (await sentRequests(page, 'trackEvent')).length;
    await page.click('.nav-item[data-tab="home"]'); // already active: nothing
    await page.evaluate(() => {
      document.querySelector('.nav-item[data-tab="notifications"]').click();
      document.querySelector('.nav-item[data-tab="privacy"]').click(); // within the running switch: dropped
    });
    assert.deepEqual(await page.evaluate(() => Array.from(document.querySelectorAll('.nav-item.is-active')).map((e) => e.dataset.tab)), ['notifications']);
    await until(page, () => document.querySelector('.app-main .page-title')?.textContent === 'Notifications');
    const main = await page.evaluate(() => ({
      home: document.getElementById('app-main').classList.contains('app-main--home'),
      direction: document.getElementById('app-main').style.getPropertyValue('--tab-dir'),
    }));
    assert.deepEqual(main, { home: false, direction: '1' });
    await page.clock.runFor(450);
    await page.click('.nav-item[data-tab="basic"]');
    await until(page, () => document.querySelector('.app-main .page-title')?.textContent === 'Basic');
    assert.equal(await page.evaluate(() => document.getElementById('app-main').style.getPropertyValue('--tab-dir')), '-1');
    await page.clock.runFor(450);
    assert.deepEqual(await newRequests(page, since, 'trackEvent'), [
      { name: 'tab_viewed', properties: { tab: 'notifications' } },
      { name: 'tab_viewed', properties: { tab: 'basic' } },
    ]);
    assert.equal(await page.evaluate(() => window.__vexilTest.state.activeTab), 'basic');
    await page.close();
  });

  test('the lower entries stay reachable at the minimum window size and at 150 % on it: the sidebar scrolls', async () => {
    const { page } = await shellPage(RECORDS.sessionAccount('[{"id":1,"kind":"general","title":"t","read":false}]'));
    // 800 by 600 is the window's smallest size; at 150 % the page lays out in two thirds of it.
    for (const size of [{ width: 800, height: 600 }, { width: 533, height: 400 }]) {
      await page.setViewportSize(size);
      for (const tab of ['profiles', 'notifications', 'account']) {
        const seen = await page.evaluate((t) => {
          const sidebar = document.querySelector('.app-sidebar');
          sidebar.scrollTop = 0;
          const entry = document.querySelector('.nav-item[data-tab="' + t + '"]');
          entry.scrollIntoView({ block: 'nearest' });
          const box = entry.getBoundingClientRect();
          const bar = sidebar.getBoundingClientRect();
          const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
          const badge = entry.querySelector('.nav-count');
          const badgeBox = badge && badge.getBoundingClientRect();
          return { inside: box.top >= bar.top && box.bottom <= bar.bottom && box.bottom <= innerHeight, hit: entry.contains(hit),
            badge: badge ? badgeBox.right <= bar.right && badgeBox.width > 0 : null };
        }, tab);
        assert.deepEqual(seen, { inside: true, hit: true, badge: tab === 'notifications' ? true : null }, tab + ' at ' + size.width);
      }
    }
    await page.close();
  });

  test('the unread badge of the notifications tab', async () => {
    const CASES = [
      { unread: 0, badge: null },
      { unread: 3, badge: '3' },
      { unread: 9, badge: '9' },
      { unread: 10, badge: '9+' },
    ];
    const { page } = await shellPage();
    for (const c of CASES) {
      const items = Array.from({ length: c.unread + 2 }, (_, i) => ({ id: i + 1, read: i < 2 }));
      const badge = await page.evaluate((list) => {
        window.__vexilTest.state.session.notifications = list;
        window.__vexilTest.renderSidebarTabs();
        const el = document.querySelector('.nav-item[data-tab="notifications"] .nav-count');
        return el ? { text: el.textContent, title: el.title, name: el.getAttribute('aria-label') } : null;
      }, items);
      assert.deepEqual(badge, c.badge === null ? null : { text: c.badge, title: c.unread + ' unread', name: c.unread + ' unread' });
    }
    await page.close();
  });

  test('the brand button opens the maker\'s site; an anonymous session loads no profiles', async () => {
    const { page } = await shellPage(RECORDS.sessionAnonymous());
    const since = (await sentRequests(page, 'openExternal')).length;
    await page.click('#sidebar-brand-link');
    await settle(page);
    const urls = (await newRequests(page, since, 'openExternal')).map((p) => p.url);
    assert.equal(urls.length, 1);
    assert.match(urls[0], /^https:\/\/[^/]+$/);
    assert.deepEqual(await sentRequests(page, 'profilesList'), []);
    await page.close();
  });

  test('going back to the login view resizes the window for it', async () => {
    const { page } = await shellPage();
    await page.evaluate(() => {
      const t = window.__vexilTest;
      t.state.view = 'login';
      t.render();
    });
    await waitForView(page, 'login');
    assert.deepEqual((await sentRequests(page, 'resizeWindow')).map((r) => r.payload), [{ view: 'shell' }, { view: 'login' }]);
    assert.equal(await page.evaluate(() => document.getElementById('app').classList.contains('has-sidebar')), false);
    await page.close();
  });
});
