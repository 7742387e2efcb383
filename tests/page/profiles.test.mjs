// The Profiles tab: cards and the sidebar indicator, the plan and the run (match, change,
// locked, cancel), the dirty flag, the editor, delete and the anonymous card, against the
// profile replies in the host's form.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { RECORDS, sentRequests } from './support/fake-host.mjs';
import { openPage, screenshotDir, startBrowser, until, untilShown, waitForView } from './support/harness.mjs';
import { openTab, settle, toasts, waitForSent, waitForToast } from './support/tweak-pages.mjs';

let browser;
before(async () => { browser = await startBrowser(); });
after(async () => { await browser?.close(); });

const ID_A = '0f8fad5b-d9cb-469f-a165-70867728950e';
const ID_B = '7c9e6679-7425-40de-944b-e07fc1f90ae7';
const profile = (id, name, snapshot, extra = {}) => ({ id, name, description: '', color: 'teal', snapshot, updatedAt: '2026-07-14T10:00:00+00:00', ...extra });
const list = (profiles, activeId) => ({ payload: JSON.stringify(activeId ? { profiles, activeId } : { profiles }) });
const toggles = (states) => ({ payload: JSON.stringify({ tweaks: Object.entries(states).map(([id, [name, category, state]]) =>
  ({ id, name, category, state, partial: false })) }) });
const OK = { payload: '{"ok":true}' };
const SUCCESS = { payload: '{"success":true}' };

const LIVE = { 'basic.gameMode': ['Game Mode', 'Basic', false], 'power.hpet': ['HPET', 'Power', true], 'privacy.ads': ['Ad ID', 'Privacy', true] };
const MATCHED = { 'basic.gameMode': ['Game Mode', 'Basic', true], 'power.hpet': ['HPET', 'Power', false], 'privacy.ads': ['Ad ID', 'Privacy', true] };

async function profilesTab(replies) {
  const opened = await openPage(browser, { replies: { getSession: { payload: RECORDS.sessionAccount() }, ...replies } });
  await waitForView(opened.page, 'shell');
  await openTab(opened.page, 'profiles');
  await until(opened.page, () => document.getElementById('profiles-host') &&
    !/^Loading/.test(document.getElementById('profiles-host').textContent));
  return opened;
}

const cards = (page) => page.$$eval('.profile-card', (els) => els.map((e) => ({
  name: e.querySelector('.profile-card-title').textContent,
  badge: e.querySelector('.profile-card-active') ? e.querySelector('.profile-card-active').textContent : null,
  meta: e.querySelector('.profile-card-meta').textContent,
  apply: e.querySelector('[data-role="profile-apply"]').textContent + (e.querySelector('[data-role="profile-apply"]').disabled ? ' (disabled)' : ''),
  color: e.style.getPropertyValue('--profile-color'),
})));
const sidebar = (page) => page.$eval('#sidebar-active-profile', (e) => (e.hidden || !e.textContent ? null : e.textContent));
const types = async (page) => (await sentRequests(page)).map((r) => r.type);

describe('profiles tab', () => {
  test('cards, badges, counts, colours and the sidebar indicator; server texts stay text', async () => {
    const hostile = '<img src=x onerror="window.injected=1">';
    const { page, errors } = await profilesTab({
      profilesList: list([profile(ID_A, 'Gaming', { 'basic.gameMode': true, 'power.hpet': false }),
        profile(ID_B, hostile, { 'privacy.ads': true }, { description: '<b>x</b>', color: 'mauve' })], ID_A),
      getAllToggleStates: toggles(MATCHED),
    });
    assert.deepEqual(await cards(page), [
      { name: 'Gaming', badge: 'Active', meta: '2 tweaks captured', apply: 'Applied (disabled)', color: '#14b8a6' },
      { name: hostile, badge: null, meta: '1 tweak captured', apply: 'Apply', color: '#3b82f6' },
    ]);
    assert.equal(await page.textContent('.profile-card-desc'), '<b>x</b>');
    assert.equal(await page.evaluate(() => window.injected), undefined);
    assert.equal(await sidebar(page), 'Selected profileGaming');
    assert.ok(await page.$('#profile-clear-active'));
    await page.screenshot({ path: join(screenshotDir(), 'profiles-tab.png') });
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('apply: the plan lists changes, matches and an unknown tweak under Other, runs only the changes, then selects', async () => {
    const { page } = await profilesTab({
      profilesList: list([profile(ID_A, 'Gaming', { 'basic.gameMode': true, 'gone.tweak': true, 'power.hpet': false, 'privacy.ads': true })]),
      getAllToggleStates: [toggles(LIVE), toggles(MATCHED)],
      prefetchTweakActions: OK,
      executeTweak: SUCCESS,
      profilesActivate: OK,
    });
    assert.deepEqual(await cards(page), [{ name: 'Gaming', badge: null, meta: '4 tweaks captured', apply: 'Apply', color: '#14b8a6' }]);
    await page.click('[data-role="profile-apply"]');
    await untilShown(page, '.modal .apply-preview-list');
    const groups = await page.$$eval('.apply-preview-group', (els) => els.map((g) => g.querySelector('.apply-preview-group-label').textContent + ': ' +
      Array.from(g.querySelectorAll('.apply-preview-row')).map((r) => r.className.replace('apply-preview-row apply-preview-row--', '') + ' ' +
        r.querySelector('.apply-preview-name').textContent + ' ' + r.querySelector('.apply-preview-state').textContent).join(', ')));
    assert.deepEqual(groups, ['Basic: enable Game Mode Off → On', 'Privacy: match Ad ID On', 'Power: disable HPET On → Off', 'Other: locked gone.tweak On']);
    assert.match(await page.textContent('.modal .modal-body'), /Applying Gaming will change 2 tweaks\. Here's the full profile:/);
    assert.match(await page.textContent('.modal .modal-body'), /1 tweak will be skipped/);
    await page.click('.modal-actions button:has-text("Apply")');
    await waitForToast(page, 'success', 'Gaming applied.');
    assert.deepEqual((await sentRequests(page, 'prefetchTweakActions')).map((r) => r.payload), [{ ids: ['basic.gameMode', 'power.hpet'] }]);
    assert.deepEqual((await sentRequests(page, 'executeTweak')).map((r) => r.payload),
      [{ id: 'basic.gameMode', direction: 'enable' }, { id: 'power.hpet', direction: 'disable' }]);
    assert.deepEqual((await sentRequests(page, 'profilesActivate')).map((r) => r.payload), [{ id: ID_A }]);
    await until(page, () => document.querySelector('.profile-card-active'));
    assert.deepEqual(await cards(page), [{ name: 'Gaming', badge: 'Active', meta: '4 tweaks captured', apply: 'Applied (disabled)', color: '#14b8a6' }]);
    await page.close();
  });

  test('a profile that already matches sends no executeTweak, only profilesActivate', async () => {
    const { page } = await profilesTab({
      profilesList: list([profile(ID_A, 'Gaming', { 'basic.gameMode': true })]),
      getAllToggleStates: toggles(MATCHED),
      profilesActivate: OK,
    });
    await page.click('[data-role="profile-apply"]');
    await untilShown(page, '.modal');
    assert.match(await page.textContent('.modal .modal-body'), /All tweaks in Gaming already match your system/);
    await page.click('.modal-actions button:has-text("Mark as selected")');
    await waitForToast(page, 'success', 'Gaming selected.');
    const sent = await types(page);
    assert.ok(!sent.includes('executeTweak') && !sent.includes('prefetchTweakActions'));
    assert.equal((await cards(page))[0].apply, 'Applied (disabled)');
    await page.close();
  });

  test('the progress bar starts empty and follows the count', async () => {
    const { page } = await profilesTab({
      profilesList: list([profile(ID_A, 'Gaming', { 'basic.gameMode': true, 'power.hpet': false })]),
      getAllToggleStates: toggles(LIVE),
      prefetchTweakActions: OK,
      executeTweak: [{ ...SUCCESS, held: true }, { ...SUCCESS, held: true }],
      profilesActivate: OK,
    });
    await page.click('[data-role="profile-apply"]');
    await page.click('.modal-actions button:has-text("Apply")');
    const bar = () => page.evaluate(() => {
      const fill = document.getElementById('apply-fill');
      return { count: document.getElementById('apply-count').textContent, width: getComputedStyle(fill).width, set: fill.style.width };
    });
    await waitForSent(page, 'executeTweak', 1);
    assert.deepEqual(await bar(), { count: '0 / 2', width: '0px', set: '' });
    await page.evaluate(() => window.__host.release('executeTweak'));
    await waitForSent(page, 'executeTweak', 2);
    const half = await bar();
    assert.deepEqual([half.count, half.set], ['1 / 2', '50%']);
    await page.evaluate(() => window.__host.release('executeTweak'));
    await waitForToast(page, 'success', 'Gaming applied.');
    await page.close();
  });

  test('Cancel stops after the tweak in flight; failures are counted; the profile is selected but not Applied', async () => {
    const { page } = await profilesTab({
      profilesList: list([profile(ID_A, 'Gaming', { 'basic.gameMode': true, 'power.hpet': false, 'privacy.ads': false })]),
      getAllToggleStates: toggles(LIVE),
      prefetchTweakActions: OK,
      executeTweak: [{ ...SUCCESS, held: true }, SUCCESS],
      profilesActivate: OK,
    });
    await page.click('[data-role="profile-apply"]');
    await page.click('.modal-actions button:has-text("Apply")');
    await waitForSent(page, 'executeTweak', 1);
    assert.equal(await page.textContent('#apply-count'), '0 / 3');
    // A manual toggle during the run does not make the profile dirty.
    await page.evaluate(() => window.__vexilTest.onUserTweakChanged());
    await page.click('[data-role="apply-cancel"]');
    await page.evaluate(() => window.__host.release('executeTweak'));
    await waitForToast(page, 'warning', 'Apply cancelled (1 applied before cancel).');
    assert.equal((await sentRequests(page, 'executeTweak')).length, 1);
    assert.deepEqual(await cards(page), [{ name: 'Gaming', badge: 'Active', meta: '3 tweaks captured', apply: 'Apply', color: '#14b8a6' }]);

    // A manual toggle now marks it unsaved: badge, banner and sidebar marker.
    await page.evaluate(() => window.__vexilTest.onUserTweakChanged());
    assert.equal((await cards(page))[0].badge, 'Active • Unsaved');
    assert.match(await page.textContent('.profiles-dirty-banner'), /Gaming has unsaved changes/);
    assert.equal(await sidebar(page), 'Selected profileGaming•');
    await page.close();
  });

  test('create captures the live states at confirm; a blank name is not sent; delete asks first', async () => {
    const created = profile(ID_B, 'Quiet', { 'basic.gameMode': false, 'power.hpet': true, 'privacy.ads': true }, { color: 'blue' });
    const { page } = await profilesTab({
      profilesList: list([]),
      getAllToggleStates: toggles(LIVE),
      profilesUpsert: { payload: JSON.stringify({ profile: created }) },
      profilesDelete: OK,
    });
    assert.match(await page.textContent('.profiles-empty'), /No profiles yet/);
    await page.click('#profile-create');
    await untilShown(page, '#profile-name');
    assert.equal(await page.getAttribute('#profile-name', 'maxlength'), '64');
    assert.equal(await page.getAttribute('#profile-desc', 'maxlength'), '280');
    assert.deepEqual(await page.$$eval('.profile-swatch.is-selected', (els) => els.map((e) => e.dataset.color)), ['blue']);
    // The chosen swatch is announced as such, in a group named by its label.
    const picker = () => page.locator('#profile-color-picker').ariaSnapshot();
    assert.equal(await picker(), '- group "Color":\n' + ['red', 'orange', 'amber', 'green', 'teal', 'blue', 'purple', 'pink']
      .map((c) => '  - button "' + c + '"' + (c === 'blue' ? ' [pressed]' : '')).join('\n'));
    await page.click('.profile-swatch[data-color="green"]');
    assert.deepEqual((await picker()).split('\n').filter((l) => l.includes('[pressed]')), ['  - button "green" [pressed]']);
    await page.click('.profile-swatch[data-color="blue"]');
    await page.fill('#profile-name', '   ');
    await page.click('[data-role="profile-confirm"]');
    await settle(page);
    assert.equal((await sentRequests(page, 'profilesUpsert')).length, 0);
    await page.fill('#profile-name', '  Quiet ');
    await page.click('[data-role="profile-confirm"]');
    await waitForToast(page, 'success', 'Profile created.');
    assert.deepEqual((await sentRequests(page, 'profilesUpsert')).map((r) => r.payload),
      [{ id: null, name: 'Quiet', description: '', color: 'blue', snapshot: { 'basic.gameMode': false, 'power.hpet': true, 'privacy.ads': true } }]);
    assert.deepEqual((await cards(page)).map((c) => c.name + ' ' + c.meta), ['Quiet 3 tweaks captured']);

    await page.click('[data-role="profile-delete"]');
    await untilShown(page, '.modal');
    assert.equal(await page.textContent('.modal .modal-title'), 'Delete profile?');
    await page.click('.modal-actions button:has-text("Delete")');
    await waitForToast(page, 'success', 'Profile deleted.');
    assert.deepEqual((await sentRequests(page, 'profilesDelete')).map((r) => r.payload), [{ id: ID_B }]);
    assert.equal((await cards(page)).length, 0);
    await page.close();
  });

  test('a failed list shows its error and is asked for again at the next visit; the anonymous session gets the log-in card', async () => {
    const failed = await profilesTab({ profilesList: [{ payload: '{"error":"Not logged in."}' }, { payload: '{"error":"Not logged in."}' },
      list([profile(ID_A, 'Gaming', { 'basic.gameMode': true })], ID_A)], getAllToggleStates: toggles(MATCHED) });
    assert.equal(await failed.page.textContent('#profiles-host'), 'Failed to load profiles: Not logged in.');
    assert.equal(await sidebar(failed.page), null);
    await openTab(failed.page, 'basic');
    await openTab(failed.page, 'profiles');
    await until(failed.page, () => document.querySelector('.profile-card'));
    assert.equal((await sentRequests(failed.page, 'profilesList')).length, 3);
    assert.deepEqual((await cards(failed.page)).map((c) => c.name + ' ' + c.badge), ['Gaming Active']);
    await failed.page.close();

    const { page } = await profilesTab({ getSession: { payload: RECORDS.sessionAnonymous() } });
    assert.equal(await page.textContent('.profiles-anon-card .card-title'), 'Log in to use Profiles');
    assert.ok(await page.$('#profiles-log-in'));
    assert.ok(await page.$('#profiles-create-account'));
    assert.ok(!(await types(page)).some((t) => t.startsWith('profiles')));
    await page.close();
  });
});

describe('profiles without an id', () => {
  test('are left out of the list, whether the id is absent, empty or the nil identifier the host writes for none', async () => {
    const { id, ...withoutId } = profile(ID_B, 'No member', { 'privacy.ads': true });
    const { page, errors } = await profilesTab({
      profilesList: list([profile('00000000-0000-0000-0000-000000000000', 'Nil', { 'power.hpet': true }),
        profile(ID_A, 'Gaming', { 'basic.gameMode': true }), withoutId, profile('', 'Empty', {}), profile(7, 'Number', {})]),
      getAllToggleStates: toggles(MATCHED),
    });
    assert.deepEqual((await cards(page)).map((c) => c.name), ['Gaming']);
    assert.deepEqual(await page.evaluate(() => window.__vexilTest.state.profiles.map((p) => p.name)), ['Gaming']);
    assert.deepEqual(errors, []);
    await page.close();
  });
});

describe('profile refusals', () => {
  // Each reply that does not confirm its change shows why and leaves the cards as they were.
  const GAMING = profile(ID_A, 'Gaming', { 'basic.gameMode': true });
  const cases = [
    { name: 'an upsert reply without a profile', replies: { profilesList: list([]), profilesUpsert: { payload: '{}' } },
      act: async (page) => {
        await page.click('#profile-create');
        await page.fill('#profile-name', 'Quiet');
        await page.click('[data-role="profile-confirm"]');
      },
      toast: 'Save failed: The server did not return the saved profile.', cards: [] },
    { name: 'an activate reply with an error', replies: { profilesList: list([GAMING]), profilesActivate: { payload: '{"error":"Profile not found."}' } },
      act: async (page) => {
        await page.click('[data-role="profile-apply"]');
        await page.click('.modal-actions button:has-text("Mark as selected")');
      },
      toast: 'Could not select the profile: Profile not found.', cards: ['Gaming null'] },
    { name: 'a delete reply of ok false', replies: { profilesList: list([GAMING]), profilesDelete: { payload: '{"ok":false}' } },
      act: async (page) => {
        await page.click('[data-role="profile-delete"]');
        await page.click('.modal-actions button:has-text("Delete")');
      },
      toast: 'Delete failed: The server did not confirm the change.', cards: ['Gaming null'] },
    { name: 'clearing the selection refused', replies: { profilesList: list([GAMING], ID_A), profilesActivate: { payload: '{"ok":false}' } },
      act: async (page) => { await page.click('#profile-clear-active'); },
      toast: 'Could not clear the selected profile: The server did not confirm the change.', cards: ['Gaming Active'] },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const { page } = await profilesTab({ getAllToggleStates: toggles(MATCHED), ...c.replies });
      await c.act(page);
      await waitForToast(page, 'error', c.toast);
      assert.deepEqual(await toasts(page, 'success'), []);
      assert.deepEqual((await cards(page)).map((card) => card.name + ' ' + card.badge), c.cards);
      await page.close();
    });
  }
});
