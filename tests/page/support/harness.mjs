// Starts Debian's Chromium (never a downloaded browser) through playwright-core with a fresh
// profile, and opens the inline document in a page that has the fake host installed. Every
// request the page makes is answered locally: the document itself, nothing else.
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createRequire } from 'node:module';
import { addFakeHost } from './fake-host.mjs';
import { inlineDocument, repoRoot } from './inline-document.mjs';

// Loaded as the package it is (CommonJS): importing it as a module first scans all of its
// bundle for export names, a fifth of a second of every test file.
const { chromium } = createRequire(import.meta.url)('playwright-core');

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

// The pages' clock starts here and stands still: timers, frames, Date and performance.now move
// only when a test moves them (until below, or page.clock.runFor / fastForward), so a busy
// machine changes nothing a test sees.
export const CLOCK_START = new Date('2026-03-02T10:00:00Z');

// Real-time limit of a single wait: it only ends a run that hangs.
const WAIT_LIMIT_MS = Number(process.env.VEXIL_PAGE_WAIT_MS) || 180000;

// run-tests.sh splits its cores into slots (VEXIL_PAGE_CPU_SLOTS, one list of cores a slot) and
// runs one test file a slot at a time: the file takes a free slot, and it and the browser it
// starts keep to that slot's cores. A file run alone, or one that finds no free slot, runs
// anywhere.
function takeCpuSlot() {
  const slots = (process.env.VEXIL_PAGE_CPU_SLOTS || '').split(' ').filter(Boolean);
  const dir = process.env.VEXIL_PAGE_SLOT_DIR;
  if (!dir) return () => {};
  for (const [i, cpus] of slots.entries()) {
    const held = join(dir, 'slot-' + i);
    try {
      mkdirSync(held);
    } catch {
      continue;
    }
    execFileSync('taskset', ['-a', '-p', '-c', cpus, String(process.pid)], { stdio: 'ignore' });
    return () => rmSync(held, { recursive: true, force: true });
  }
  return () => {};
}

// The browser of a test file. `clock: false` leaves its pages on real time, for a benchmark
// that times work inside the page.
export async function startBrowser({ clock = true } = {}) {
  const releaseSlot = takeCpuSlot();
  const profile = mkdtempSync(join(tmpdir(), 'vexil-page-profile-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.VEXIL_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_ARGS,
    viewport: VIEWPORT,
  });
  context.setDefaultTimeout(WAIT_LIMIT_MS);
  if (clock) {
    // Installed a while before the start so that pausing never has to go back in time.
    await context.clock.install({ time: CLOCK_START.getTime() - 3600000 });
    await context.clock.pauseAt(CLOCK_START);
  }
  return {
    context,
    // Tabs a test has closed, left blank for the next page (see takeTab).
    spare: [],
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
      releaseSlot();
    },
  };
}

// A new tab costs the browser a renderer process, about a second of processor time, several
// times what loading the document costs: a tab a test closes is blanked and kept for the next
// page instead. It keeps nothing of its page: the fake host and the routes are taken off, the
// listeners removed, the document left for an empty one, the viewport and mouse put back.
async function takeTab(browser) {
  const kept = browser.spare.pop();
  if (kept) {
    kept.__vexilSpare = false;
    return kept;
  }
  const page = await browser.context.newPage();
  await drawLittle(browser, page);
  const closeTab = page.close.bind(page);
  page.close = async (options) => {
    // Closing twice keeps the tab once.
    if (page.isClosed() || page.__vexilSpare) return;
    page.__vexilSpare = true;
    try {
      for (const disposable of page.__vexilSetUp.splice(0)) await disposable.dispose();
      page.removeAllListeners();
      await page.goto('about:blank');
      await page.mouse.move(0, 0);
      await page.mouse.up().catch(() => {});
      const size = page.viewportSize();
      if (!size || size.width !== VIEWPORT.width || size.height !== VIEWPORT.height) await page.setViewportSize(VIEWPORT);
      browser.spare.push(page);
    } catch {
      // A tab that cannot be blanked is closed for good.
      await closeTab(options).catch(() => {});
    }
  };
  page.__vexilSetUp = [];
  return page;
}

// The page's size is emulated: its layout, scroll positions, hit testing, intersections and
// media queries are the viewport's whatever the window. Yet the browser rasterised the whole
// viewport and drew the window around it on every frame, filters and all: the login view's
// blurred background cost the renderer tens of milliseconds a raster, an open dialog's blurred
// backdrop the display as much a frame. Nothing looks at those frames; a screenshot renders
// its own. So the window is kept small (only outerWidth and outerHeight show it, which the page
// never reads) and DevTools' viewport override, which the page does not observe, leaves the
// compositor a single pixel to keep drawn. A window with no room left for the page at all
// starves its frames, which animation events wait for. playwright-core sets the window and the
// emulation again whenever the viewport changes; both follow.
const SMALL_WINDOW = { width: 500, height: 200 };
const DRAWN_AREA = { x: 0, y: 0, width: 1, height: 1, scale: 1 };

async function drawLittle(browser, page) {
  // The override belongs to this session, which is kept for the tab's life.
  const session = await browser.context.newCDPSession(page);
  const { windowId } = await session.send('Browser.getWindowForTarget');
  const apply = async () => {
    const { width, height } = page.viewportSize();
    await session.send('Browser.setWindowBounds', { windowId, bounds: SMALL_WINDOW });
    // The same metrics as playwright-core's, with the drawn area added.
    await session.send('Emulation.setDeviceMetricsOverride', {
      width, height, screenWidth: width, screenHeight: height, deviceScaleFactor: 1, mobile: false,
      screenOrientation: { angle: 0, type: 'landscapePrimary' }, viewport: DRAWN_AREA,
    });
  };
  await apply();
  const setViewportSize = page.setViewportSize.bind(page);
  page.setViewportSize = async (size) => {
    await setViewportSize(size);
    await apply();
  };
}

// Opens the page. Returns the page plus the list of requests other than the document and the
// console errors and page errors it produced.
export async function openPage(browser, { replies = {}, noChannel = false, html, beforeLoad, now } = {}) {
  const page = await takeTab(browser);
  // A page whose texts follow the calendar sees a fixed date; its timers still move with the clock.
  if (now !== undefined) await page.clock.setFixedTime(now);
  const stray = [];
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  const route = (route) => {
    const url = route.request().url();
    if (url === PAGE_URL) {
      return route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: html ?? inlineDocument().html });
    }
    stray.push(url);
    return route.abort();
  };
  page.__vexilSetUp.push(await page.route('**/*', route));
  page.__vexilSetUp.push(await addFakeHost(page, replies, { noChannel }));
  if (beforeLoad) page.__vexilSetUp.push(await page.addInitScript(beforeLoad));
  await page.goto(PAGE_URL);
  return { page, stray, errors };
}

// Waits until fn(arg) holds in the page. fn is asked only when the page has nothing left to do
// but wait for its clock (no reply on its way), so a state the page passes through between a
// request and its answer is never taken for the one it settles in, however fast or slow the
// machine; while fn does not hold, the clock moves on to the page's next timer. The page runs as
// on an endlessly fast machine, and the clock never passes the first moment at which fn holds.
export async function until(page, fn, arg) {
  await untilHolds(page, () => page.evaluate(fn, arg), fn.toString());
}

// As until, for an element: shown (visible), or only present with { state: 'attached' }.
export async function untilShown(page, selector, { state = 'visible' } = {}) {
  const element = page.locator(selector).first();
  await untilHolds(page, async () => (state === 'attached' ? (await element.count()) > 0 : element.isVisible()), selector);
}

async function untilHolds(page, holds, what) {
  const endsAt = Date.now() + WAIT_LIMIT_MS;
  for (let moved = 0; ;) {
    const step = await page.evaluate(idleThenNextTimer);
    if (await holds()) return;
    if (moved > UNTIL_LIMIT_MS || Date.now() > endsAt) {
      throw new Error('still not true after ' + moved + ' ms on the page\'s clock: ' + what);
    }
    await page.clock.runFor(step);
    moved += step;
  }
}

// Once the page is idle, how far its next timer is; one frame when none is set or it cannot be
// read (playwright-core's clock keeps its timers in its controller).
async function idleThenNextTimer() {
  await window.__host.whenIdle();
  const c = window.__pwClock && window.__pwClock.controller;
  const next = c && typeof c._firstTimer === 'function' ? c._firstTimer() : null;
  return next ? Math.max(0, next.callAt - c._now.ticks) : 16;
}

// The longest a page may wait on its own clock for a condition (the longest host call it
// allows is an hour).
const UNTIL_LIMIT_MS = 2 * 3600000;

// Lets every reply already on its way arrive, without moving the clock.
export async function settle(page) {
  await page.evaluate(() => window.__host.whenIdle());
}

export async function waitForView(page, view) {
  await until(page, (v) => window.__vexilTest.state && window.__vexilTest.state.view === v &&
    !document.querySelector('.tv-handoff') && !document.getElementById('app').classList.contains('view-fading'), view);
}

export function screenshotDir() {
  const base = process.env.VEXIL_TEST_OUTPUT || join(repoRoot, 'test-output');
  const dir = join(base, 'page');
  mkdirSync(dir, { recursive: true });
  return dir;
}
