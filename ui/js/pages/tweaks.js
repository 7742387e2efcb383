/* The tweak pages: the catalog's tweaks of one category as rows (switches, run buttons,
   drop-downs, service lists), the network tab with its NIC features card, and the slots the
   other feature pages fill (QoS section, cleanup cards, NVIDIA driver card).

   Every text that comes from the host or the server (names, descriptions, previews, group
   titles, choice labels, service names) reaches the page as text: through textContent or
   the html template, which escapes what it interpolates. Only the page's own fixed texts
   (the guide note, the anti-cheat warnings) are markup. */

// A row's run can take as long as the actions it runs; the NIC apply runs one per change.
const TWEAK_RUN_TIMEOUT_MS = 600000;
const NIC_RUN_TIMEOUT_MS = 60000;
const PREFETCH_TIMEOUT_MS = 60000;

const PARTIAL_TITLE = 'Applied to some devices/settings but not all \u2014 re-apply recommended.';
// A run that failed half-way: what the failure's toast tells the user to do.
const PARTLY_RUN_TITLE = 'Some changes were made; switch it off to revert them.';
const SERVICE_MISSING_TITLE = 'This service isn\u2019t installed on your system \u2014 nothing to disable.';
const HIDDEN_TWEAK_IDS = ['nvidia.driverUpdate']; // the NVIDIA driver card stands for it
const SCHEDULING_TWEAK_ID = 'advanced.processScheduling';
const NIC_FEATURES_GROUP = 'NIC Features';

const BOOK_ICON = lineIcon('<path d="M4 5.5A1.5 1.5 0 0 1 5.5 4H11v16H5.5A1.5 1.5 0 0 1 4 18.5z"/>' +
  '<path d="M20 5.5A1.5 1.5 0 0 0 18.5 4H13v16h5.5a1.5 1.5 0 0 0 1.5-1.5z"/>', 18, 1.6);
const ARROW_RIGHT_ICON = lineIcon('<path d="M5 12h14M13 6l6 6-6 6"/>', 14, 2);
const WARNING_ICON = lineIcon('<path d="M12 3.5 2.5 20h19z"/><path d="M12 10v4.5M12 17.2h.01"/>', 18, 1.8);

// A failed or rejected call as a reply record.
function failedReply(error, fallback) {
  return { success: false, message: error && error.message ? String(error.message) : fallback };
}

function replyMessage(reply, fallback) {
  return reply && reply.message ? String(reply.message) : fallback;
}

function isSucceeded(reply) {
  return !!reply && reply.success === true;
}

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

// ---------------------------------------------------------------------------------------------
// Category tabs
// ---------------------------------------------------------------------------------------------

const GUIDE_DETAILS = {
  nvidia: 'the clean driver install and G&#8209;SYNC setup',
  radeon: 'FreeSync setup and driver cleanup',
};

function guideNoteHtml(category, tabId) {
  const name = escapeHtml(category);
  return '<button type="button" class="tweak-guide-note" data-guide-url="' + escapeHtml(GUIDE_PAGE + '/guide#' + tabId) + '">' +
    '<span class="tweak-guide-note-icon">' + BOOK_ICON + '</span>' +
    '<span class="tweak-guide-note-text"><strong>Follow the guide for this tab.</strong> These ' + name +
      ' tweaks apply in a set order and pair with manual steps &mdash; ' + GUIDE_DETAILS[tabId] +
      ' &mdash; so read the ' + name + ' section first to set them up correctly.</span>' +
    '<span class="tweak-guide-note-cta">Open guide ' + ARROW_RIGHT_ICON + '</span></button>';
}

// Side fills of a tab run on their own; one that fails must not hold up or break the list.
function startSideFill(fill) {
  Promise.resolve().then(fill).catch(function (e) { console.error(e); });
}

async function renderTweakCategoryTab(category, title, subtitle) {
  const main = document.getElementById('app-main');
  if (!main) return;
  const tabId = tabIdFromCategory(category);
  const gpuTab = tabId === 'nvidia' || tabId === 'radeon';
  main.innerHTML = html`<div class="page-header"><h1 class="page-title">${title}</h1><p class="page-subtitle">${subtitle}</p></div>`.html +
    (gpuTab ? guideNoteHtml(category, tabId) + '<div id="gpu-missing-slot"></div>' : '') +
    (tabId === 'cleanup' ? '<div id="cleanup-stats-card"></div>' : '') +
    (tabId === 'nvidia' ? '<div id="nvdriver-card"></div>' : '') +
    '<div class="card tweak-list" id="tweak-list"><div class="tweak-loading">Loading tweaks\u2026</div></div>' +
    (tabId === 'cleanup' ? '<div id="cleanup-logs-card"></div>' : '');

  const guide = main.querySelector('.tweak-guide-note');
  if (guide) guide.addEventListener('click', function () { openExternal(guide.getAttribute('data-guide-url')); });

  if (tabId === 'cleanup') {
    startSideFill(refreshCleanupStatsCard);
    renderCleanupLogsCard();
  }
  if (gpuTab) startSideFill(function () { return renderGpuMissingNote(category, tabId); });
  if (tabId === 'nvidia' && typeof renderNvDriverCard === 'function') startSideFill(renderNvDriverCard);

  await loadTweakList(category);
}

// Fetches the category's tweaks and fills the tab's list. Stops without a trace when the user
// has moved on meanwhile: the list it started for is gone or another tab is shown.
async function loadTweakList(category) {
  const tabId = tabIdFromCategory(category);
  const list = document.getElementById('tweak-list');
  if (!list) return;
  const stillShown = function () {
    return list.isConnected && state.activeTab === tabId;
  };
  let reply;
  try {
    reply = await fetchTweaks(category);
  } catch (error) {
    if (stillShown()) showListMessage(list, 'Failed to load tweaks: ' + errorText(error));
    return;
  }
  if (!stillShown()) return;
  fillTweakList(list, tweaksOf(reply));
}

// "getTweaks"; a reply record that carries an error (a host without the handler answers so)
// fails like a rejected call, rather than reading as an empty category.
async function fetchTweaks(category) {
  const reply = await bridge.call('getTweaks', { category: category });
  if (reply && !Array.isArray(reply.tweaks) && typeof reply.error === 'string' && reply.error !== '') throw new Error(reply.error);
  return reply;
}

function tweaksOf(reply) {
  const tweaks = reply && Array.isArray(reply.tweaks) ? reply.tweaks : [];
  return tweaks.filter(function (tweak) { return isPlainObject(tweak) && HIDDEN_TWEAK_IDS.indexOf(tweak.id) < 0; });
}

function showListMessage(list, text) {
  list.textContent = '';
  list.appendChild(element('div', 'tweak-empty', text));
}

// The rows in reply order (the host sorts them), with a heading before every tweak whose group
// differs from the tweak before it; a tweak without group counts as a change too.
function fillTweakList(list, tweaks) {
  if (tweaks.length === 0) {
    showListMessage(list, 'No tweaks available in this category yet.');
    return;
  }
  const rows = document.createDocumentFragment();
  let previousGroup = null;
  tweaks.forEach(function (tweak) {
    const group = typeof tweak.group === 'string' && tweak.group !== '' ? tweak.group : null;
    if (group !== null && group !== previousGroup) rows.appendChild(renderTweakGroupHeader(group));
    previousGroup = group;
    rows.appendChild(renderTweakRow(tweak));
  });
  list.textContent = '';
  list.appendChild(rows);
  wireAnticheatSigns(list);
}

function renderTweakGroupHeader(title) {
  const header = element('div', 'tweak-group-header');
  header.innerHTML = groupIconHtml(title);
  header.appendChild(element('span', '', title));
  return header;
}

// ---------------------------------------------------------------------------------------------
// Rows
// ---------------------------------------------------------------------------------------------

function renderTweakRow(tweak) {
  if (Array.isArray(tweak.services) && tweak.services.length > 0) return renderServiceListTweak(tweak);
  if (isPlainObject(tweak.choices) && Array.isArray(tweak.choices.options) && tweak.choices.options.length > 0) {
    return tweak.id === SCHEDULING_TWEAK_ID ? renderSchedulingChoice(tweak) : renderChoiceTweak(tweak);
  }
  const hasPreview = Array.isArray(tweak.preview) && tweak.preview.length > 0;
  const row = element('div', 'tweak-row' + (hasPreview ? ' tweak-row--has-preview' : ''));
  row.dataset.id = textOf(tweak.id);
  if (typeof tweak.id === 'string' && hasOwn(TWEAK_PROGRAM_ICONS, tweak.id)) {
    row.appendChild(programIconEl(TWEAK_PROGRAM_ICONS[tweak.id], TAB_ICONS.programs));
  }
  const info = tweakInfo(tweak, true);
  if (hasPreview) info.appendChild(renderTweakPreview(tweak.preview, tweak.previewSummary));
  const control = element('div', 'tweak-control');
  control.appendChild(tweak.isToggle === true ? renderToggle(tweak) : renderRunButton(tweak));
  row.append(info, control);
  return row;
}

// div.tweak-info with the name (and the anti-cheat sign when asked for) and the description.
function tweakInfo(tweak, withSign) {
  const info = element('div', 'tweak-info');
  const sign = withSign ? anticheatSignHtml(tweak.id) : '';
  info.innerHTML = html`<div class="tweak-name">${textOf(tweak.name)}${new SafeHtml(sign)}</div>`.html +
    (hasText(tweak.description) ? html`<div class="tweak-description">${tweak.description}</div>`.html : '');
  return info;
}

function hasText(value) {
  return value !== null && value !== undefined && String(value) !== '';
}

function renderTweakPreview(items, summary) {
  const details = element('details', 'tweak-preview');
  const caption = hasText(summary) ? String(summary) : 'Preview the ' + items.length + ' settings this applies';
  details.appendChild(element('summary', 'tweak-preview-summary', caption));
  const list = element('ul', 'tweak-preview-list');
  items.forEach(function (item) { list.appendChild(element('li', '', textOf(item))); });
  details.appendChild(list);
  return details;
}

function renderToggle(tweak) {
  const button = element('button', 'toggle');
  button.type = 'button';
  button.setAttribute('role', 'switch');
  button.setAttribute('aria-label', textOf(tweak.name));
  button.innerHTML = '<span class="toggle-knob"></span>';
  let partlyRun = false;
  const drawPartial = function () {
    const partial = tweak.state === true && tweak.partial === true;
    button.classList.toggle('toggle--partial', partial);
    if (partial) button.title = partlyRun ? PARTLY_RUN_TITLE : PARTIAL_TITLE;
    else button.removeAttribute('title');
  };
  setSwitch(button, tweak.state === true);
  drawPartial();
  let busy = false; // also covers the anti-cheat question, while the button is still enabled
  button.addEventListener('click', async function () {
    if (busy || button.disabled) return;
    busy = true;
    const wasOn = button.classList.contains('toggle--on');
    if (!wasOn && !(await confirmAnticheatEnable(tweak.id))) {
      busy = false;
      return;
    }
    button.disabled = true;
    setSwitch(button, !wasOn);
    const reply = await bridge.call('executeTweak', { id: tweak.id, direction: wasOn ? 'disable' : 'enable' }, TWEAK_RUN_TIMEOUT_MS)
      .catch(function (error) { return failedReply(error, ''); });
    button.disabled = false;
    busy = false;
    if (!isSucceeded(reply)) {
      // Some of its actions ran before the failure: it is partly on, and a click reverts it.
      if (reply.partial === true) {
        tweak.state = true;
        tweak.partial = true;
        partlyRun = true;
      }
      setSwitch(button, reply.partial === true || wasOn);
      drawPartial();
      showToast(replyMessage(reply, 'Failed to apply tweak.'), 'error');
      if (reply.partial === true) notifyUserTweakChanged();
      return;
    }
    tweak.state = !wasOn;
    tweak.partial = false;
    partlyRun = false;
    drawPartial();
    notifyUserTweakChanged();
  });
  return button;
}

function renderRunButton(tweak) {
  const button = element('button', 'btn btn-run', 'Run');
  button.type = 'button';
  button.addEventListener('click', async function () {
    if (button.disabled) return;
    button.disabled = true;
    const confirmed = await confirmCleanupRun(tweak);
    if (!confirmed) {
      button.disabled = false;
      return;
    }
    button.textContent = 'Running\u2026';
    const reply = await bridge.call('executeTweak', { id: tweak.id, direction: 'enable' }, TWEAK_RUN_TIMEOUT_MS)
      .catch(function (error) { return failedReply(error, ''); });
    button.disabled = false;
    button.textContent = 'Run';
    if (!isSucceeded(reply)) {
      showToast(replyMessage(reply, 'Failed to apply tweak.'), 'error');
      return;
    }
    // A run's name says what it does ("Clear log files"): the toast says that it is done.
    showToast(textOf(tweak.name).replace(/\.+$/, '') + ' \u2014 done.', 'success');
    // Switches that share the values the run wrote (and the cleanup totals) show their new
    // state. A tab the user has left is not drawn over.
    if (button.isConnected) renderMain();
  });
  return button;
}

// ---------------------------------------------------------------------------------------------
// Choice rows
// ---------------------------------------------------------------------------------------------

function choiceOptions(tweak) {
  return tweak.choices.options.filter(isPlainObject);
}

// The drop-down of a choice: "Loading…" until the current value is read, then the unset entry
// and one entry per option. `onValue` hears every value the select is set to (on load and on
// change); a change is written through "setChoiceTweak". A refused change goes back to the
// value the host holds, read again (the one shown before when that read fails): the select
// never shows a value that was not written.
function buildChoiceSelect(tweak, options) {
  const select = element('select', 'tweak-choice');
  select.setAttribute('aria-label', textOf(tweak.name));
  select.appendChild(new Option('Loading\u2026', ''));
  const announce = function () { if (options.onValue) options.onValue(select.value); };
  let shownValue = '';
  const readCurrent = function () {
    return bridge.call('getChoiceTweakValue', { id: tweak.id }).then(function (reply) {
      return reply && reply.value !== undefined && reply.value !== null ? String(reply.value) : null;
    });
  };
  // A value that matches no option leaves the select without a valid selection.
  const show = function (current) {
    select.value = current === null ? '' : current;
    shownValue = select.value;
    announce();
  };

  readCurrent().catch(function () { return null; }).then(function (current) {
    if (!select.isConnected) return;
    select.textContent = '';
    select.appendChild(new Option(options.unsetText, ''));
    choiceOptions(tweak).forEach(function (option) {
      select.appendChild(new Option(options.label(option), textOf(option.value)));
    });
    show(current);
  });

  select.addEventListener('change', async function () {
    announce();
    const before = shownValue;
    const value = select.value === '' ? null : select.value;
    select.disabled = true;
    const reply = await bridge.call('setChoiceTweak', { id: tweak.id, value: value })
      .catch(function (error) { return failedReply(error, 'Failed'); });
    if (isSucceeded(reply)) {
      select.disabled = false;
      shownValue = select.value;
      showToast(textOf(tweak.name) + ' updated.', 'success');
      return;
    }
    showToast(replyMessage(reply, 'Failed to apply.'), 'error');
    const held = await readCurrent().catch(function () { return before === '' ? null : before; });
    select.disabled = false;
    if (select.isConnected) show(held);
  });
  return select;
}

function defaultValueOf(tweak) {
  return hasText(tweak.choices.defaultValue) ? String(tweak.choices.defaultValue) : null;
}

function renderChoiceTweak(tweak) {
  const row = element('div', 'tweak-row tweak-row--choice');
  row.dataset.id = textOf(tweak.id);
  const fallback = defaultValueOf(tweak);
  const control = element('div', 'tweak-control');
  control.appendChild(buildChoiceSelect(tweak, {
    unsetText: fallback === null ? 'Not set' : 'Not set (default = ' + fallback + ')',
    label: function (option) { return textOf(option.label) + (option.recommended === true ? ' \u2605 recommended' : ''); },
  }));
  row.append(tweakInfo(tweak, false), control);
  return row;
}

// A scheduling label reads length " · " type " · " ratio " (" value ")". A label of another
// shape still gives a row: what is missing stays empty.
function parseSchedulingLabel(label) {
  const parts = textOf(label).split(' \u00b7 ');
  const third = parts.slice(2).join(' \u00b7 ');
  const cut = third.indexOf(' (');
  return { length: parts[0], type: parts.length > 1 ? parts[1] : '', ratio: cut >= 0 ? third.slice(0, cut) : third };
}

function renderSchedulingChoice(tweak) {
  const row = element('div', 'tweak-row tweak-row--sched');
  row.dataset.id = textOf(tweak.id);
  const options = choiceOptions(tweak);

  const table = element('table', 'sched-table');
  table.innerHTML = '<thead><tr><th>Value</th><th>Quantum</th><th>Type</th><th>FG boost</th></tr></thead>';
  const body = element('tbody');
  options.forEach(function (option) {
    const parsed = parseSchedulingLabel(option.label);
    const tr = element('tr');
    tr.dataset.value = textOf(option.value);
    const valueCell = element('td', '', textOf(option.value));
    if (option.recommended === true) {
      const star = element('span', 'sched-star', '\u2605');
      star.title = 'Recommended';
      valueCell.append(' ', star);
    }
    tr.append(valueCell, element('td', '', parsed.length), element('td', '', parsed.type), element('td', '', parsed.ratio));
    body.appendChild(tr);
  });
  table.appendChild(body);

  const fallback = defaultValueOf(tweak);
  const head = element('div', 'sched-head');
  const control = element('div', 'tweak-control');
  control.appendChild(buildChoiceSelect(tweak, {
    unsetText: fallback === null ? 'Default' : 'Default (' + fallback + ')',
    label: function (option) { return textOf(option.value) + (option.recommended === true ? ' \u00b7 recommended' : ''); },
    onValue: function (value) {
      body.querySelectorAll('tr').forEach(function (tr) {
        tr.classList.toggle('is-current', value !== '' && tr.dataset.value === value);
      });
    },
  }));
  head.append(element('div', 'tweak-name', textOf(tweak.name)), control);
  row.append(head, table);
  if (hasText(tweak.description)) row.appendChild(element('div', 'sched-note', String(tweak.description)));
  return row;
}

// ---------------------------------------------------------------------------------------------
// Service-list cards
// ---------------------------------------------------------------------------------------------

function renderServiceListTweak(tweak) {
  const card = element('div', 'tweak-row tweak-row--services');
  card.dataset.id = textOf(tweak.id);
  const head = element('div', 'tweak-services-head');
  const info = tweakInfo(tweak, false);
  info.appendChild(element('div', 'tweak-services-summary'));
  head.appendChild(info);
  const list = element('div', 'tweak-services-list');
  tweak.services.forEach(function (service) {
    if (!isPlainObject(service)) return;
    const row = element('div', 'service-row');
    row.dataset.name = textOf(service.name);
    const about = element('div', 'service-info');
    about.append(element('div', 'service-name', textOf(service.name)), element('div', 'service-desc', textOf(service.description)));
    const status = element('div', 'service-status');
    const meta = element('span', 'service-meta', 'Loading\u2026');
    status.appendChild(meta);
    status.insertAdjacentHTML('beforeend', switchHtml(false, textOf(service.name)));
    const toggle = status.querySelector('.toggle');
    toggle.disabled = true;
    toggle.addEventListener('click', function () { onServiceToggleClick(service, row, tweak); });
    row.append(about, status);
    list.appendChild(row);
  });
  card.append(head, list);
  populateServiceListStates(tweak, card);
  return card;
}

async function populateServiceListStates(tweak, card) {
  const rows = Array.from(card.querySelectorAll('.service-row'));
  const summary = card.querySelector('.tweak-services-summary');
  let reply;
  try {
    reply = await bridge.call('getServiceStates', { names: rows.map(function (row) { return row.dataset.name; }) });
  } catch (error) {
    if (!card.isConnected) return;
    rows.forEach(function (row) { row.querySelector('.service-meta').textContent = ''; });
    summary.textContent = 'Failed to read services: ' + errorText(error);
    return;
  }
  if (!card.isConnected) return;
  const entries = reply && Array.isArray(reply.services) ? reply.services.filter(isPlainObject) : [];
  rows.forEach(function (row) {
    const entry = entries.find(function (e) { return e.name === row.dataset.name; });
    const meta = row.querySelector('.service-meta');
    const toggle = row.querySelector('.toggle');
    if (!entry || entry.present !== true) {
      row.classList.add('service-row--missing');
      meta.textContent = 'Not installed';
      toggle.disabled = true;
      toggle.title = SERVICE_MISSING_TITLE;
      return;
    }
    const disabled = entry.startupType === 4;
    setSwitch(toggle, disabled);
    meta.textContent = disabled ? 'Disabled' : startupTypeLabel(entry.startupType);
    toggle.disabled = false;
  });
  summary.textContent = serviceSummaryText(card);
}

// Counted from the rows on screen.
function serviceSummaryText(card) {
  const rows = Array.from(card.querySelectorAll('.service-row'));
  const present = rows.filter(function (row) { return !row.classList.contains('service-row--missing'); });
  const missing = rows.length - present.length;
  if (present.length === 0) return 'None of these services are installed on this system.';
  const disabled = present.filter(function (row) { return row.querySelector('.toggle').classList.contains('toggle--on'); }).length;
  return disabled + ' of ' + present.length + ' disabled' + (missing > 0 ? ' (' + missing + ' not installed)' : '') + '.';
}

async function onServiceToggleClick(service, row, tweak) {
  const toggle = row.querySelector('.toggle');
  const meta = row.querySelector('.service-meta');
  if (!toggle || toggle.disabled) return;
  const wasOn = toggle.classList.contains('toggle--on');
  const original = Number.isInteger(service.originalStartupType) ? service.originalStartupType : 3;
  const target = wasOn ? original : 4;
  // On failure the row goes back to what it showed, which is the start type last read.
  const shownMeta = meta.textContent;
  toggle.disabled = true;
  setSwitch(toggle, target === 4);
  meta.textContent = wasOn ? 'Restoring\u2026' : 'Disabling\u2026';
  const name = textOf(service.name);
  const reply = await bridge.call('setServiceStartup', { name: name, startupType: target })
    .catch(function (error) { return failedReply(error, ''); });
  toggle.disabled = false;
  if (!isSucceeded(reply)) {
    setSwitch(toggle, wasOn);
    meta.textContent = shownMeta;
    showToast(replyMessage(reply, 'Failed to update ' + name + '.'), 'error');
    return;
  }
  meta.textContent = target === 4 ? 'Disabled' : startupTypeLabel(target);
  const card = row.closest('.tweak-row--services');
  const summary = card ? card.querySelector('.tweak-services-summary') : null;
  if (summary) summary.textContent = serviceSummaryText(card);
  notifyUserTweakChanged();
}

// ---------------------------------------------------------------------------------------------
// Missing-GPU note (NVIDIA and Radeon tabs)
// ---------------------------------------------------------------------------------------------

async function renderGpuMissingNote(category, tabId) {
  const slot = document.getElementById('gpu-missing-slot');
  if (!slot) return;
  if (!state.gpuVendors) {
    // A failed read shows no note rather than a wrong one, and is asked again next time.
    const reply = await bridge.call('gpuVendors').catch(function () { return null; });
    if (!isPlainObject(reply)) return;
    state.gpuVendors = reply;
  }
  if (state.activeTab !== tabId || !slot.isConnected) return;
  const key = tabId === 'nvidia' ? 'nvidia' : 'amd';
  if (state.gpuVendors[key] === true) return;
  const vendor = tabId === 'nvidia' ? 'NVIDIA' : 'AMD';
  slot.innerHTML = '<div class="gpu-missing-note"><span class="gpu-missing-note-icon">' + WARNING_ICON + '</span>' +
    html`<span class="gpu-missing-note-text"><strong>No ${vendor} GPU detected on this PC.</strong> These tweaks only apply to an ${vendor} graphics card, so toggling them here won\u2019t take effect. You can still browse them, but they\u2019ll only work on a machine with an ${vendor} GPU.</span>`.html +
    '</div>';
}

// ---------------------------------------------------------------------------------------------
// Network tab and its NIC features card
// ---------------------------------------------------------------------------------------------

async function renderNetworkTab() {
  const main = document.getElementById('app-main');
  if (!main) return;
  main.innerHTML = '<div class="page-header"><h1 class="page-title">Network</h1>' +
    '<p class="page-subtitle">Optimizes the networking stack for lower latency, improved bufferbloat, and maximum throughput.</p></div>' +
    '<div class="card tweak-list" id="tweak-list"><div class="tweak-loading">Loading tweaks\u2026</div></div>' +
    '<div id="nic-features-host"></div><div id="dscp-host"></div>';
  const list = document.getElementById('tweak-list');
  let reply;
  try {
    reply = await fetchTweaks('Network');
  } catch (error) {
    if (list.isConnected && state.activeTab === 'network') showListMessage(list, 'Failed to load tweaks: ' + errorText(error));
    return;
  }
  if (!list.isConnected || state.activeTab !== 'network') return;
  const tweaks = tweaksOf(reply);
  const nic = tweaks.filter(function (tweak) { return tweak.group === NIC_FEATURES_GROUP; });
  fillTweakList(list, tweaks.filter(function (tweak) { return tweak.group !== NIC_FEATURES_GROUP; }));
  renderNicFeaturesSection(nic);
  await renderDscpSection();
}

// True while an apply runs: a redrawn card (after a switch click, or a new visit to the tab)
// offers no second Apply until the first one has had every answer from the host.
let nicApplyRunning = false;

function renderNicFeaturesSection(tweaks) {
  const host = document.getElementById('nic-features-host');
  if (!host) return;
  if (tweaks.length === 0) {
    host.textContent = '';
    return;
  }
  // The intent survives re-renders: a pending, unapplied choice stays until Apply.
  tweaks.forEach(function (tweak) {
    if (!state.nicFeatures.has(tweak.id)) state.nicFeatures.set(tweak.id, tweak.state === true);
  });
  state.nicFeaturesApplied = new Map(tweaks.map(function (tweak) { return [tweak.id, tweak.state === true]; }));
  drawNicFeatures(tweaks);
}

const NIC_APPLY_LABEL = BTN_ICONS.check + '<span>Apply</span>';

function drawNicFeatures(tweaks) {
  const host = document.getElementById('nic-features-host');
  if (!host) return;
  host.innerHTML = '<div class="card" id="nic-features-card"><section class="mitigation-group">' +
    '<h2 class="mitigation-group-title">' + groupIconHtml(NIC_FEATURES_GROUP) + '<span>NIC Features</span>' +
    '<span class="mitigation-group-col-label">Disable</span></h2><div class="mitigation-items"></div></section>' +
    '<div class="mitigations-actions">' +
      '<button type="button" class="btn" id="nic-features-check-all">' + BTN_ICONS.check + '<span>Check all</span></button>' +
      '<button type="button" class="btn btn-primary" id="nic-features-apply">' + NIC_APPLY_LABEL + '</button></div></div>';
  const items = host.querySelector('.mitigation-items');
  tweaks.forEach(function (tweak) {
    const row = element('div', 'mitigation-row');
    row.dataset.id = textOf(tweak.id);
    row.innerHTML = html`<div class="mitigation-info"><div class="mitigation-name">${textOf(tweak.name)}</div>`.html +
      (hasText(tweak.description) ? html`<div class="mitigation-blurb">${tweak.description}</div>`.html : '') + '</div>' +
      switchHtml(state.nicFeatures.get(tweak.id) === true, textOf(tweak.name));
    row.querySelector('.toggle').addEventListener('click', function () {
      state.nicFeatures.set(tweak.id, state.nicFeatures.get(tweak.id) !== true);
      drawNicFeatures(tweaks);
    });
    items.appendChild(row);
  });
  host.querySelector('#nic-features-check-all').addEventListener('click', function () {
    tweaks.forEach(function (tweak) { state.nicFeatures.set(tweak.id, true); });
    drawNicFeatures(tweaks);
  });
  const apply = host.querySelector('#nic-features-apply');
  if (nicApplyRunning) showNicApplyBusy(apply);
  apply.addEventListener('click', function () { onNicFeaturesApply(tweaks); });
}

function showNicApplyBusy(button) {
  button.disabled = true;
  button.innerHTML = '<span>Applying\u2026</span>';
}

// "Name: reason." for each failure, in run order; the names that share a reason share it.
function failureReasons(failures) {
  const byReason = new Map();
  failures.forEach(function (failure) {
    const reason = /[.!?\u2026]$/.test(failure.reason) ? failure.reason : failure.reason + '.';
    if (!byReason.has(reason)) byReason.set(reason, []);
    byReason.get(reason).push(failure.name);
  });
  return Array.from(byReason, function (entry) { return entry[1].join(', ') + ': ' + entry[0]; }).join(' ');
}

async function onNicFeaturesApply(tweaks) {
  if (nicApplyRunning) return;
  // The plan is fixed here: switches flipped while it runs wait for the next Apply.
  const plan = tweaks
    .filter(function (tweak) { return state.nicFeatures.get(tweak.id) !== state.nicFeaturesApplied.get(tweak.id); })
    .map(function (tweak) { return { id: tweak.id, name: tweak.name, enable: state.nicFeatures.get(tweak.id) === true }; });
  if (plan.length === 0) {
    showToast('No changes to apply.', 'info');
    return;
  }
  nicApplyRunning = true;
  const button = document.getElementById('nic-features-apply');
  if (button) showNicApplyBusy(button);

  let succeeded = 0;
  const failures = [];
  try {
    await bridge.call('prefetchTweakActions', { ids: plan.map(function (step) { return step.id; }) }, PREFETCH_TIMEOUT_MS).catch(noop);
    for (const step of plan) {
      // The host keeps running a change after the page's time-out; the next change is sent
      // only once the host has answered, so two runs never overlap.
      const reply = await bridge.call('executeTweak', { id: step.id, direction: step.enable ? 'enable' : 'disable' },
        NIC_RUN_TIMEOUT_MS, {
          untilAnswered: true,
          onTimeout: function () { showToast('Still applying \u2014 waiting for Windows to finish the current change\u2026', 'info'); },
        }).catch(function (error) { return failedReply(error, ''); });
      if (isSucceeded(reply)) succeeded++;
      else failures.push({ name: hasText(step.name) ? String(step.name) : textOf(step.id), reason: replyMessage(reply, 'Failed to apply tweak.') });
    }
  } finally {
    nicApplyRunning = false;
    // Applied choices are drawn again from the system as read back, whatever the host
    // answered; a switch flipped again while the run went on keeps that newer choice.
    plan.forEach(function (step) {
      if (state.nicFeatures.get(step.id) === step.enable) state.nicFeatures.delete(step.id);
    });
  }

  const current = document.getElementById('nic-features-apply');
  if (current) {
    current.disabled = false;
    current.innerHTML = NIC_APPLY_LABEL;
  }
  if (failures.length === 0) {
    showToast(plan.length + ' NIC binding' + (plan.length > 1 ? 's' : '') + ' updated.', 'success');
  } else {
    showToast(succeeded + ' succeeded, ' + failures.length + ' failed. ' + failureReasons(failures), succeeded === 0 ? 'error' : 'info');
  }
  // The snapshot is taken again from the system; a tab the user has moved to is left alone.
  if (state.activeTab === 'network') renderMain();
}

Object.assign(testExports, {
  renderTweakCategoryTab: renderTweakCategoryTab, loadTweakList: loadTweakList, fillTweakList: fillTweakList,
  renderNetworkTab: renderNetworkTab, parseSchedulingLabel: parseSchedulingLabel, renderMain: renderMain,
});
