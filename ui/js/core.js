/* Page core: settings, page state, escaping, the bridge client and the navigation guard.
   The page's script is joined at build time from ui/js/core.js, ui/js/shell.js, the screens in
   ui/js/pages/ (in name order) and ui/js/boot.js, and runs once at load inside one private
   scope: every file sees the others' declarations. A screen that is not there yet falls back
   to the shell's own placeholder page. */

// ---------------------------------------------------------------------------------------------
// Settings and constants
// ---------------------------------------------------------------------------------------------

const PRODUCT_NAME = 'Tarvo Vexil';
// The maker's web site (scheme and host, no path); the sidebar's brand button opens it.
// Same default as the host's "webOrigin" setting.
const WEB_ORIGIN = 'https://tarvovexil.invalid';
// The maker's guide site (its "/guide" page has a section per tab) and download host (program
// icons); same defaults as the host's "guidePage" and "downloadHost" settings.
const GUIDE_PAGE = 'https://tarvovexil.invalid';
const DOWNLOAD_HOST = 'https://downloads.tarvovexil.invalid';

const DEFAULT_TIMEOUT_MS = 30000;
const MIN_LOADER_MS = 650;
// The loader's hand-off to the first view: its outline fills, flies to the view's mark and fades.
const HANDOFF_FILL_MS = 130;
const HANDOFF_FLIGHT_MS = 280;
const HANDOFF_FADE_MS = 110;
const HANDOFF_VIEW_FADE_MS = 240;
const VIEW_FADE_MS = 140;
const TAB_LEAVE_MS = 140;
const TAB_ENTER_MS = 280;
const REVEAL_PROBE_MS = 180;
const REVEAL_PROBE_LIMIT_MS = 350;
const TOAST_DEFAULT_MS = 3500;
const TOAST_EXIT_MS = 200;
const CLEANUP_LOG_LIMIT = 500;

const noop = function () {};

// ---------------------------------------------------------------------------------------------
// Page state
// ---------------------------------------------------------------------------------------------

const state = {
  view: 'loading',
  session: null,
  activeTab: 'home',
  credentials: null,
  loginBusy: false,
  loginProgressText: '',
  profiles: [],
  activeProfileId: null,
  profileDirty: false,
  activeProfileApplied: false,
  profilesLoaded: false,
  suppressDirty: false,
  cleanupLogs: [],
  update: {
    result: 'Unknown',
    latestVersion: null,
    currentVersion: null,
    isForced: false,
    downloadState: 'Idle',
    progress: 0,
    optionalDismissed: false,
  },
  programDownloads: new Set(),
  gpuVendors: null,
  nicFeatures: new Map(),
  nicFeaturesApplied: new Map(),
  dscp: null,
  mitigations: null,
  bios: null,
  mitigationsMeta: null,
  services: null,
  nvDriver: { installing: false, lastProgress: null },
};

// ---------------------------------------------------------------------------------------------
// Escaping: every text from the host or the server reaches the page as plain text
// (textContent) or through escapeHtml / the html template below.
// ---------------------------------------------------------------------------------------------

function escapeHtml(value) {
  if (value === null || value === undefined) return '';
  return String(value)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

// Markup that may be inserted as HTML. Only the html template produces it, and the template
// escapes every value it interpolates (unless that value is itself SafeHtml), so a dialog
// body can only carry markup the page wrote.
function SafeHtml(text) { this.html = text; }
SafeHtml.prototype.toString = function () { return this.html; };

function htmlPart(value) {
  if (value instanceof SafeHtml) return value.html;
  if (Array.isArray(value)) return value.map(htmlPart).join('');
  return escapeHtml(value);
}

function html(strings) {
  let out = strings[0];
  for (let i = 1; i < strings.length; i++) out += htmlPart(arguments[i]) + strings[i];
  return new SafeHtml(out);
}

function formatBytes(count) {
  let value = Number(count);
  if (!(value > 0)) return '0 B';
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit++;
  }
  const decimals = value >= 100 || unit === 0 ? 0 : value >= 10 ? 1 : 2;
  return value.toFixed(decimals) + ' ' + units[unit];
}

function sleep(ms) {
  return new Promise(function (resolve) { setTimeout(resolve, ms); });
}

function isHttpsUrl(text) {
  return typeof text === 'string' && /^https:\/\//i.test(text);
}

// ---------------------------------------------------------------------------------------------
// Bridge client
// ---------------------------------------------------------------------------------------------

// The window host provides window.external.sendMessage(text) and receiveMessage(callback).
// Without both there is no channel: sends do nothing and every call ends in its time-out.
const hostChannel = (function () {
  const ext = window.external;
  if (ext && typeof ext.sendMessage === 'function' && typeof ext.receiveMessage === 'function') return ext;
  return null;
})();

function postToHost(text) {
  if (hostChannel) hostChannel.sendMessage(text);
}

const bridge = {
  pending: new Map(),
  eventListeners: new Map(),
  nextId: 1,

  // options.untilAnswered: the time-out does not end the call; it calls options.onTimeout
  // and the promise still settles with the host's answer. For runs that must never overlap
  // the next one (the host keeps working whatever the page's time-out says).
  call: function (type, payload, timeoutMs, options) {
    const id = String(bridge.nextId++);
    const waitMs = typeof timeoutMs === 'number' && isFinite(timeoutMs) ? timeoutMs : DEFAULT_TIMEOUT_MS;
    const untilAnswered = !!(options && options.untilAnswered);
    return new Promise(function (resolve, reject) {
      bridge.pending.set(id, { resolve: resolve, reject: reject });
      // The timer is left running after a reply: it then finds nothing pending.
      setTimeout(function () {
        if (!bridge.pending.has(id)) return;
        if (untilAnswered) {
          if (typeof options.onTimeout === 'function') options.onTimeout();
          return;
        }
        bridge.pending.delete(id);
        reject(new Error('Bridge call timed out: ' + type));
      }, waitMs);
      // JSON.stringify leaves out a payload that is undefined.
      postToHost(JSON.stringify({ type: type, requestId: id, payload: payload }));
    });
  },

  on: function (name, listener) {
    let listeners = bridge.eventListeners.get(name);
    if (!listeners) {
      listeners = new Set();
      bridge.eventListeners.set(name, listeners);
    }
    listeners.add(listener);
    return function () { listeners.delete(listener); };
  },
};

function isPlainObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

// A whole number beyond what a JavaScript number holds exactly (the host's 64-bit ids) is
// kept as its digits. Only such a number has 16 digits or more, so texts without a run that
// long skip the reviver.
const LONG_DIGIT_RUN = /\d{16}/;

function keepWholeNumberDigits(key, value, context) {
  if (typeof value === 'number' && !Number.isSafeInteger(value) && context && typeof context.source === 'string' &&
      /^-?\d+$/.test(context.source)) return context.source;
  return value;
}

// A whole number given as its digits (or as a number) for a message to the host: written as
// those digits exactly, a JSON number. Without the engine's raw JSON values only the numbers
// a JavaScript number holds go out exactly.
function wholeNumberForHost(digits) {
  const text = String(digits);
  return typeof JSON.rawJSON === 'function' && /^-?\d+$/.test(text) ? JSON.rawJSON(text) : Number(text);
}

function receiveFromHost(text) {
  let message;
  try {
    message = LONG_DIGIT_RUN.test(text) ? JSON.parse(text, keepWholeNumberDigits) : JSON.parse(text);
  } catch (e) {
    return;
  }
  if (!isPlainObject(message)) return;

  if (message.type === 'response') {
    const reply = message.payload;
    if (!isPlainObject(reply) || typeof reply.requestId !== 'string' || reply.requestId === '') return;
    const entry = bridge.pending.get(reply.requestId);
    if (!entry) return; // timed out, or never sent by this page
    bridge.pending.delete(reply.requestId);
    if (typeof reply.error === 'string' && reply.error !== '') {
      const error = new Error(reply.error);
      error.detail = reply.detail === undefined ? null : reply.detail;
      error.bridgeType = reply.type === undefined ? null : reply.type;
      if (reply.detail) console.error('Bridge error [' + (reply.type || '?') + ']\n' + reply.detail);
      entry.reject(error);
    } else {
      entry.resolve(reply.payload);
    }
    return;
  }

  if (typeof message.type !== 'string') return;
  const listeners = bridge.eventListeners.get(message.type);
  if (!listeners) return;
  Array.from(listeners).forEach(function (listener) { listener(message.payload); });
}

if (hostChannel) hostChannel.receiveMessage(receiveFromHost);

// Messages whose failure the user need not see (window buttons, analytics, reveal, links).
function notifyHost(type, payload) {
  bridge.call(type, payload).catch(noop);
}

// The host's own prompts and notices while the page is up: a Yes/No question is the page's
// dialog, whose answer goes back to the host (which waits for it); a notice is a toast, or,
// for an error during a change the page reports itself, part of that report. The
// question takes only a button's answer and opens with the focus on "Yes": its "No" is not a
// way out (for the restore-point question it goes ahead without one).
function showHostDialog(payload) {
  if (!isPlainObject(payload) || typeof payload.text !== 'string') return;
  if (payload.buttons === 'yesNo') {
    showConfirm({
      title: typeof payload.caption === 'string' && payload.caption ? payload.caption : PRODUCT_NAME,
      body: paragraphsHtml(payload.text),
      cancelLabel: 'No',
      confirmLabel: 'Yes',
      answerRequired: true,
    }).then(function (yes) {
      bridge.call('hostDialogAnswer', { id: payload.id, answer: yes === true ? 'yes' : 'no' }).catch(noop);
    });
    return;
  }
  const tone = payload.tone === 'error' || payload.tone === 'warning' ? payload.tone : 'info';
  const hold = heldHostErrors[heldHostErrors.length - 1];
  if (tone === 'error' && hold) hold.push(payload.text);
  else showToast(payload.text, tone);
}

// A host text's paragraphs (split at blank lines), each as text.
function paragraphsHtml(text) {
  return html`${String(text).split(/\n\s*\n/).map(function (part) { return html`<p>${part}</p>`; })}`;
}

// While a change runs whose failure the page reports itself, the host's error notices (the
// restore point that could not be made) are that failure's reason: they are held for the
// change's own message instead of passing by as toasts. The returned function ends the hold
// and gives the texts held.
const heldHostErrors = [];

function holdHostErrorNotices() {
  const held = [];
  heldHostErrors.push(held);
  return function () {
    const at = heldHostErrors.indexOf(held);
    if (at >= 0) heldHostErrors.splice(at, 1);
    return held;
  };
}

bridge.on('hostDialog', showHostDialog);

// ---------------------------------------------------------------------------------------------
// Navigation guard: the web view never navigates away from this document. Links with an
// https target open in the system browser through the host; everything else is dropped.
// ---------------------------------------------------------------------------------------------

function openExternal(url) {
  if (isHttpsUrl(url)) notifyHost('openExternal', { url: url });
}

function routeLinkActivation(event) {
  let node = event.target;
  if (node && node.nodeType !== 1) node = node.parentElement;
  const link = node && typeof node.closest === 'function' ? node.closest('a, area') : null;
  if (!link) return;
  event.preventDefault();
  event.stopPropagation();
  const target = link.getAttribute('data-external') || link.getAttribute('href') || '';
  openExternal(target);
}

document.addEventListener('click', routeLinkActivation, true);
document.addEventListener('auxclick', routeLinkActivation, true);

window.open = function (url) {
  if (url !== null && url !== undefined) openExternal(String(url));
  return undefined;
};

// What the page tests may reach: each screen adds its own functions (Object.assign) and the
// boot hands the whole set over to window.__vexilTest when a test defined it.
const testExports = {};
