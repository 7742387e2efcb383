/* Tweak profiles: the Profiles tab (list, create, edit, delete, apply, select, save, revert,
   clear), the plan that compares a profile with the live tweak states, the run that applies
   it, the dirty flag and the sidebar's selected-profile indicator. Every name, description
   and colour from the server reaches the page as text. */

const PROFILE_COLORS = [
  { id: 'red', hex: '#ef4444' },
  { id: 'orange', hex: '#f97316' },
  { id: 'amber', hex: '#f59e0b' },
  { id: 'green', hex: '#22c55e' },
  { id: 'teal', hex: '#14b8a6' },
  { id: 'blue', hex: '#3b82f6' },
  { id: 'purple', hex: '#a855f7' },
  { id: 'pink', hex: '#ec4899' },
];
const CATEGORY_ORDER = ['Basic', 'Privacy', 'Appearance', 'Cleanup', 'Power', 'Network', 'Advanced', 'NVIDIA', 'Radeon'];
const EXECUTE_TIMEOUT_MS = 600000;
const PROFILE_EDIT_ICON = buttonIcon('<path d="M4 20h4L19 9l-4-4L4 16z"/><path d="m13.5 6.5 4 4"/>');
const PLAN_ICONS = {
  enable: buttonIcon('<path d="M12 19V5M6 11l6-6 6 6"/>'),
  disable: buttonIcon('<path d="M12 5v14M6 13l6 6 6-6"/>'),
  match: BTN_ICONS.check,
  locked: buttonIcon('<rect x="5" y="10.5" width="14" height="10" rx="2"/><path d="M8 10.5v-3a4 4 0 0 1 8 0v3"/>'),
};

function profileColorHex(colorId) {
  const found = PROFILE_COLORS.find(function (c) { return c.id === colorId; });
  return found ? found.hex : PROFILE_COLORS[5].hex;
}

function profileText(value) {
  return typeof value === 'string' ? value : '';
}

function snapshotOf(profile) {
  return profile && isPlainObject(profile.snapshot) ? profile.snapshot : {};
}

function selectedProfile() {
  if (!state.activeProfileId) return null;
  return state.profiles.find(function (p) { return p && p.id === state.activeProfileId; }) || null;
}

function profilesTabShown() {
  return state.view === 'shell' && state.activeTab === 'profiles' && !!document.getElementById('profiles-host');
}

// Colours go in through the style object: the page's policy refuses inline style markup.
function applyProfileColors(root) {
  root.querySelectorAll('[data-profile-color]').forEach(function (el) {
    el.style.setProperty('--profile-color', el.getAttribute('data-profile-color'));
  });
  root.querySelectorAll('[data-swatch-color]').forEach(function (el) {
    el.style.background = el.getAttribute('data-swatch-color');
  });
}

function redrawProfiles() {
  if (profilesTabShown()) renderProfilesHost();
  renderSidebarActiveProfile();
}

function replyError(reply, error) {
  if (error) return error.message || String(error);
  if (isPlainObject(reply) && typeof reply.error === 'string' && reply.error) return reply.error;
  return '';
}

// Why a delete or select did not happen, or '' when the server confirmed it with "ok": true.
function okReplyFailure(reply) {
  const error = replyError(reply);
  if (error) return error;
  return isPlainObject(reply) && reply.ok === true ? '' : 'The server did not confirm the change.';
}

// Why an upsert did not happen, or '' when the reply holds the stored profile.
function upsertReplyFailure(reply) {
  const error = replyError(reply);
  if (error) return error;
  return isPlainObject(reply) && hasProfileId(reply.profile) ? '' : 'The server did not return the saved profile.';
}

// A profile without an identity (the host writes the nil identifier for one the server sent
// without) cannot be applied, edited or deleted: it is left out like an unreadable one.
const NIL_PROFILE_ID = /^0{8}-0{4}-0{4}-0{4}-0{12}$/;

function hasProfileId(profile) {
  return isPlainObject(profile) && typeof profile.id === 'string' && profile.id !== '' && !NIL_PROFILE_ID.test(profile.id);
}

async function loadProfilesIfNeeded(force) {
  if (state.profilesLoaded && !force) return;
  let reply;
  try {
    reply = await bridge.call('profilesList');
    if (!isPlainObject(reply)) throw new Error('No response.');
    if (typeof reply.error === 'string' && reply.error) throw new Error(reply.error);
  } catch (e) {
    state.profiles = [];
    state.activeProfileId = null;
    state.activeProfileApplied = false;
    // Not loaded: the next visit asks again instead of showing an empty list for good.
    state.profilesLoaded = false;
    throw e;
  }
  state.profiles = Array.isArray(reply.profiles) ? reply.profiles.filter(hasProfileId) : [];
  state.activeProfileId = typeof reply.activeId === 'string' ? reply.activeId : null;
  state.profileDirty = false;
  state.activeProfileApplied = false;
  state.profilesLoaded = true;
}

async function liveToggleStates() {
  const reply = await bridge.call('getAllToggleStates');
  if (!isPlainObject(reply) || !Array.isArray(reply.tweaks)) {
    throw new Error(replyError(reply) || 'No tweak states.');
  }
  return reply.tweaks.filter(isPlainObject);
}

async function captureCurrentSnapshot() {
  const snapshot = {};
  (await liveToggleStates()).forEach(function (t) {
    if (typeof t.id === 'string' && typeof t.state === 'boolean') snapshot[t.id] = t.state === true;
  });
  return snapshot;
}

async function buildApplyPlan(profile) {
  const live = new Map();
  (await liveToggleStates()).forEach(function (t) { if (typeof t.id === 'string') live.set(t.id, t); });
  const items = [];
  const changes = [];
  let skipped = 0;
  Object.keys(snapshotOf(profile)).forEach(function (id) {
    const target = snapshotOf(profile)[id] === true;
    const entry = live.get(id);
    const onOff = target ? 'On' : 'Off';
    if (!entry || typeof entry.state !== 'boolean') {
      skipped++;
      items.push({ id: id, name: id, category: 'Other', status: 'locked', label: onOff,
        tooltip: 'Unavailable on this PC — skipped' });
      return;
    }
    const name = typeof entry.name === 'string' && entry.name ? entry.name : id;
    const category = typeof entry.category === 'string' ? entry.category : '';
    if (entry.state === target) {
      items.push({ id: id, name: name, category: category, status: 'match', label: onOff,
        tooltip: target ? 'Already on' : 'Already off' });
      return;
    }
    const direction = target ? 'enable' : 'disable';
    changes.push({ id: id, name: name, direction: direction });
    items.push({ id: id, name: name, category: category, status: direction,
      label: target ? 'Off → On' : 'On → Off', tooltip: target ? 'Will be enabled' : 'Will be disabled' });
  });
  return { items: items, changes: changes, skipped: skipped };
}

function groupItemsByCategory(items) {
  const groups = new Map();
  items.forEach(function (item) {
    const category = item.category ? item.category : 'Other';
    if (!groups.has(category)) groups.set(category, []);
    groups.get(category).push(item);
  });
  const rank = function (c) { const i = CATEGORY_ORDER.indexOf(c); return i < 0 ? CATEGORY_ORDER.length : i; };
  return Array.from(groups.keys()).sort(function (a, b) {
    return rank(a) - rank(b) || (rank(a) === CATEGORY_ORDER.length ? a.localeCompare(b) : 0);
  }).map(function (c) { return { category: c, items: groups.get(c) }; });
}

function planListHtml(items) {
  return html`<div class="apply-preview-list">${groupItemsByCategory(items).map(function (g) {
    return html`<div class="apply-preview-group"><div class="apply-preview-group-label">${g.category}</div><ul class="apply-preview-group-list">${g.items.map(function (item) {
      return html`<li class="apply-preview-row apply-preview-row--${item.status}"><span class="apply-preview-dir" title="${item.tooltip}">${new SafeHtml(PLAN_ICONS[item.status] || '')}</span><span class="apply-preview-name">${item.name}</span><span class="apply-preview-state">${item.label}</span></li>`;
    })}</ul></div>`;
  })}</div>`;
}

async function renderCapturedTweaksInto(element, snapshot) {
  const ids = Object.keys(snapshot || {});
  if (!ids.length) {
    element.textContent = 'No tweaks captured yet.';
    return;
  }
  let live = new Map();
  try {
    (await liveToggleStates()).forEach(function (t) { if (typeof t.id === 'string') live.set(t.id, t); });
  } catch (e) {
    live = new Map();
  }
  const items = ids.map(function (id) {
    const entry = live.get(id);
    const on = snapshot[id] === true;
    return { id: id, name: entry && typeof entry.name === 'string' && entry.name ? entry.name : id,
      category: entry && typeof entry.category === 'string' ? entry.category : '', status: on ? 'enable' : 'disable',
      label: on ? 'On' : 'Off', tooltip: on ? 'Stored as on' : 'Stored as off' };
  });
  element.innerHTML = planListHtml(items).html;
}

async function refreshActiveProfileApplied() {
  const profile = selectedProfile();
  if (!profile) {
    state.activeProfileApplied = false;
    return;
  }
  try {
    state.activeProfileApplied = (await buildApplyPlan(profile)).changes.length === 0;
  } catch (e) {
    state.activeProfileApplied = false;
  }
}

function tweakCountText(n) {
  return n + (n === 1 ? ' tweak' : ' tweaks');
}

// ---------------------------------------------------------------------------------------------
// The tab
// ---------------------------------------------------------------------------------------------

async function renderProfilesTab() {
  const main = document.getElementById('app-main');
  if (!main) return;
  main.innerHTML =
    '<header class="page-header"><h1 class="page-title">Profiles</h1>' +
      '<p class="page-subtitle">Save your current tweak setup as a reusable profile. Switch between setups with one click.</p></header>' +
    '<div id="profiles-host" class="profiles-host">Loading profiles…</div>';
  const host = document.getElementById('profiles-host');
  if (state.session && state.session.isAnonymous === true) {
    host.innerHTML = html`<section class="card profiles-anon-card"><h2 class="card-title">Log in to use Profiles</h2>` +
      html`<p>Profiles are saved to your ${PRODUCT_NAME} account so they sync between PCs and survive reinstalls. Log in or create an account to get started.</p>` +
      '<div class="profiles-anon-actions"><button type="button" class="btn btn-primary" id="profiles-log-in">Log in</button>' +
      '<button type="button" class="btn" id="profiles-create-account">Create account</button></div></section>';
    document.getElementById('profiles-log-in').addEventListener('click', function () { leaveSessionForLogin('exitAnonymous'); });
    document.getElementById('profiles-create-account').addEventListener('click', function () {
      openExternal(WEB_ORIGIN + '/account/register');
    });
    return;
  }
  try {
    await loadProfilesIfNeeded();
  } catch (e) {
    if (!profilesTabShown() || document.getElementById('profiles-host') !== host) return;
    host.textContent = 'Failed to load profiles: ' + (e && e.message ? e.message : 'Unknown error');
    return;
  }
  if (!profilesTabShown() || document.getElementById('profiles-host') !== host) return;
  await refreshActiveProfileApplied();
  if (!profilesTabShown() || document.getElementById('profiles-host') !== host) return;
  renderProfilesHost();
}

function renderProfileCard(profile) {
  const active = profile.id === state.activeProfileId;
  const applied = active && !state.profileDirty && state.activeProfileApplied;
  const count = Object.keys(snapshotOf(profile)).length;
  const description = profileText(profile.description);
  return html`<article class="card profile-card${active ? ' is-active' : ''}" data-profile-color="${profileColorHex(profile.color)}" data-id="${profile.id}">` +
    html`<span class="profile-card-stripe"></span><div class="profile-card-body"><div class="profile-card-head">` +
    html`<h2 class="profile-card-title">${profileText(profile.name)}</h2>` +
    (active ? html`<span class="profile-card-active">${state.profileDirty ? 'Active • Unsaved' : 'Active'}</span>` : '') +
    '</div>' +
    (description ? html`<p class="profile-card-desc">${description}</p>` : '') +
    html`<div class="profile-card-meta">${tweakCountText(count)} captured</div>` +
    html`<div class="profile-card-actions"><button type="button" class="btn btn-primary btn-sm" data-role="profile-apply" data-id="${profile.id}"${applied ? new SafeHtml(' disabled') : ''}>${applied ? 'Applied' : 'Apply'}</button>` +
    html`<button type="button" class="btn btn-icon btn-sm" data-role="profile-edit" data-id="${profile.id}" title="Edit" aria-label="Edit">${new SafeHtml(PROFILE_EDIT_ICON)}</button>` +
    html`<button type="button" class="btn btn-icon btn-sm" data-role="profile-delete" data-id="${profile.id}" title="Delete" aria-label="Delete">${new SafeHtml(BTN_ICONS.trash)}</button></div>` +
    '</div></article>';
}

function renderProfilesHost() {
  const host = document.getElementById('profiles-host');
  if (!host) return;
  const selected = selectedProfile();
  let out = '<div class="profiles-toolbar">';
  if (selected) {
    out += '<button type="button" class="btn" id="profile-clear-active" title="Clear selected profile — keeps every tweak applied">Clear selected profile</button>';
  }
  out += '<button type="button" class="btn btn-primary" id="profile-create">' + BTN_ICONS.plus + '<span>New profile</span></button></div>';
  if (selected && state.profileDirty) {
    out += html`<div class="card profiles-dirty-banner" data-profile-color="${profileColorHex(selected.color)}">` +
      html`<div><strong>${profileText(selected.name)} has unsaved changes</strong>` +
      '<p>Save the current toggle state to this profile, or revert to its saved state.</p></div>' +
      '<div class="profiles-dirty-actions"><button type="button" class="btn" data-role="profile-revert">Revert</button>' +
      '<button type="button" class="btn btn-primary" data-role="profile-save">Save changes</button></div></div>';
  }
  if (!state.profiles.length) {
    out += '<div class="profiles-empty"><h2 class="profiles-empty-title">No profiles yet</h2>' +
      '<p>Profiles let you save your current toggle setup and swap between configurations later.</p></div>';
  } else {
    out += '<div class="profiles-grid">' + state.profiles.map(function (p) { return String(renderProfileCard(p)); }).join('') + '</div>';
  }
  host.innerHTML = out;
  applyProfileColors(host);
  const on = function (selector, handler) {
    host.querySelectorAll(selector).forEach(function (el) { el.addEventListener('click', handler); });
  };
  const byId = function (el) { return state.profiles.find(function (p) { return p.id === el.getAttribute('data-id'); }); };
  on('#profile-create', function () { openProfileEditor(null); });
  on('#profile-clear-active', function () { deactivateProfile(); });
  on('[data-role="profile-revert"]', function () { revertActiveProfileChanges(); });
  on('[data-role="profile-save"]', function () { saveActiveProfileChanges(); });
  on('[data-role="profile-apply"]', function (e) { const p = byId(e.currentTarget); if (p) applyProfile(p); });
  on('[data-role="profile-edit"]', function (e) { const p = byId(e.currentTarget); if (p) openProfileEditor(p); });
  on('[data-role="profile-delete"]', function (e) { const p = byId(e.currentTarget); if (p) deleteProfile(p); });
}

function openProfileEditor(profile) {
  const editing = !!profile;
  let color = editing ? profile.color : 'blue';
  const overlay = document.createElement('div');
  overlay.className = 'modal-overlay';
  const dialog = document.createElement('div');
  dialog.className = 'modal modal--wide profile-editor';
  dialog.setAttribute('role', 'dialog');
  dialog.setAttribute('aria-modal', 'true');
  dialog.innerHTML =
    html`<h2 class="modal-title">${editing ? 'Edit profile' : 'Create profile'}</h2><div class="modal-body">` +
    html`<label class="field-label" for="profile-name">Name</label><input id="profile-name" class="input" maxlength="64" placeholder="e.g. Gaming" value="${editing ? profileText(profile.name) : ''}">` +
    html`<label class="field-label" for="profile-desc">Description <span class="muted">(optional)</span></label><textarea id="profile-desc" class="input" maxlength="280" placeholder="What this profile is for">${editing ? profileText(profile.description) : ''}</textarea>` +
    html`<div class="field-label" id="profile-color-label">Color</div><div id="profile-color-picker" class="profile-color-picker" role="group" aria-labelledby="profile-color-label">${PROFILE_COLORS.map(function (c) {
      return html`<button type="button" class="profile-swatch${c.id === color ? ' is-selected' : ''}" data-color="${c.id}" title="${c.id}" aria-label="${c.id}" aria-pressed="${c.id === color ? 'true' : 'false'}" data-swatch-color="${c.hex}"></button>`;
    })}</div>` +
    (editing
      ? '<div class="field-label">Captured tweaks</div><div id="profile-edit-tweaks">Loading…</div>'
      : '<p class="muted">This profile will capture your current toggle states. You can re-apply it later to restore this setup.</p>') +
    html`</div><div class="modal-actions"><button type="button" class="btn" data-role="profile-cancel" data-escape>Cancel</button><button type="button" class="btn btn-primary" data-role="profile-confirm">${editing ? 'Save' : 'Create'}</button></div>`;
  overlay.appendChild(dialog);
  document.body.appendChild(overlay);
  applyProfileColors(dialog);
  const close = function () { overlay.remove(); };
  overlay.addEventListener('click', function (event) { if (event.target === overlay) close(); });
  dialog.querySelector('[data-role="profile-cancel"]').addEventListener('click', close);
  dialog.querySelectorAll('.profile-swatch').forEach(function (swatch) {
    swatch.addEventListener('click', function () {
      color = swatch.getAttribute('data-color');
      dialog.querySelectorAll('.profile-swatch').forEach(function (s) {
        s.classList.toggle('is-selected', s === swatch);
        s.setAttribute('aria-pressed', s === swatch ? 'true' : 'false');
      });
    });
  });
  if (editing) renderCapturedTweaksInto(dialog.querySelector('#profile-edit-tweaks'), snapshotOf(profile));
  const nameField = dialog.querySelector('#profile-name');
  nameField.focus();
  const confirm = dialog.querySelector('[data-role="profile-confirm"]');
  nameField.addEventListener('keydown', function (event) {
    if (event.key === 'Enter' && !event.isComposing) {
      event.preventDefault();
      if (!confirm.disabled) confirm.click();
    }
  });
  confirm.addEventListener('click', async function () {
    const name = nameField.value.trim();
    if (!name) {
      nameField.focus();
      return;
    }
    let snapshot;
    if (editing) {
      snapshot = snapshotOf(profile);
    } else {
      try {
        snapshot = await captureCurrentSnapshot();
      } catch (e) {
        showToast('Could not read current tweak states: ' + (e && e.message ? e.message : 'Unknown error'), 'error');
        return;
      }
    }
    confirm.disabled = true;
    let reply;
    let failure = null;
    try {
      reply = await bridge.call('profilesUpsert', { id: editing ? profile.id : null, name: name,
        description: dialog.querySelector('#profile-desc').value.trim(), color: color, snapshot: snapshot });
      failure = upsertReplyFailure(reply) || null;
    } catch (e) {
      failure = e && e.message ? e.message : 'Unknown error';
    }
    if (failure !== null) {
      confirm.disabled = false;
      showToast('Save failed: ' + (failure || 'Unknown error'), 'error');
      return;
    }
    storeProfile(reply);
    close();
    redrawProfiles();
    showToast(editing ? 'Profile updated.' : 'Profile created.', 'success');
  });
}

// Puts the profile of an upsert reply into the list (replacing the one with its id).
function storeProfile(reply) {
  if (!isPlainObject(reply) || !isPlainObject(reply.profile)) return;
  const at = state.profiles.findIndex(function (p) { return p.id === reply.profile.id; });
  if (at >= 0) state.profiles[at] = reply.profile;
  else state.profiles.push(reply.profile);
}

async function deleteProfile(profile) {
  const ok = await showConfirm({
    title: 'Delete profile?',
    body: html`Deleting <strong>${profileText(profile.name)}</strong> cannot be undone. Your current system settings are not affected.`,
    confirmLabel: 'Delete',
    cancelLabel: 'Cancel',
    danger: true,
  });
  if (!ok) return;
  let failure = null;
  try {
    failure = okReplyFailure(await bridge.call('profilesDelete', { id: profile.id })) || null;
  } catch (e) {
    failure = e && e.message ? e.message : 'Unknown error';
  }
  if (failure !== null) {
    showToast('Delete failed: ' + failure, 'error');
    return;
  }
  state.profiles = state.profiles.filter(function (p) { return p.id !== profile.id; });
  if (state.activeProfileId === profile.id) {
    state.activeProfileId = null;
    state.profileDirty = false;
    state.activeProfileApplied = false;
  }
  redrawProfiles();
  showToast('Profile deleted.', 'success');
}

async function applyProfile(profile) {
  let plan;
  try {
    plan = await buildApplyPlan(profile);
  } catch (e) {
    showToast('Could not plan apply: ' + (e && e.message ? e.message : 'Unknown error'), 'error');
    return;
  }
  const name = profileText(profile.name);
  const n = plan.changes.length;
  const summary = n === 0
    ? html`<p>All tweaks in <strong>${name}</strong> already match your system. Applying will mark it as the selected profile but won't change anything.</p>`
    : html`<p>Applying <strong>${name}</strong> will change ${tweakCountText(n)}. Here's the full profile:</p>`;
  const hint = plan.skipped
    ? html`<p class="muted apply-preview-skipped">${tweakCountText(plan.skipped)} will be skipped because they are unavailable on this PC.</p>`
    : '';
  const ok = await showConfirm({ title: 'Apply profile', wide: true, body: html`${summary}${planListHtml(plan.items)}${hint}`,
    confirmLabel: n === 0 ? 'Mark as selected' : 'Apply', cancelLabel: 'Cancel' });
  if (!ok) return;
  if (n === 0) {
    if (await markProfileActive(profile.id)) showToast(name + ' selected.', 'success');
    return;
  }
  await runProfileApply(profile, plan);
}

async function runProfileApply(profile, plan) {
  const name = profileText(profile.name);
  const n = plan.changes.length;
  let cancelled = false;
  const overlay = document.createElement('div');
  overlay.className = 'modal-overlay';
  overlay.innerHTML = html`<div class="modal apply-progress" role="dialog" aria-modal="true"><h2 class="modal-title">Applying ${name}</h2>` +
    html`<div class="modal-body"><div class="apply-progress-bar"><div class="apply-progress-fill" id="apply-fill"></div></div>` +
    html`<div class="apply-progress-row"><span id="apply-count">0 / ${n}</span><span id="apply-current"></span></div></div>` +
    '<div class="modal-actions"><button type="button" class="btn" data-role="apply-cancel" data-escape>Cancel</button></div></div>';
  document.body.appendChild(overlay);
  overlay.querySelector('[data-role="apply-cancel"]').addEventListener('click', function () { cancelled = true; });
  state.suppressDirty = true;
  let applied = 0;
  let failed = 0;
  try {
    await bridge.call('prefetchTweakActions', { ids: plan.changes.map(function (c) { return c.id; }) }, PREFETCH_TIMEOUT_MS).catch(noop);
    let done = 0;
    for (const change of plan.changes) {
      if (cancelled) break;
      overlay.querySelector('#apply-current').textContent = change.name;
      let reply = null;
      try {
        reply = await bridge.call('executeTweak', { id: change.id, direction: change.direction }, EXECUTE_TIMEOUT_MS);
      } catch (e) {
        reply = null;
      }
      if (isPlainObject(reply) && reply.success === true) applied++;
      else failed++;
      done++;
      overlay.querySelector('#apply-count').textContent = done + ' / ' + n;
      overlay.querySelector('#apply-fill').style.width = Math.round((done / n) * 100) + '%';
    }
  } finally {
    state.suppressDirty = false;
    overlay.remove();
  }
  if (!(await markProfileActive(profile.id))) return;
  if (cancelled) showToast('Apply cancelled (' + applied + ' applied before cancel).', 'warning');
  else if (failed) showToast(applied + ' applied, ' + failed + ' failed.', 'warning');
  else showToast(name + ' applied.', 'success');
}

// Selects the profile on the server; true when it confirmed. A refusal is shown and the
// previous selection stays.
async function markProfileActive(id) {
  let failure;
  try {
    failure = okReplyFailure(await bridge.call('profilesActivate', { id: id }));
  } catch (e) {
    failure = e && e.message ? e.message : 'Unknown error';
  }
  if (!failure) {
    state.activeProfileId = id;
    state.profileDirty = false;
  }
  await refreshActiveProfileApplied();
  redrawProfiles();
  if (failure) showToast('Could not select the profile: ' + failure, 'error');
  return !failure;
}

async function deactivateProfile() {
  const profile = selectedProfile();
  const name = profile ? profileText(profile.name) : '';
  if (profile && state.profileDirty) {
    const ok = await showConfirm({
      title: 'Deactivate profile?',
      body: html`<strong>${name}</strong> has unsaved changes. Deactivating keeps every tweak applied exactly as it is now, but those changes won't be saved back to the profile.`,
      confirmLabel: 'Deactivate',
      cancelLabel: 'Cancel',
    });
    if (!ok) return;
  }
  let failure;
  try {
    failure = okReplyFailure(await bridge.call('profilesActivate', { id: null }));
  } catch (e) {
    failure = e && e.message ? e.message : 'Unknown error';
  }
  if (failure) {
    showToast('Could not clear the selected profile: ' + failure, 'error');
    return;
  }
  state.activeProfileId = null;
  state.profileDirty = false;
  state.activeProfileApplied = false;
  redrawProfiles();
  showToast(name + ' deactivated — tweaks stay applied.', 'success');
}

async function saveActiveProfileChanges() {
  const profile = selectedProfile();
  if (!profile) return;
  let snapshot;
  try {
    snapshot = await captureCurrentSnapshot();
  } catch (e) {
    showToast('Capture failed: ' + (e && e.message ? e.message : 'Unknown error'), 'error');
    return;
  }
  let reply;
  let failure = null;
  try {
    reply = await bridge.call('profilesUpsert', { id: profile.id, name: profileText(profile.name),
      description: profileText(profile.description), color: profileText(profile.color), snapshot: snapshot });
    failure = upsertReplyFailure(reply) || null;
  } catch (e) {
    failure = e && e.message ? e.message : 'Unknown error';
  }
  if (failure !== null) {
    showToast('Save failed: ' + failure, 'error');
    return;
  }
  storeProfile(reply);
  state.profileDirty = false;
  state.activeProfileApplied = true;
  redrawProfiles();
  showToast('Profile updated.', 'success');
}

async function revertActiveProfileChanges() {
  const profile = selectedProfile();
  if (!profile) return;
  let plan;
  try {
    plan = await buildApplyPlan(profile);
  } catch (e) {
    return;
  }
  if (!plan.changes.length) {
    state.profileDirty = false;
    state.activeProfileApplied = true;
    redrawProfiles();
    showToast('Already matches saved state.', 'info');
    return;
  }
  await runProfileApply(profile, plan);
}

function renderSidebarActiveProfile() {
  const el = document.getElementById('sidebar-active-profile');
  if (!el) return;
  const profile = selectedProfile();
  if (!profile) {
    el.textContent = '';
    el.hidden = true;
    return;
  }
  const name = profileText(profile.name);
  el.hidden = false;
  el.innerHTML = html`<div class="sidebar-profile" data-profile-color="${profileColorHex(profile.color)}" title="Selected profile: ${name}">` +
    html`<span class="sidebar-profile-label">Selected profile</span><span class="sidebar-profile-name">${name}</span>` +
    (state.profileDirty ? '<span class="sidebar-profile-dirty" title="Unsaved changes">•</span>' : '') + '</div>';
  applyProfileColors(el);
}

function onUserTweakChanged() {
  if (state.suppressDirty || !selectedProfile() || state.profileDirty) return;
  state.profileDirty = true;
  renderSidebarActiveProfile();
  if (profilesTabShown()) renderProfilesHost();
}

Object.assign(testExports, {
  profileColorHex: profileColorHex, buildApplyPlan: buildApplyPlan, groupItemsByCategory: groupItemsByCategory,
  onUserTweakChanged: onUserTweakChanged, loadProfilesIfNeeded: loadProfilesIfNeeded,
});
