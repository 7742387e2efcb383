// A fake window host for the page: an init script that defines window.external with the two
// channel functions the real host injects, records every text the page sends, and answers each
// request with a reply envelope written the way the host writes it.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { repoRoot } from './inline-document.mjs';

const goldenDir = join(repoRoot, 'tests', 'golden', 'bridge');

// A reply envelope exactly as the host's tests recorded it (tests/golden/bridge/). The fake
// host answers with that text, its request id swapped for the id of the page's request.
export function golden(file) {
  const text = readFileSync(join(goldenDir, file), 'utf8').trim();
  const parsed = JSON.parse(text);
  return { envelope: text, envelopeId: parsed.payload ? parsed.payload.requestId : undefined };
}

// A reply envelope of the session and login messages (tests/golden/account/), written by the
// host's account handler tests.
export function accountGolden(name) {
  const text = readFileSync(join(repoRoot, 'tests', 'golden', 'account', name + '.json'), 'utf8').trim();
  const parsed = JSON.parse(text);
  return { envelope: text, envelopeId: parsed.payload ? parsed.payload.requestId : undefined };
}

export function goldenText(file) {
  return readFileSync(join(goldenDir, file), 'utf8').trim();
}

// A reply record exactly as a host test wrote it, by its path below tests/golden/.
export function goldenRecord(path) {
  return readFileSync(join(repoRoot, 'tests', 'golden', path), 'utf8').trim();
}

export const RECORDS = {
  ok: () => '{"ok":true}',
  okFalse: (error) => (error === undefined ? '{"ok":false}' : '{"ok":false,"error":' + JSON.stringify(error) + '}'),
  windowState: (maximized) => '{"maximized":' + (maximized ? 'true' : 'false') + '}',
  storedCredentials: (anonymous) => '{"anonymousModePersisted":' + (anonymous ? 'true' : 'false') + '}',
  sessionLoggedOut: () =>
    '{"discordLinked":false,"googleLinked":false,"loggedIn":false,"isAnonymous":false,"notifications":[]}',
  sessionAccount: (notifications = '[]') =>
    '{"orderId":"ord-1","email":"ada@example.org","displayName":"Ada","discordLinked":false,"googleLinked":false,' +
    '"loggedIn":true,"isAnonymous":false,"cpuVendor":"AMD","notifications":' + notifications + '}',
  sessionAnonymous: () =>
    '{"discordLinked":false,"googleLinked":false,"loggedIn":true,"isAnonymous":true,"notifications":[]}',
  loginSuccess: () => '{"success":true}',
  loginFailed: (reason) => (reason === undefined ? '{"success":false}' : '{"success":false,"reason":' + JSON.stringify(reason) + '}'),
  unknownType: (type) => '{"error":' + JSON.stringify('Unknown message type: ' + type) + '}',
};

// Default answers: a logged-out machine with nothing stored, a restored window.
export function defaultReplies() {
  return {
    getWindowState: { payload: RECORDS.windowState(false) },
    getStoredCredentials: { payload: RECORDS.storedCredentials(false) },
    getSession: { payload: RECORDS.sessionLoggedOut() },
    tryRefreshTokenLogin: { payload: RECORDS.loginFailed() },
    bootstrapAnonymous: { payload: RECORDS.okFalse('Couldn\'t reach the server.') },
    revealWindow: golden('reply_ok.json'),
    dragWindow: golden('reply_ok.json'),
    windowAction: golden('reply_ok.json'),
    startEdgeResize: golden('reply_ok.json'),
    resizeWindow: golden('reply_ok.json'),
    openExternal: golden('reply_ok.json'),
    trackEvent: golden('reply_ok.json'),
  };
}

// Runs inside the page before its script. A rule is one of
//   { envelope, envelopeId }                     a recorded envelope (see golden)
//   { payload: "<record JSON text>" }            an ordinary reply
//   { noPayload: true }                          an ordinary reply without a record
//   { error, detail }                            an error reply
//   { silent: true }                             no reply at all
//   { payload, held: true }                      a reply kept until the test calls
//                                                window.__host.release(type)
//   { byPayload: field, cases: { value: rule }, otherwise: rule }
//                                                the rule for the request payload's field
// with an optional delayMs; an array of rules is used one per call, the last one repeating.
// A reply without a delay goes out on a later task through a message port, which the test's
// clock does not hold back; a delayed one waits on the page's clock, which only the test moves.
function installFakeHost(config) {
  const replies = config.replies;
  const calls = {};
  const port = new MessageChannel();
  const queued = [];
  port.port1.onmessage = () => {
    host.inFlight--;
    queued.shift()();
  };
  function later(fn, delayMs) {
    if (delayMs > 0) {
      setTimeout(fn, delayMs);
      return;
    }
    host.inFlight++;
    queued.push(fn);
    port.port2.postMessage(null);
  }
  const host = {
    answered: {},
    inFlight: 0,
    // Nothing is left for the page to do but wait for its clock: no reply on its way, no face
    // loading, no finite animation running (those run on real time).
    idle() {
      // Finite animations run on real time, which the test does not control: they jump to
      // their end, which fires their events as if they had played out.
      for (const a of document.getAnimations()) {
        if (a.playState === 'running' && a.effect !== null && a.effect.getComputedTiming().endTime !== Infinity) a.finish();
      }
      return host.inFlight === 0 && (!document.fonts || document.fonts.status !== 'loading') &&
        document.getAnimations().every((a) => a.playState !== 'running' || a.effect === null ||
          a.effect.getComputedTiming().endTime === Infinity);
    },
    // Resolves once the page is idle. Asked again on the browser's own timer (never the page's
    // clock, which stands still), so waiting needs no frames drawn and no round trips.
    whenIdle() {
      const realTimeout = (window.__pwClock && window.__pwClock.builtins.setTimeout) || setTimeout;
      return new Promise((resolve) => {
        const check = () => (host.idle() ? resolve() : realTimeout(check, 1));
        check();
      });
    },
    sent: [],
    sentAt: [],
    onSend: null,
    callback: null,
    deliver(text) {
      if (host.callback) host.callback(text);
    },
    held: {},
    release(type) {
      const waiting = host.held[type] || [];
      host.held[type] = [];
      waiting.forEach((text) => host.deliver(text));
    },
    push(type, payloadText) {
      host.deliver('{"type":' + JSON.stringify(type) + (payloadText === undefined ? '' : ',"payload":' + payloadText) + '}');
    },
  };
  function envelope(requestId, body) {
    return '{"type":"response","payload":{' + (requestId === undefined ? '' : '"requestId":' + JSON.stringify(requestId) + (body ? ',' : '')) + body + '}}';
  }
  function answer(text) {
    let request;
    try { request = JSON.parse(text); } catch (e) { return; }
    const type = request.type;
    let rule = replies[type];
    if (rule && rule.byPayload) {
      const key = request.payload && request.payload[rule.byPayload];
      rule = Object.prototype.hasOwnProperty.call(rule.cases, key) ? rule.cases[key] : rule.otherwise;
    }
    if (Array.isArray(rule)) {
      const n = calls[type] = (calls[type] || 0) + 1;
      rule = rule[Math.min(n, rule.length) - 1];
    }
    if (rule && rule.envelope) {
      const text2 = rule.envelopeId === undefined ? rule.envelope : rule.envelope
        .split('"requestId":' + JSON.stringify(rule.envelopeId))
        .join('"requestId":' + JSON.stringify(request.requestId));
      later(() => { host.deliver(text2); host.answered[type] = (host.answered[type] || 0) + 1; }, rule.delayMs || 0);
      return;
    }
    let body;
    if (!rule) body = '"payload":{"error":' + JSON.stringify('Unknown message type: ' + type) + '}';
    else if (rule.silent) return;
    else if (rule.error !== undefined) {
      body = '"error":' + JSON.stringify(rule.error) + ',"detail":' + JSON.stringify(rule.detail || '') + ',"type":' + JSON.stringify(type);
    } else if (rule.noPayload) body = '';
    else body = '"payload":' + rule.payload;
    const text2 = envelope(request.requestId, body);
    if (rule && rule.held) {
      (host.held[type] = host.held[type] || []).push(text2);
      return;
    }
    later(() => { host.deliver(text2); host.answered[type] = (host.answered[type] || 0) + 1; }, (rule && rule.delayMs) || 0);
  }
  window.__host = host;
  window.__vexilTest = {};
  const channel = {
    sendMessage(text) {
      host.sent.push(text);
      host.sentAt.push(performance.now());
      if (typeof host.onSend === 'function') host.onSend(text);
      answer(text);
    },
    receiveMessage(callback) {
      host.callback = callback;
    },
  };
  if (config.noChannel) return;
  Object.defineProperty(window, 'external', { configurable: true, value: channel });
}

export async function addFakeHost(page, overrides = {}, options = {}) {
  const replies = { ...defaultReplies(), ...overrides };
  return page.addInitScript(installFakeHost, { replies, noChannel: !!options.noChannel });
}

// The requests the page has sent so far, parsed.
export async function sentRequests(page, type) {
  const texts = await page.evaluate(() => window.__host.sent.slice());
  const all = texts.map((t) => ({ text: t, ...JSON.parse(t) }));
  return type ? all.filter((r) => r.type === type) : all;
}

export async function pushEvent(page, type, payloadText) {
  await page.evaluate(([t, p]) => window.__host.push(t, p), [type, payloadText]);
}
