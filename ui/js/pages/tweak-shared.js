/* Helpers of the tweak pages that the other feature pages share: group heading icons, the
   program icon chip, the kernel-level anti-cheat sign and confirmation, start-type labels,
   the switch markup, the error text of a failed call and the attribute-selector escape. */

const groupGlyph = function (body) { return lineIcon(body, 14, 1.8); };

const GLYPH = {
  sliders: '<path d="M4 6h9M17 6h3M4 12h3M11 12h9M4 18h11M19 18h1"/><circle cx="15" cy="6" r="2"/>' +
    '<circle cx="9" cy="12" r="2"/><circle cx="17" cy="18" r="2"/>',
  wrench: '<path d="M14.5 3.5a5 5 0 0 0-4.6 6.9L3.5 16.8l3.7 3.7 6.4-6.4a5 5 0 0 0 6.9-4.6l-3 3-3.5-.5-.5-3.5z"/>',
  bolt: BOLT_ICON,
  padlock: '<rect x="5" y="10.5" width="14" height="10" rx="2"/><path d="M8 10.5v-3a4 4 0 0 1 8 0v3"/>',
  gamepad: '<path d="M7 8h10a4 4 0 0 1 4 4v2.5a2.5 2.5 0 0 1-4.5 1.5L15 14H9l-1.5 2A2.5 2.5 0 0 1 3 14.5V12a4 4 0 0 1 4-4z"/>' +
    '<path d="M7.5 10.5v3M6 12h3M15.5 11.5h.01M17.5 13h.01"/>',
  arrows: '<path d="M20 11a8 8 0 0 0-14.3-4.9L4 8"/><path d="M4 3.5V8h4.5"/><path d="M4 13a8 8 0 0 0 14.3 4.9L20 16"/>' +
    '<path d="M20 20.5V16h-4.5"/>',
  battery: '<rect x="3" y="7.5" width="16" height="9" rx="2"/><path d="M21 10.5v3M6.5 10.5v3M9.5 10.5v3"/>',
  leaf: '<path d="M5 19C5 11 10 6 20 5c-1 10-6 15-14 15"/><path d="M5 19l7-7"/>',
  list: '<path d="M9 6h11M9 12h11M9 18h11M4.5 6h.01M4.5 12h.01M4.5 18h.01"/>',
  terminal: '<rect x="3" y="4.5" width="18" height="15" rx="2"/><path d="m7 10 3 2.5L7 15M12.5 15H17"/>',
  shieldCrossed: '<path d="M12 3 5 6v5c0 4.5 3 8.2 7 10 4-1.8 7-5.5 7-10V6z"/><path d="M4 4l16 16"/>',
  chip: '<rect x="7" y="7" width="10" height="10" rx="1.5"/><path d="M10 3v4M14 3v4M10 17v4M14 17v4M3 10h4M3 14h4M17 10h4M17 14h4"/>',
  shieldChecked: '<path d="M12 3 5 6v5c0 4.5 3 8.2 7 10 4-1.8 7-5.5 7-10V6z"/><path d="m9 12 2.2 2.2L15.5 10"/>',
  card: '<rect x="3" y="6" width="18" height="12" rx="2"/><path d="M3 10h18M7 14.5h4"/>',
  clock: '<circle cx="12" cy="12" r="8.5"/><path d="M12 7.5V12l3 2"/>',
  sparkle: '<path d="M12 3.5l1.8 5.2 5.2 1.8-5.2 1.8L12 17.5l-1.8-5.2L5 10.5l5.2-1.8z"/><path d="M18.5 16v4M16.5 18h4"/>',
  broadcast: '<circle cx="12" cy="12" r="1.5"/><path d="M8.5 8.5a5 5 0 0 0 0 7M15.5 8.5a5 5 0 0 1 0 7M5.6 5.6a9 9 0 0 0 0 12.8M18.4 5.6a9 9 0 0 1 0 12.8"/>',
  document: '<path d="M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8z"/><path d="M14 3v5h5M9 13h6M9 17h6"/>',
  tag: '<path d="M3.5 12.5v-8a1 1 0 0 1 1-1h8l8 8-9 9z"/><circle cx="8" cy="8" r="1.3"/>',
  keyboard: '<rect x="2.5" y="6" width="19" height="12" rx="2"/><path d="M6 10h.01M9.5 10h.01M13 10h.01M16.5 10h.01M6 14h.01M8.5 14h7M18 14h.01"/>',
  magnifier: '<circle cx="10.5" cy="10.5" r="6"/><path d="m15 15 5.5 5.5"/>',
  person: '<circle cx="12" cy="8" r="4"/><path d="M4.5 20.5a7.5 7.5 0 0 1 15 0"/>',
  folder: '<path d="M3 6.5A1.5 1.5 0 0 1 4.5 5H9l2 2.5h8.5A1.5 1.5 0 0 1 21 9v9a1.5 1.5 0 0 1-1.5 1.5h-15A1.5 1.5 0 0 1 3 18z"/>',
  package: '<path d="M3.5 7.5 12 3l8.5 4.5v9L12 21l-8.5-4.5z"/><path d="M3.5 7.5 12 12l8.5-4.5M12 12v9"/>',
  link: '<path d="M10 14a4 4 0 0 0 5.7 0l3-3a4 4 0 0 0-5.7-5.7l-1 1"/><path d="M14 10a4 4 0 0 0-5.7 0l-3 3a4 4 0 0 0 5.7 5.7l1-1"/>',
  download: '<path d="M12 3.5v12M7 10.5l5 5 5-5"/><path d="M4.5 20.5h15"/>',
  servers: '<rect x="4" y="4" width="16" height="6.5" rx="1.5"/><rect x="4" y="13.5" width="16" height="6.5" rx="1.5"/><path d="M8 7.25h.01M8 16.75h.01"/>',
  memory: '<rect x="2.5" y="7" width="19" height="9" rx="1"/><path d="M6 10v3M10 10v3M14 10v3M18 10v3M5 16v2.5M9 16v2.5M15 16v2.5M19 16v2.5"/>',
  calendar: '<rect x="3.5" y="5" width="17" height="15" rx="2"/><path d="M3.5 9.5h17M8 3v4M16 3v4"/>',
  drive: '<rect x="3" y="13" width="18" height="7" rx="2"/><path d="M5 13l2.5-8h9L19 13M16.5 16.5h.01"/>',
  usb: '<path d="M12 21V4M9 6.5 12 3l3 3.5M12 17l-5-3v-3M12 14.5l5-3V9"/><circle cx="7" cy="10" r="1.2"/><path d="M16 7h2v2h-2z"/>',
};

// Heading icons by group title; a title without one shows the title alone, so a new server
// group needs no page change.
const GROUP_ICONS = (function () {
  const table = {};
  const share = function (glyph, titles) { titles.forEach(function (title) { table[title] = groupGlyph(GLYPH[glyph]); }); };
  share('sliders', ['General', 'Other settings', 'Miscellaneous']);
  share('wrench', ['Advanced', 'System Tweaks', 'Maintenance & Reporting', 'Application Compat']);
  share('bolt', ['Performance', 'Responsiveness']);
  share('padlock', ['Security', 'Privacy & Data', 'App Permissions', 'Lock Screen']);
  share('gamepad', ['Gaming']);
  share('arrows', ['Updates', 'Apply changes']);
  share('battery', ['Power', 'Power Plan']);
  share('leaf', ['Power-saving features']);
  share('list', ['Context Menu']);
  share('terminal', ['Kernel', 'Boot Loader']);
  share('shieldCrossed', ['Exploit mitigations', 'Application']);
  share('chip', ['CPU mitigations', 'Hardware & platform', 'Memory Management']);
  share('shieldChecked', ['Virtualization security', 'Virtualization']);
  share('card', ['Devices']);
  share('clock', ['Background Apps']);
  share('sparkle', ['Convenience']);
  share('broadcast', ['Telemetry']);
  share('document', ['Logging']);
  share('tag', ['Advertising']);
  share('keyboard', ['Input Personalization']);
  share('magnifier', ['Search Suggestions']);
  share('person', ['Tailored Experiences']);
  share('folder', ['File Explorer']);
  share('package', ['Features']);
  share('link', ['NIC Features']);
  share('download', ['Downloaders']);
  share('servers', ['Services']);
  share('memory', ['Memory']);
  share('calendar', ['Scheduling']);
  share('drive', ['Storage']);
  share('usb', ['USB']);
  return table;
})();

function hasOwn(table, key) {
  return Object.prototype.hasOwnProperty.call(table, key);
}

function groupIconHtml(title) {
  const glyph = typeof title === 'string' && hasOwn(GROUP_ICONS, title) ? GROUP_ICONS[title] : '';
  return glyph ? '<span class="group-icon">' + glyph + '</span>' : '';
}

// A backslash before every character other than ASCII letters, digits, "_" and "-", for use
// inside an attribute selector.
function cssEscape(text) {
  return String(text === null || text === undefined ? '' : text).replace(/[^A-Za-z0-9_-]/g, function (c) { return '\\' + c; });
}

// Any value from a reply as display text: null and undefined give the empty text.
function textOf(value) {
  return value === null || value === undefined ? '' : String(value);
}

// The text of a failed call, or "Unknown error" when it has none.
function errorText(error) {
  const message = error && error.message ? String(error.message) : '';
  return message || 'Unknown error';
}

// label: the accessible name (the row's title), since the switch shows no text of its own.
function switchHtml(on, label) {
  return '<button type="button" class="toggle' + (on ? ' toggle--on' : '') + '" role="switch" aria-checked="' +
    (on ? 'true' : 'false') + '" aria-label="' + escapeHtml(label) + '"><span class="toggle-knob"></span></button>';
}

// Draws a switch button on or off.
function setSwitch(button, on) {
  button.classList.toggle('toggle--on', on);
  button.setAttribute('aria-checked', on ? 'true' : 'false');
}

// Service start types by their number.
const STARTUP_TYPE_LABELS = ['Boot', 'System', 'Automatic', 'Manual', 'Disabled'];

function startupTypeLabel(type) {
  return Number.isInteger(type) && type >= 0 && type < STARTUP_TYPE_LABELS.length ? STARTUP_TYPE_LABELS[type] : 'Unknown';
}

// The icon chip of a row: the image, replaced by the fallback icon when it cannot be loaded
// (or removed without one); without an image the chip holds the fallback icon.
function programIconEl(url, fallbackIconHtml) {
  const chip = document.createElement('div');
  chip.className = 'tweak-row-icon';
  const fallback = function () {
    chip.textContent = '';
    if (fallbackIconHtml) chip.innerHTML = fallbackIconHtml;
    else chip.remove();
  };
  if (url) {
    const image = document.createElement('img');
    image.className = 'tweak-row-logo';
    image.alt = '';
    image.addEventListener('error', fallback, { once: true });
    image.src = url;
    chip.appendChild(image);
  } else if (fallbackIconHtml) {
    chip.innerHTML = fallbackIconHtml;
  }
  return chip;
}

// Program icons of tweak rows, by tweak id.
const TWEAK_PROGRAM_ICONS = {
  'nvidia.nvpiSettings': DOWNLOAD_HOST + '/icons/nvidiaProfileInspector.png',
};

// ---------------------------------------------------------------------------------------------
// Kernel-level anti-cheat warnings. These texts are the page's own and are shown as markup;
// nothing from the host or the server is ever joined into them.
// ---------------------------------------------------------------------------------------------

const ANTICHEAT_TAIL = 'It can stop a game launching, kick you mid-match, or flag your account. Re-enable this row and apply again if a game stops working.';
const ANTICHEAT_TAIL_ADVICE = 'Re-enable this row and apply again if a game stops working.';

// A warning that already names the account risk keeps only the advice, so it never says it twice.
function anticheatTail(risk) {
  return risk.indexOf('flag your account') >= 0 ? ANTICHEAT_TAIL_ADVICE : ANTICHEAT_TAIL;
}
const VANGUARD_HVCI_MSG = 'A few anti-cheats &mdash; Valorant (Vanguard) and FACEIT &mdash; require <strong>Memory Integrity (HVCI)</strong> on, and HVCI can\'t run without this: it\'s built on VBS, the hypervisor, and CPU virtualization, so every layer has to stay enabled.';

const ANTICHEAT_RISK = {
  'mitigations.depNx': 'Disabling <strong>DEP/NX</strong> can break games with kernel-level anti-cheat &mdash; Valorant (Vanguard) requires NX, and Easy Anti-Cheat and BattlEye titles can refuse to launch or kick you mid-match.',
  'mitigations.cfg': 'Valorant\'s Vanguard requires <strong>Control Flow Guard</strong> enabled &mdash; disabling it can stop Valorant launching or flag your account.',
  'mitigations.hvci': VANGUARD_HVCI_MSG,
  'mitigations.vbs': VANGUARD_HVCI_MSG,
  'mitigations.hypervisor': VANGUARD_HVCI_MSG,
  'mitigations.vsm': VANGUARD_HVCI_MSG,
  'intel.virtualization': 'This row disables both <strong>VT-x</strong> and <strong>VT-d</strong>. VT-d (IO virtualization / Kernel DMA Protection) is required by competitive Fortnite and FACEIT, and VT-x is needed for Valorant\'s Memory Integrity (HVCI).',
  'amd.svm': 'Valorant (Vanguard) and FACEIT require <strong>Memory Integrity (HVCI)</strong>, which can\'t run without CPU virtualization (<strong>SVM</strong>).',
  'amd.iommu': 'Disabling <strong>IOMMU</strong> (AMD\'s VT-d equivalent) removes IO virtualization / Kernel DMA Protection, which competitive Fortnite requires for all tournaments and FACEIT needs enabled.',
};

const ANTICHEAT_TITLE = 'Kernel-level anti-cheat warning';
const WARNING_TRIANGLE = lineIcon('<path d="M12 3.5 2.5 20h19z"/><path d="M12 10v4.5M12 17.2h.01"/>', 14, 2);

// The warning table key of a row id: the id itself, or for a BIOS toggle ("item::question")
// the item id; null when the row carries no warning.
function anticheatKey(rowId) {
  if (typeof rowId !== 'string' || rowId === '') return null;
  if (hasOwn(ANTICHEAT_RISK, rowId)) return rowId;
  const cut = rowId.indexOf('::');
  if (cut > 0) {
    const item = rowId.slice(0, cut);
    if (hasOwn(ANTICHEAT_RISK, item)) return item;
  }
  return null;
}

function anticheatBody(key) {
  return new SafeHtml('<p>' + ANTICHEAT_RISK[key] + ' ' + anticheatTail(ANTICHEAT_RISK[key]) + '</p>');
}

function anticheatSignHtml(rowId) {
  if (!anticheatKey(rowId)) return '';
  return '<button type="button" class="anticheat-sign" data-anticheat="' + escapeHtml(rowId) + '"' +
    ' title="Can break kernel-level anti-cheat \u2014 click for details" aria-label="Anti-cheat warning">' +
    WARNING_TRIANGLE + '</button>';
}

const wiredAnticheatSigns = new WeakSet();

// Wires every sign inside the container once; a click opens the warning and goes no further,
// so the row or switch behind the sign never sees it.
function wireAnticheatSigns(container) {
  if (!container) return;
  container.querySelectorAll('.anticheat-sign').forEach(function (sign) {
    if (wiredAnticheatSigns.has(sign)) return;
    wiredAnticheatSigns.add(sign);
    sign.addEventListener('click', function (event) {
      event.preventDefault();
      event.stopPropagation();
      showAnticheatInfo(sign.getAttribute('data-anticheat'));
    });
  });
}

function showAnticheatInfo(rowId) {
  const key = anticheatKey(rowId);
  if (!key) return Promise.resolve();
  return showAlert({ title: ANTICHEAT_TITLE, body: anticheatBody(key) });
}

// True to go on with switching the row on; unflagged rows always go on.
function confirmAnticheatEnable(rowId) {
  const key = anticheatKey(rowId);
  if (!key) return Promise.resolve(true);
  return showConfirm({ title: ANTICHEAT_TITLE, body: anticheatBody(key), confirmLabel: 'Disable it anyway', danger: true });
}

// Tells the profiles page that the user changed a tweak by hand (an active profile then
// counts as changed). The profiles page defines the hook; without it nothing happens.
function notifyUserTweakChanged() {
  // Page tests count the calls; the host never defines window.__vexilTest.
  if (window.__vexilTest) window.__vexilTest.userTweakChanges = (window.__vexilTest.userTweakChanges || 0) + 1;
  if (typeof onUserTweakChanged === 'function') onUserTweakChanged();
}

// Runs an apply behind its button: the button shows "Applying…" while the host works and
// gets its icon and label back afterwards. A rejected call counts as a failed reply with
// the error's text (or "Apply failed."). A failed reply shows the error alert under
// `failTitle`, with the host's error notices of the run (a restore point that could not be
// made) before the reply's message; "An unexpected error occurred." only when neither says
// why. After a success those notices are toasts. The reply is given back either way.
async function applyFromButton(buttonId, buttonHtml, failTitle, type, payload, timeoutMs) {
  const button = document.getElementById(buttonId);
  if (button) {
    button.disabled = true;
    button.innerHTML = '<span>Applying\u2026</span>';
  }
  const endHold = holdHostErrorNotices();
  const reply = await bridge.call(type, payload, timeoutMs).catch(function (error) {
    return { success: false, message: error && error.message ? error.message : 'Apply failed.' };
  });
  const notices = endHold();
  if (button && button.isConnected) {
    button.disabled = false;
    button.innerHTML = buttonHtml;
  }
  if (!reply || reply.success !== true) {
    const reasons = notices.slice();
    if (reply && reply.message) reasons.push(String(reply.message));
    if (!reasons.length) reasons.push('An unexpected error occurred.');
    showAlert({ title: failTitle, body: html`${reasons.map(paragraphsHtml)}`, tone: 'error' });
  } else {
    notices.forEach(function (text) { showToast(text, 'error'); });
  }
  return reply;
}

Object.assign(testExports, {
  groupIconHtml: groupIconHtml, GROUP_ICONS: GROUP_ICONS, cssEscape: cssEscape, programIconEl: programIconEl,
  startupTypeLabel: startupTypeLabel, anticheatKey: anticheatKey, anticheatSignHtml: anticheatSignHtml,
  confirmAnticheatEnable: confirmAnticheatEnable, ANTICHEAT_RISK: ANTICHEAT_RISK,
});
