// Helpers of the tweak pages' tests: the tweak replies in the host's form, a logged-in shell
// with the profiles hook counted, tab switches that wait until the tab is drawn, and what the
// page sent and showed.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { RECORDS, goldenRecord, sentRequests } from './fake-host.mjs';
import { openPage, settle, until, untilShown, waitForView } from './harness.mjs';

export { settle };
import { repoRoot } from './inline-document.mjs';

// Tweak replies for cases the host's goldens do not hold, written in the host's form (members
// in record order, absent members left out).
export const tweakReply = (name) => readFileSync(join(repoRoot, 'tests', 'page', 'fixtures', 'tweaks', name + '.json'), 'utf8').trim();
export const fx = (name, extra = {}) => ({ payload: tweakReply(name), ...extra });
export const systemGolden = (name) => ({ payload: goldenRecord('system/' + name + '.json') });
// A tweak reply as the host's tests recorded it (tests/golden/tweaks/).
export const tweakGolden = (name, extra = {}) => ({ payload: goldenRecord('tweaks/' + name + '.json'), ...extra });

// The calls of the profiles page's hook are counted in window.hookCalls (the page counts them
// for its tests), so the tests see every call.
function countHook() {
  Object.defineProperty(window, 'hookCalls', {
    configurable: true,
    get: () => (window.__vexilTest && window.__vexilTest.userTweakChanges) || 0,
  });
}

export async function shellPage(browser, replies) {
  const opened = await openPage(browser, {
    replies: { getSession: { payload: RECORDS.sessionAccount() }, ...replies },
    beforeLoad: countHook,
  });
  await waitForView(opened.page, 'shell');
  return opened;
}

// A switch asked for while the previous one still glides is ignored: ask until it is taken,
// then wait until the new tab has been drawn (the old one is gone).
export async function openTab(page, tab) {
  await until(page, (t) => {
    if (window.__vexilTest.state.activeTab !== t) window.__vexilTest.switchTab(t);
    return window.__vexilTest.state.activeTab === t;
  }, tab);
  await until(page, () => !document.getElementById('app-main').classList.contains('tab-leaving'));
}

export async function sent(page, type) {
  return (await sentRequests(page, type)).map((r) => r.payload);
}

export async function waitForSent(page, type, count) {
  await until(page, ([t, n]) => window.__host.sent.filter((s) => JSON.parse(s).type === t).length >= n, [type, count]);
}

export async function waitForToast(page, tone, text) {
  await until(page, ([c, t]) => Array.from(document.querySelectorAll('.toast--' + c)).some((e) => e.textContent === t), [tone, text]);
}

export async function toasts(page, tone) {
  return page.$$eval('.toast--' + tone, (els) => els.map((e) => e.textContent));
}


export async function switchLook(page, selector) {
  return page.$eval(selector, (b) => ({
    on: b.classList.contains('toggle--on'), checked: b.getAttribute('aria-checked'),
    partial: b.classList.contains('toggle--partial'), title: b.getAttribute('title'), disabled: b.disabled,
  }));
}

export async function modal(page) {
  await untilShown(page, '.modal');
  return page.evaluate(() => ({
    title: document.querySelector('.modal .modal-title').textContent,
    body: document.querySelector('.modal .modal-body').innerHTML,
    buttons: Array.from(document.querySelectorAll('.modal .modal-actions button')).map((b) => [b.textContent, b.className]),
  }));
}

export async function closeModal(page, label) {
  await page.click('.modal .modal-actions button:has-text("' + label + '")');
  await until(page, () => !document.querySelector('.modal'));
}

// The children of the main area by id, or by class when they have none.
export async function mainLayout(page) {
  return page.$$eval('#app-main > *', (els) => els.map((e) => e.id || e.className));
}

export const row = (id) => '.tweak-row[data-id="' + id + '"]';
