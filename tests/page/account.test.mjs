// The Account tab in its account and anonymous forms, against the host's golden replies, and
// the ways back to the login view.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { RECORDS, accountGolden, sentRequests } from './support/fake-host.mjs';
import { openPage, screenshotDir, startBrowser, until, untilShown, waitForView } from './support/harness.mjs';

let browser;
before(async () => { browser = await startBrowser(); });
after(async () => { await browser?.close(); });

async function accountTab(getSession, replies = {}) {
  const opened = await openPage(browser, { replies: { getSession, ...replies } });
  await waitForView(opened.page, 'shell');
  await opened.page.click('.nav-item[title="Account"]');
  await until(opened.page, () => document.querySelector('#app-main .account-name, #app-main .account-anon-title') &&
    !document.getElementById('app-main').classList.contains('tab-entering'));
  return opened;
}

const text = (page, selector) => page.$eval(selector, (e) => e.textContent);

function session(members) {
  return { payload: JSON.stringify({ discordLinked: false, googleLinked: false, loggedIn: true, isAnonymous: false, notifications: [], ...members }) };
}

describe('account form', () => {
  test('the account of the session: name, initial, e-mail, linked sign-ins, privacy and sign-out', async () => {
    const { page, errors } = await accountTab(accountGolden('session_account'));
    assert.equal(await text(page, '.page-title'), 'Account');
    assert.equal(await text(page, '.account-name'), 'Test User');
    assert.equal(await text(page, '.account-avatar'), 'T');
    assert.equal(await text(page, '.account-email'), 'test.user@tarvovexil.invalid');
    assert.equal(await text(page, '.info-row .info-label'), 'Linked');
    assert.equal(await text(page, '.info-row .info-value'), 'Discord (testuser)');
    assert.equal(await text(page, '.account-toggle-title'), 'Usage analytics');
    assert.equal(await text(page, '#account-logout'), 'Sign out');
    await page.screenshot({ path: join(screenshotDir(), 'account-tab.png') });
    assert.deepEqual(errors, []);
    await page.close();
  });

  const NAMES = [
    { name: 'no display name and no e-mail', members: {}, shown: 'Licensed user', initial: 'L', linked: 'None' },
    { name: 'an e-mail only', members: { email: 'ada@example.org' }, shown: 'ada', initial: 'A', linked: 'None' },
    { name: 'an e-mail that starts with its at sign', members: { email: '@example.org' }, shown: 'Licensed user', initial: 'L', linked: 'None' },
    { name: 'both sign-ins, one without a known name', members: { displayName: 'émile', discordLinked: true, googleLinked: true, googleEmail: 'e@g.test' },
      shown: 'émile', initial: 'É', linked: 'Discord, Google (e@g.test)' },
    { name: 'hostile texts', members: { displayName: '<b onmouseover=x>Eve</b>', email: '"><img src=x>', googleLinked: true, googleEmail: '<script>x</script>' },
      shown: '<b onmouseover=x>Eve</b>', initial: '<', linked: 'Google (<script>x</script>)' },
  ];
  for (const c of NAMES) {
    test('what it shows for ' + c.name, async () => {
      const { page } = await accountTab(session(c.members));
      assert.equal(await text(page, '.account-name'), c.shown);
      assert.equal(await text(page, '.account-avatar'), c.initial);
      assert.equal(await text(page, '.info-row .info-value'), c.linked);
      assert.equal(await page.$('#app-main img, #app-main script, #app-main b'), null);
      await page.close();
    });
  }

  test('sign out: logout, the stored credentials, the login view; the next login lands on Home', async () => {
    const { page } = await accountTab([accountGolden('session_account'), accountGolden('session_account')], {
      logout: accountGolden('logout_ok'),
      startBrowserAuth: accountGolden('start_ok'),
      pollBrowserAuth: accountGolden('poll_approved'),
      completeBrowserAuth: accountGolden('complete_ok'),
    });
    const before = (await sentRequests(page)).length;
    await page.click('#account-logout');
    await waitForView(page, 'login');
    const types = (await sentRequests(page)).slice(before).map((r) => r.type).filter((t) => t !== 'resizeWindow');
    assert.deepEqual(types, ['logout', 'getStoredCredentials']);
    const s = await page.evaluate(() => window.__vexilTest.state);
    assert.equal(s.session, null);
    assert.equal(s.activeTab, 'home');
    assert.deepEqual([s.profiles, s.activeProfileId, s.profileDirty, s.activeProfileApplied, s.profilesLoaded], [[], null, false, false, false]);
    await page.click('#login-browser');
    await waitForView(page, 'shell');
    assert.equal(await page.evaluate(() => window.__vexilTest.state.activeTab), 'home');
    await page.close();
  });

  test('a sign-out the host refuses keeps the shell and says why', async () => {
    const refused = 'Couldn\'t remove the saved login from this PC, so you are still signed in. Try again.';
    const { page } = await accountTab(accountGolden('session_account'), { logout: { payload: RECORDS.okFalse(refused) } });
    await page.click('#account-logout');
    await untilShown(page, '.toast--error');
    assert.equal(await text(page, '.toast--error'), refused);
    assert.equal(await page.evaluate(() => window.__vexilTest.state.view), 'shell');
    assert.equal(await count(page, 'getStoredCredentials'), 1);
    await page.close();
  });
});

async function count(page, type) { return (await sentRequests(page, type)).length; }

describe('anonymous form', () => {
  test('log in or create an account', async () => {
    const { page, errors } = await accountTab(accountGolden('session_anonymous'), { exitAnonymous: accountGolden('exit_anonymous_ok') });
    assert.equal(await text(page, '.page-title'), 'Account');
    assert.equal(await text(page, '.account-anon-title'), 'Log in to your account');
    assert.equal(await page.$('#account-logout'), null);
    await page.screenshot({ path: join(screenshotDir(), 'account-tab-anonymous.png') });
    await page.click('#anon-create-account');
    assert.deepEqual((await sentRequests(page, 'openExternal')).map((r) => r.payload.url), ['https://tarvovexil.invalid/account/register']);
    await page.click('#anon-log-in');
    await waitForView(page, 'login');
    assert.equal(await count(page, 'exitAnonymous'), 1);
    assert.equal(await count(page, 'getStoredCredentials'), 2);
    assert.equal(await page.evaluate(() => window.__vexilTest.state.activeTab), 'home');
    assert.deepEqual(errors, []);
    await page.close();
  });
});
