/* The BIOS tab: the catalog matched against the firmware's exported settings, switched row by
   row on the page and saved to the firmware in one go. */

// The host runs the firmware's setup tool for both calls and finishes however long the page
// waits: an initialisation may first fetch the tool and wait its turn behind a save, and a
// firmware write is never cut short. So the page waits for the answer; its time-out only says
// that the work goes on.
const BIOS_PATIENCE_MS = 30000;

const BIOS_LOCK_NOTE = 'Some motherboards (certain ASUS and ASRock boards) ship with firmware protection that blocks BIOS writes until it\'s unlocked &mdash; rows can look available but still fail to apply. See the guide for the steps that apply to your board.';
const BIOS_DEFAULT_NOTE = 'Your motherboard already uses this value by default, so turning it on or off won\'t change anything.';
const BIOS_MIXED_NOTE = 'Your BIOS has this setting in several places, and they aren\'t all set the same way. Switching it sets every place; leaving it as it is changes none.';
const BIOS_SAVE_HTML = BTN_ICONS.save + '<span>Save changes</span>';

const biosIcon = function (glyph) { return lineIcon(GLYPH[glyph], 16, 1.8); };

// Each visit of the tab starts a new initialisation; an answer that belongs to an earlier
// visit (or arrives after the user left) touches nothing.
let biosVisit = 0;

async function renderBiosTab() {
  const main = document.getElementById('app-main');
  if (!main) return;
  const visit = ++biosVisit;
  main.innerHTML = '<div class="page-header"><h1 class="page-title">BIOS Tweaks</h1>' +
    '<p class="page-subtitle">Easily modify hidden BIOS settings.</p></div>' +
    '<button type="button" class="tweak-guide-note" data-guide-url="' + escapeHtml(GUIDE_PAGE + '/guide#bios') + '">' +
    '<span class="tweak-guide-note-icon">' + BOOK_ICON + '</span>' +
    '<span class="tweak-guide-note-text">' + BIOS_LOCK_NOTE + '</span>' +
    '<span class="tweak-guide-note-cta">Open guide ' + ARROW_RIGHT_ICON + '</span></button>' +
    '<div class="card" id="bios-card"><div class="tweak-loading">Preparing BIOS tools and exporting current settings\u2026</div></div>';
  const guide = main.querySelector('.tweak-guide-note');
  guide.addEventListener('click', function () { openExternal(guide.getAttribute('data-guide-url')); });

  const stillShown = function () { return visit === biosVisit && state.activeTab === 'bios'; };
  const initialize = function (payload) {
    return bridge.call('initializeBios', payload, BIOS_PATIENCE_MS, {
      untilAnswered: true,
      onTimeout: function () {
        const loading = stillShown() ? document.querySelector('#bios-card .tweak-loading') : null;
        if (loading) loading.textContent = 'Still reading your BIOS settings \u2014 this can take a few minutes\u2026';
      },
    }).then(function (reply) { return { reply: reply }; }, function (error) { return { error: error }; });
  };
  const failed = function (outcome) {
    if (stillShown()) showBiosError(outcome.error && outcome.error.message ? outcome.error.message : 'Couldn\'t initialize BIOS tools.');
  };

  let outcome = await initialize(undefined);
  if (outcome.error) return failed(outcome);
  if (!stillShown()) return;
  let reply = isPlainObject(outcome.reply) ? outcome.reply : {};

  if (reply.compatible !== true && reply.needsVendor === true) {
    const vendor = await showBiosVendorPicker();
    if (!stillShown()) return;
    if (!vendor) {
      showBiosError(textOf(reply.errorMessage) || 'CPU manufacturer not selected.');
      return;
    }
    outcome = await initialize({ vendor: vendor });
    if (outcome.error) return failed(outcome);
    if (!stillShown()) return;
    reply = isPlainObject(outcome.reply) ? outcome.reply : {};
  }
  if (reply.compatible !== true) {
    showBiosError(textOf(reply.errorMessage) || 'Your BIOS doesn\'t support SCEWIN.');
    return;
  }
  state.bios = { cpuManufacturer: textOf(reply.cpuManufacturer), groups: biosGroupsOf(reply.groups) };
  drawBios();
}

// The reply's groups in the page's shape; missing arrays become empty ones.
function biosGroupsOf(groups) {
  const list = function (value) { return Array.isArray(value) ? value.filter(isPlainObject) : []; };
  return list(groups).map(function (group) {
    return {
      id: textOf(group.id),
      title: textOf(group.title),
      subgroups: list(group.subgroups).map(function (sub) {
        return {
          id: textOf(sub.id),
          name: textOf(sub.name),
          description: textOf(sub.description),
          available: sub.available === true,
          toggles: list(sub.toggles).map(function (toggle) {
            return {
              id: textOf(toggle.id),
              questionName: textOf(toggle.questionName),
              checked: toggle.checked === true,
              // what the firmware held when the tab was drawn: a save asks only about changes
              initial: toggle.checked === true,
              defaultMatchesRecommended: toggle.defaultMatchesRecommended === true,
              // the question's places disagree: drawn off, and saved only once switched
              mixed: toggle.mixed === true,
              touched: false,
              // the options a save selects when on / off, named in its confirmation; the lists
              // give each place's option when they differ
              onOption: textOf(toggle.onOption),
              offOption: textOf(toggle.offOption),
              onOptions: Array.isArray(toggle.onOptions) ? toggle.onOptions.map(textOf) : null,
              offOptions: Array.isArray(toggle.offOptions) ? toggle.offOptions.map(textOf) : null,
            };
          }),
        };
      }),
    };
  });
}

function showBiosError(message) {
  const card = document.getElementById('bios-card');
  if (!card) return;
  card.innerHTML = '<div class="bios-placeholder"><span class="bios-placeholder-icon">' + biosIcon('chip') + '</span>' +
    '<p>' + escapeHtml(message) + '</p></div>';
}

// Resolves "Intel", "AMD", or null when the user cancels or clicks beside the dialog.
function showBiosVendorPicker() {
  return openModal({
    title: 'Select your CPU manufacturer',
    body: 'We couldn\'t detect your CPU automatically. Pick the manufacturer so the BIOS tab can load the right tweak set.',
    outsideValue: null,
  }, ['modal'], [
    { label: 'Cancel', className: 'btn', value: null, escape: true },
    { label: 'AMD', className: 'btn btn-primary', value: 'AMD' },
    { label: 'Intel', className: 'btn btn-primary', value: 'Intel' },
  ]);
}

function biosSwitchHtml(on, label) {
  return '<button type="button" class="toggle' + (on ? ' toggle--on' : '') + '" role="switch" aria-checked="' +
    (on ? 'true' : 'false') + '" aria-label="' + escapeHtml(label) + '"><span class="toggle-knob toggle-thumb"></span></button>';
}

function biosNoteHtml(toggle) {
  const note = function (text, extra) { return '<div class="bios-toggle-note' + extra + '">' + escapeHtml(text) + '</div>'; };
  return (toggle.mixed ? note(BIOS_MIXED_NOTE, ' bios-toggle-note--mixed') : '') +
    (toggle.defaultMatchesRecommended ? note(BIOS_DEFAULT_NOTE, '') : '');
}

function biosSubgroupHtml(sub) {
  const description = sub.description ? '<div class="bios-subgroup-desc">' + escapeHtml(sub.description) + '</div>' : '';
  if (sub.toggles.length === 1) {
    const toggle = sub.toggles[0];
    return '<div class="bios-subgroup bios-subgroup--single" data-id="' + escapeHtml(toggle.id) + '">' +
      '<div class="bios-subgroup-info"><div class="bios-subgroup-name">' + escapeHtml(sub.name) + anticheatSignHtml(toggle.id) +
      '</div>' + description + biosNoteHtml(toggle) + '</div>' + biosSwitchHtml(toggle.checked, sub.name) + '</div>';
  }
  return '<div class="bios-subgroup"><div class="bios-subgroup-head"><div class="bios-subgroup-name">' + escapeHtml(sub.name) +
    '</div>' + description + '</div><div class="bios-subgroup-toggles">' +
    sub.toggles.map(function (toggle) {
      return '<div class="bios-toggle-row" data-id="' + escapeHtml(toggle.id) + '"><div class="bios-toggle-info">' +
        '<div class="bios-toggle-name">' + escapeHtml(toggle.questionName) + anticheatSignHtml(toggle.id) + '</div>' +
        biosNoteHtml(toggle) + '</div>' + biosSwitchHtml(toggle.checked, toggle.questionName) + '</div>';
    }).join('') + '</div></div>';
}

function drawBios() {
  const card = document.getElementById('bios-card');
  if (!card || !state.bios) return;
  const groups = state.bios.groups;
  const shown = function (sub) { return sub.available && sub.toggles.length > 0; };
  let available = 0;
  let categories = 0;
  groups.forEach(function (group) {
    group.subgroups.forEach(function (sub) {
      available += sub.toggles.length;
      if (shown(sub)) categories++;
    });
  });

  const maker = state.bios.cpuManufacturer;
  let summary = '<div class="bios-summary"><div class="bios-summary-head"><span class="bios-summary-icon">' + biosIcon('magnifier') +
    '</span><span class="bios-summary-title">Compatibility scan</span>';
  if (maker && maker !== 'Unknown') {
    summary += '<span class="bios-cpu-pill" data-cpu="' + escapeHtml(maker.toLowerCase()) + '">' + biosIcon('chip') +
      '<span>' + escapeHtml(maker) + '</span></span>';
  }
  summary += '</div>';
  if (available > 0) {
    summary += '<div class="bios-stats">' +
      '<div class="bios-stat bios-stat--ok"><span class="bios-stat-value">' + available + '</span><span class="bios-stat-label">' +
      (available === 1 ? 'Available tweak' : 'Available tweaks') + '</span></div>' +
      '<div class="bios-stat"><span class="bios-stat-value">' + categories + '</span><span class="bios-stat-label">' +
      (categories === 1 ? 'Category' : 'Categories') + '</span></div></div>';
  } else {
    summary += '<p class="bios-summary-note">Your firmware doesn\'t expose any of these BIOS settings, so there\'s nothing to apply on this machine.</p>';
  }
  summary += '</div>';

  const sections = groups.map(function (group) {
    const subs = group.subgroups.filter(shown);
    if (!subs.length) return '';
    return '<section class="mitigation-group"><div class="mitigation-group-title">' + groupIconHtml(group.title) +
      '<span>' + escapeHtml(group.title) + '</span></div><div class="bios-subgroups">' +
      subs.map(biosSubgroupHtml).join('') + '</div></section>';
  }).join('');

  const saving = card.querySelector('#bios-apply[disabled]') !== null;
  card.innerHTML = summary + sections + '<div class="mitigations-actions"><button type="button" class="btn btn-primary" id="bios-apply">' +
    BIOS_SAVE_HTML + '</button></div>';

  card.querySelectorAll('[data-id]').forEach(function (row) {
    const id = row.dataset.id;
    const button = row.querySelector('.toggle');
    if (!button) return;
    button.addEventListener('click', async function () {
      const wanted = !button.classList.contains('toggle--on');
      if (wanted && anticheatKey(id) && !(await confirmAnticheatEnable(id))) return;
      setBiosToggleChecked(id, wanted);
      drawBios();
    });
  });
  wireAnticheatSigns(card);
  const apply = card.querySelector('#bios-apply');
  if (saving) {
    apply.disabled = true;
    apply.innerHTML = '<span>Saving to BIOS\u2026</span>';
  }
  apply.addEventListener('click', onBiosApply);
}

function setBiosToggleChecked(id, checked) {
  if (!state.bios) return;
  state.bios.groups.forEach(function (group) {
    group.subgroups.forEach(function (sub) {
      sub.toggles.forEach(function (toggle) {
        if (toggle.id !== id) return;
        toggle.checked = checked === true;
        toggle.touched = true;
      });
    });
  });
}

// One save at a time from this page; the host also runs one firmware tool at a time.
let biosSaving = false;

// Whether a save asks anything of the row: a switched one; one whose places disagree only
// once the user switched it (left as drawn, each place keeps its value).
function biosChanged(toggle) {
  return toggle.mixed ? toggle.touched : toggle.checked !== toggle.initial;
}

// The rows switched since the tab was drawn, as the confirmation lists them: the option, or
// each place's when they differ.
function biosChanges() {
  const changes = [];
  state.bios.groups.forEach(function (group) {
    group.subgroups.forEach(function (sub) {
      sub.toggles.forEach(function (toggle) {
        if (!biosChanged(toggle)) return;
        const on = toggle.checked === true;
        changes.push({ question: toggle.questionName, option: on ? toggle.onOption : toggle.offOption,
          places: on ? toggle.onOptions : toggle.offOptions });
      });
    });
  });
  return changes;
}

// "Disabled in place 1; Enabled in places 2 and 3": the places grouped by their option.
function biosPlacesText(places) {
  const groups = [];
  places.forEach(function (option, at) {
    let group = groups.find(function (g) { return g.option === option; });
    if (!group) groups.push(group = { option: option, places: [] });
    group.places.push(String(at + 1));
  });
  return groups.map(function (g) {
    const list = g.places.length === 1 ? g.places[0] : g.places.slice(0, -1).join(', ') + ' and ' + g.places[g.places.length - 1];
    return (g.option || 'no matching option, not written') + ' in place' + (g.places.length === 1 ? ' ' : 's ') + list;
  }).join('; ');
}

// A firmware write is the most dangerous thing this program does: it asks first, naming
// each question and the option it gets.
function confirmBiosWrite(changes) {
  return showConfirm({
    title: 'Write these settings to your BIOS?',
    body: html`<ul class="bios-confirm-list">${changes.map(function (change) {
      return html`<li><span class="bios-confirm-question">${change.question}</span>: <span class="bios-confirm-option">${
        change.places ? biosPlacesText(change.places) : change.option || 'no option of your BIOS matches, so it won\'t be written'}</span></li>`;
    })}</ul><p class="bios-confirm-note">The changes take effect after you restart your PC.</p>`,
    confirmLabel: 'Write to BIOS',
  });
}

async function onBiosApply() {
  if (biosSaving || !state.bios) return;
  biosSaving = true;
  // Nothing switched: nothing is written, so there is nothing to confirm.
  const changes = biosChanges();
  if (changes.length > 0 && !(await confirmBiosWrite(changes))) {
    biosSaving = false;
    return;
  }
  const button = document.getElementById('bios-apply');
  if (button) {
    button.disabled = true;
    button.innerHTML = '<span>Saving to BIOS\u2026</span>';
  }
  const states = {};
  state.bios.groups.forEach(function (group) {
    group.subgroups.forEach(function (sub) {
      sub.toggles.forEach(function (toggle) {
        if (toggle.mixed && !toggle.touched) return; // left out: the host leaves each place as it is
        states[toggle.id] = toggle.checked === true;
      });
    });
  });
  let reply;
  try {
    reply = await bridge.call('applyBiosSettings', { states: states }, BIOS_PATIENCE_MS, {
      untilAnswered: true,
      onTimeout: function () {
        showToast('Still writing to your BIOS \u2014 don\u2019t turn off or restart your PC until it finishes\u2026', 'info', 8000);
      },
    });
  } catch (error) {
    reply = { success: false, message: error && error.message ? error.message : 'Apply failed.' };
  } finally {
    biosSaving = false;
  }
  const after = document.getElementById('bios-apply');
  if (after) {
    after.disabled = false;
    after.innerHTML = BIOS_SAVE_HTML;
  }
  const ok = isPlainObject(reply) && reply.success === true;
  const message = isPlainObject(reply) ? textOf(reply.message) : '';
  if (!ok) {
    showAlert({ title: 'Couldn\'t save to BIOS', body: biosMessageBody(message || 'An unexpected error occurred.'), tone: 'error' });
    return;
  }
  // The firmware now holds what the rows show: the next save asks only about new changes.
  if (state.bios) {
    let settled = false;
    state.bios.groups.forEach(function (group) {
      group.subgroups.forEach(function (sub) {
        sub.toggles.forEach(function (toggle) {
          if (toggle.mixed && !toggle.touched) return;
          settled = settled || toggle.mixed;
          toggle.initial = toggle.checked;
          toggle.mixed = false; // every place was written alike
          toggle.touched = false;
        });
      });
    });
    if (settled && document.getElementById('bios-card')) drawBios();
  }
  showAlert({ title: 'BIOS settings saved', body: biosMessageBody(message || 'Settings written to BIOS.') });
}

// A host text as one paragraph of plain text whose line breaks show (the tool's answer
// follows its own line).
function biosMessageBody(text) {
  return html`<p class="bios-message">${text}</p>`;
}

Object.assign(testExports, {
  renderBiosTab: renderBiosTab, drawBios: drawBios, setBiosToggleChecked: setBiosToggleChecked,
  showBiosVendorPicker: showBiosVendorPicker, onBiosApply: onBiosApply,
});
