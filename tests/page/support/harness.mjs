// Starts Debian's Chromium (never a downloaded browser) through playwright-core with a fresh
// profile, and opens the inline document in a page that has the fake host installed. Every
// request the page makes is answered locally: the document itself, nothing else.
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { addFakeHost } from './fake-host.mjs';
import { inlineDocument, repoRoot } from './inline-document.mjs';

export const PAGE_URL = 'https://page.vexil.test/';
export const VIEWPORT = { width: 1372, height: 915 };

const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export async function startBrowser() {
  const profile = mkdtempSync(join(tmpdir(), 'vexil-page-profile-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.VEXIL_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_ARGS,
    viewport: VIEWPORT,
  });
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Opens the page. Returns the page plus the list of requests other than the document and the
// console errors and page errors it produced.
export async function openPage(browser, { replies = {}, noChannel = false, html, beforeLoad, now } = {}) {
  const page = await browser.context.newPage();
  // A page whose texts follow the calendar sees a fixed time; its timers still run.
  if (now !== undefined) await page.clock.setFixedTime(now);
  const stray = [];
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.route('**/*', (route) => {
    const url = route.request().url();
    if (url === PAGE_URL) {
      return route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: html ?? inlineDocument().html });
    }
    stray.push(url);
    return route.abort();
  });
  await addFakeHost(page, replies, { noChannel });
  if (beforeLoad) await page.addInitScript(beforeLoad);
  await page.goto(PAGE_URL);
  return { page, stray, errors };
}

export async function waitForView(page, view) {
  await page.waitForFunction((v) => window.__vexilTest.state && window.__vexilTest.state.view === v &&
    !document.querySelector('.tv-handoff') && !document.getElementById('app').classList.contains('view-fading'), view);
}

export function screenshotDir() {
  const base = process.env.VEXIL_TEST_OUTPUT || join(repoRoot, 'test-output');
  const dir = join(base, 'page');
  mkdirSync(dir, { recursive: true });
  return dir;
}
