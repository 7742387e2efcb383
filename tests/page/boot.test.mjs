// The boot: loader, reveal, silent session restore, anonymous mode, and the hand-off into the
// login view or the shell. Keeps screenshots of both views.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { RECORDS, accountGolden, sentRequests } from './support/fake-host.mjs';
import { inlineDocument, assembleInlineDocument, contentPolicy, embeddedDocument } from './support/inline-document.mjs';
import { openPage, screenshotDir, settle, startBrowser, until, waitForView } from './support/harness.mjs';

let browser;
before(async () => { browser = await startBrowser(); });
after(async () => { await browser?.close(); });

// Watches the document from before the script runs: when each view first appeared, and what
// the page looked like at the moment it asked to be revealed. Times are on the page's clock,
// which the test moves.
function recordTimeline() {
  const seen = {};
  window.__timeline = seen;
  const marks = { loader: '.tv-loader', login: '.auth-card', shell: '.app-sidebar' };
  seen.duplicateIds = [];
  new MutationObserver(() => {
    for (const [name, selector] of Object.entries(marks)) {
      if (seen[name] === undefined && document.querySelector(selector)) {
        seen[name] = performance.now();
      }
    }
    // Copies of the brand mark shown together (loader, hand-off, sidebar) must not share
    // gradient ids, or one copy paints with another's gradient.
    const ids = Array.from(document.querySelectorAll('[id]'), (e) => e.id);
    for (const id of ids) if (ids.indexOf(id) !== ids.lastIndexOf(id) && !seen.duplicateIds.includes(id)) seen.duplicateIds.push(id);
    if (document.querySelector('.tv-handoff')) seen.handoffSeen = true;
    // The reveal waits for a probe animation, which ends only once frames are drawn.
    if (seen.probe === undefined && document.querySelector('.tv-probe')) seen.probe = performance.now();
  }).observe(document, { childList: true, subtree: true });
  window.__host.onSend = (text) => {
    if (!text.includes('"revealWindow"')) return;
    seen.reveal = performance.now();
    seen.fontsAtReveal = document.fonts.check('600 12px Inter');
    seen.probeAtReveal = seen.probe !== undefined && !document.querySelector('.tv-probe');
  };
}

const LOGGED_OUT = {};
const ACCOUNT = { getSession: [{ payload: RECORDS.sessionLoggedOut() }, { payload: RECORDS.sessionAccount() }] };

describe('boot paths', () => {
  // The shell opens on Home, which loads its three feeds at once.
  const CASES = [
    {
      name: 'a stored refresh token the server accepts ends in the shell',
      replies: { ...ACCOUNT, tryRefreshTokenLogin: { payload: RECORDS.loginSuccess() } },
      view: 'shell',
      calls: ['getStoredCredentials', 'getSession', 'tryRefreshTokenLogin', 'getSession', 'getHomeUpdates', 'getHomeNews', 'getHomeVideos'],
    },
    {
      name: 'a session that is already logged in skips the silent login',
      replies: { getSession: { payload: RECORDS.sessionAccount() } },
      view: 'shell',
      calls: ['getStoredCredentials', 'getSession', 'getHomeUpdates', 'getHomeNews', 'getHomeVideos'],
    },
    {
      name: 'a rejected token with anonymous mode stored bootstraps anonymous mode',
      replies: {
        getStoredCredentials: { payload: RECORDS.storedCredentials(true) },
        getSession: [{ payload: RECORDS.sessionLoggedOut() }, { payload: RECORDS.sessionAnonymous() }],
        tryRefreshTokenLogin: { payload: RECORDS.loginFailed('Your session expired. Please log in again.') },
        bootstrapAnonymous: { payload: RECORDS.ok() },
      },
      view: 'shell',
      calls: ['getStoredCredentials', 'getSession', 'tryRefreshTokenLogin', 'bootstrapAnonymous', 'getSession', 'getHomeUpdates', 'getHomeNews', 'getHomeVideos'],
    },
    {
      name: 'a failed anonymous bootstrap ends in the login view with the refresh failure\'s reason',
      replies: {
        getStoredCredentials: { payload: RECORDS.storedCredentials(true) },
        tryRefreshTokenLogin: { payload: RECORDS.loginFailed('Your session expired. Please log in again.') },
        bootstrapAnonymous: { payload: RECORDS.okFalse('Couldn\'t reach the server.') },
      },
      view: 'login',
      progress: 'Your session expired. Please log in again.',
      calls: ['getStoredCredentials', 'getSession', 'tryRefreshTokenLogin', 'bootstrapAnonymous'],
    },
    {
      name: 'no stored token and no anonymous mode ends in the login view without a status line',
      replies: LOGGED_OUT,
      view: 'login',
      progress: '',
      calls: ['getStoredCredentials', 'getSession', 'tryRefreshTokenLogin'],
    },
    {
      name: 'failed boot calls fall back and end in the login view',
      replies: {
        getStoredCredentials: { error: 'Credential store unavailable', detail: 'InvalidOperationError: x\n' },
        getSession: { error: 'Session unavailable', detail: 'InvalidOperationError: y\n' },
        tryRefreshTokenLogin: { error: 'Server unreachable', detail: 'HttpError: z\n' },
      },
      view: 'login',
      progress: '',
      calls: ['getStoredCredentials', 'getSession', 'tryRefreshTokenLogin'],
    },
  ];

  for (const c of CASES) {
    test(c.name, async () => {
      const { page, stray, errors } = await openPage(browser, { replies: c.replies, beforeLoad: recordTimeline });
      await waitForView(page, c.view);
      const timeline = await page.evaluate(() => window.__timeline);
      const types = (await sentRequests(page)).map((r) => r.type)
        .filter((t) => !['getWindowState', 'revealWindow', 'resizeWindow', 'trackEvent', 'profilesList', 'checkForUpdate'].includes(t));
      assert.deepEqual(types, c.calls);
      // Once the first view is there, the update check runs once.
      await until(page, () => window.__host.sent.some((s) => JSON.parse(s).type === 'checkForUpdate'));
      assert.equal((await sentRequests(page, 'checkForUpdate')).length, 1);

      if (c.view === 'shell') {
        assert.equal(timeline.login, undefined, 'the login view is never drawn');
        // The observer notes the loader a moment after it is drawn, hence the small allowance.
        assert.ok(timeline.shell - timeline.loader >= 645, `loader shown ${timeline.shell - timeline.loader} ms`);
      } else {
        assert.equal(timeline.shell, undefined);
        assert.ok(timeline.login - timeline.loader >= 645, `loader shown ${timeline.login - timeline.loader} ms`);
        assert.equal(await page.textContent('#login-progress'), c.progress);
      }
      assert.equal(timeline.handoffSeen, true);
      assert.deepEqual(timeline.duplicateIds, []);
      // The hand-off has finished: no overlay, and the real mark is visible again.
      const handoffClass = await page.evaluate(() => document.getElementById('app').classList.contains('tv-handoff-active'));
      assert.equal(handoffClass, false);
      assert.deepEqual(stray, [], 'the page loads nothing from outside');
      assert.deepEqual(errors, []);
      await page.close();
    });
  }
});

describe('reveal and first paint', () => {
  test('revealWindow is sent once, after the loader has painted and the text face is ready', async () => {
    const { page } = await openPage(browser, { replies: ACCOUNT, beforeLoad: recordTimeline });
    await waitForView(page, 'login');
    await until(page, () => window.__timeline.reveal !== undefined);
    await settle(page);
    const timeline = await page.evaluate(() => window.__timeline);
    const reveals = await sentRequests(page, 'revealWindow');
    assert.equal(reveals.length, 1);
    assert.equal(reveals[0].payload, undefined);
    assert.equal(timeline.fontsAtReveal, true);
    // The request leaves only once the probe animation the loader's view started is over (it
    // ends after painted frames; the real time that takes is not the test's to measure).
    assert.equal(timeline.probeAtReveal, true, 'revealed before the probe animation was over');
    assert.ok(timeline.probe >= timeline.loader);
    // The first request of the page load has id "1".
    assert.equal((await sentRequests(page))[0].requestId, '1');
    await page.close();
  });

  test('the login view right after boot sends no resizeWindow; the first shell sends one', async () => {
    const login = await openPage(browser);
    await waitForView(login.page, 'login');
    assert.deepEqual(await sentRequests(login.page, 'resizeWindow'), []);
    await login.page.close();

    const shell = await openPage(browser, { replies: { getSession: { payload: RECORDS.sessionAccount() } } });
    await waitForView(shell.page, 'shell');
    assert.deepEqual((await sentRequests(shell.page, 'resizeWindow')).map((r) => r.payload), [{ view: 'shell' }]);
    await shell.page.close();
  });

  test('without an animation facility the loader is static and the hand-off has no flight', async () => {
    const { page, errors } = await openPage(browser, {
      replies: { tryRefreshTokenLogin: { payload: RECORDS.loginFailed('Clock is off.') } },
      beforeLoad: () => {
        delete Element.prototype.animate;
        window.__runnersShown = null;
        new MutationObserver(() => {
          const runner = document.querySelector('.tv-runner');
          if (runner && window.__runnersShown === null) window.__runnersShown = getComputedStyle(runner).visibility;
        }).observe(document, { childList: true, subtree: true });
      },
    });
    await waitForView(page, 'login');
    assert.equal(await page.evaluate(() => window.__runnersShown), 'hidden');
    assert.equal(await page.textContent('#login-progress'), 'Clock is off.');
    assert.equal(await page.locator('.tv-handoff').count(), 0);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('a hand-off whose target is missing ends at once with the view drawn', async () => {
    const { page, errors } = await openPage(browser, { replies: { getSession: { payload: RECORDS.sessionAccount() } } });
    await waitForView(page, 'shell');
    const after = await page.evaluate(async () => {
      const t = window.__vexilTest;
      t.state.view = 'loading';
      await t.render({ instant: true });
      await t.flyLoaderTo('shell', '.no-such-target', 1);
      const app = document.getElementById('app');
      return {
        view: t.state.view,
        sidebar: !!document.querySelector('.app-sidebar'),
        overlay: document.querySelectorAll('.tv-handoff').length,
        hiding: app.classList.contains('tv-handoff-active'),
        opacity: app.style.opacity,
      };
    });
    assert.deepEqual(after, { view: 'shell', sidebar: true, overlay: 0, hiding: false, opacity: '' });
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('continuing without an account shows the failure, then enters the shell', async () => {
    const { page } = await openPage(browser, {
      replies: {
        bootstrapAnonymous: [{ payload: RECORDS.okFalse() }, { payload: RECORDS.ok() }],
        getSession: [{ payload: RECORDS.sessionLoggedOut() }, { payload: RECORDS.sessionAnonymous() }],
      },
    });
    await waitForView(page, 'login');
    await page.click('#login-anonymous');
    await until(page, () => document.getElementById('login-progress').textContent !== '');
    assert.equal(await page.textContent('#login-progress'), 'Couldn\u2019t load Lite. Check your connection and try again.');
    assert.equal(await page.isEnabled('#login-anonymous'), true);
    await page.click('#login-anonymous');
    await waitForView(page, 'shell');
    assert.deepEqual((await sentRequests(page, 'resizeWindow')).map((r) => r.payload), [{ view: 'shell' }]);
    await page.close();
  });
});

describe('the host\u2019s own words for a failed start without an account', () => {
  // The host's replies as it wrote them: a refused copy is told so, and only an unreachable
  // server sends the user to their connection.
  test('a refused copy and an unreachable server read differently', async () => {
    const { page } = await openPage(browser, {
      replies: {
        bootstrapAnonymous: [accountGolden('bootstrap_refused'), accountGolden('bootstrap_failed')],
        getSession: [{ payload: RECORDS.sessionLoggedOut() }],
      },
    });
    await waitForView(page, 'login');
    const said = [];
    for (let i = 0; i < 2; i++) {
      await page.evaluate(() => { document.getElementById('login-progress').textContent = ''; });
      await page.click('#login-anonymous');
      await until(page, () => document.getElementById('login-progress').textContent !== '');
      said.push(await page.textContent('#login-progress'));
    }
    assert.equal(said[0], 'The server refused this copy of Tarvo Vexil. Update it to the latest version, or reinstall it, then try again.');
    assert.match(said[1], /^Couldn't reach the server\. Check your internet connection/);
    await page.close();
  });
});

describe('the views as a person sees them', () => {
  // Checks of what would look broken: text cut off or spilling, a face that fell back.
  async function layoutFaults(page) {
    return page.evaluate(() => {
      const faults = [];
      const vw = document.documentElement.clientWidth;
      const vh = document.documentElement.clientHeight;
      for (const el of document.querySelectorAll('#app *, #titlebar *')) {
        const r = el.getBoundingClientRect();
        if (r.width === 0 || r.height === 0 || getComputedStyle(el).visibility === 'hidden') continue;
        if (el.closest('[aria-hidden="true"]')) continue; // decorative layers bleed past the edges on purpose
        if (r.right > vw + 0.5 || r.bottom > vh + 0.5 || r.left < -0.5) faults.push('outside the window: ' + el.className);
        if (el.scrollWidth > el.clientWidth + 1 && getComputedStyle(el).overflowX === 'hidden' &&
            !el.classList.contains('nav-label') && el.id !== 'app' && !el.classList.contains('app-main') &&
            !el.classList.contains('app-sidebar') && !el.classList.contains('login-scene')) {
          faults.push('clipped: ' + (el.id || el.className));
        }
      }
      for (const face of ['600 12px Inter', '500 13px Inter', '600 24px "Source Serif Pro"']) {
        if (!document.fonts.check(face)) faults.push('face not loaded: ' + face);
      }
      return faults;
    });
  }

  test('login view', async () => {
    const { page } = await openPage(browser, {
      replies: { tryRefreshTokenLogin: { payload: RECORDS.loginFailed('Your session expired. Please log in again.') } },
    });
    await waitForView(page, 'login');
    await settle(page); // the staggered entrance has ended
    await page.screenshot({ path: join(screenshotDir(), 'login.png') });
    assert.deepEqual(await layoutFaults(page), []);
    const usedFamilies = await page.evaluate(() => [
      getComputedStyle(document.querySelector('.auth-hero h1')).fontFamily,
      getComputedStyle(document.getElementById('login-browser')).fontFamily,
    ]);
    assert.match(usedFamilies[0], /^"Source Serif Pro"/);
    assert.match(usedFamilies[1], /^Inter/);
    await page.close();
  });

  test('shell view', async () => {
    const notifications = JSON.stringify(Array.from({ length: 12 }, (_, i) => ({ id: i + 1, read: i >= 10 })));
    const { page } = await openPage(browser, { replies: { getSession: { payload: RECORDS.sessionAccount(notifications) } } });
    await waitForView(page, 'shell');
    await settle(page);
    await page.screenshot({ path: join(screenshotDir(), 'shell.png') });
    assert.deepEqual(await layoutFaults(page), []);
    // Sidebar and main area fill the view side by side with nothing hidden below the fold.
    const boxes = await page.evaluate(() => {
      const box = (s) => { const r = document.querySelector(s).getBoundingClientRect(); return [r.left, r.top, r.width, r.height]; };
      return { sidebar: box('.app-sidebar'), main: box('.app-main'), footer: box('#sidebar-nav-footer') };
    });
    assert.deepEqual(boxes.sidebar.slice(0, 3), [0, 36, 220]);
    assert.equal(boxes.main[0], 220);
    assert.ok(boxes.footer[1] + boxes.footer[3] <= 915, 'footer tabs are on screen');
    await page.close();
  });

  test('the shell at a small window size and maximised keeps its frame', async () => {
    const { page } = await openPage(browser, {
      replies: { getSession: { payload: RECORDS.sessionAccount() }, getWindowState: { payload: RECORDS.windowState(true) } },
    });
    await page.setViewportSize({ width: 960, height: 600 });
    await waitForView(page, 'shell');
    await settle(page);
    await page.screenshot({ path: join(screenshotDir(), 'shell-small-maximized.png') });
    const layout = await page.evaluate(() => ({
      sidebarWidth: document.querySelector('.app-sidebar').getBoundingClientRect().width,
      sidebarScrolls: getComputedStyle(document.querySelector('.app-sidebar')).overflowY,
    }));
    assert.deepEqual(layout, { sidebarWidth: 220, sidebarScrolls: 'auto' });
    await page.close();
  });
});

test('the document the host loads is self-contained', async () => {
  const { html } = inlineDocument();
  for (const reference of ['../fonts/', 'images/vexil-', 'href="css/', 'src="js/']) {
    assert.ok(!html.includes(reference), 'still refers to ' + reference);
  }
  assert.equal((html.match(/data:font\/woff2;base64,/g) || []).length, 6);
  // The fallback assembly used when the host's tool is not built gives the same text, and so
  // does the document embedded in the program at build time.
  assert.equal(assembleInlineDocument(), html);
  const embedded = embeddedDocument();
  if (embedded !== null) assert.equal(embedded, html);
  // The policy comes first in the head and names exactly the inline style sheet and script.
  const style = html.slice(html.indexOf('<style>') + 7, html.indexOf('</style>'));
  const script = html.slice(html.indexOf('<script>') + 8, html.lastIndexOf('</script>'));
  assert.ok(html.includes('<head><meta http-equiv="Content-Security-Policy" content="' + contentPolicy(style, script) + '">'));
});

