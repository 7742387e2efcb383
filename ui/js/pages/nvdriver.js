/* The NVIDIA tab's "Clean Driver Install" card: the driver status of the card, a model pick
   when it could not be identified, the Game Ready / Studio switch, the components to keep,
   and a clean install (downloaded or from a package file) followed live until it ends. */

const NV_DRIVER_STATUS_TIMEOUT_MS = 60000;
const NV_DRIVER_INSTALL_TIMEOUT_MS = 3600000;

const NV_DRIVER_REMOVABLE = [
  { label: 'Telemetry', keptBy: 'nvApp' },
  { label: 'NVIDIA App', keptBy: 'nvApp' },
  { label: 'ShadowPlay', keptBy: 'nvApp' },
  { label: 'FrameView', keptBy: null },
  { label: 'PhysX', keptBy: 'physX' },
  { label: 'HDMI/DP audio', keptBy: 'hdAudio' },
];

const NV_ICON_CHIP = buttonIcon('<rect x="6" y="6" width="12" height="12" rx="2"/><path d="M9 2.5v3.5M15 2.5v3.5M9 18v3.5M15 18v3.5M2.5 9h3.5M2.5 15h3.5M18 9h3.5M18 15h3.5"/>');
const NV_ICON_DEBLOAT = buttonIcon('<path d="M4 6.5h16"/><path d="M9 6.5v-2a1 1 0 0 1 1-1h4a1 1 0 0 1 1 1v2"/><path d="M6.5 6.5l1 13.5h9l1-13.5"/>');
const NV_ICON_INSTALL = buttonIcon('<rect x="3" y="4" width="18" height="12.5" rx="2"/><path d="M8.5 20.5h7M12 16.5v4"/>');
const NV_ICON_ARROW = buttonIcon('<path d="M5 12h14M13 6l6 6-6 6"/>');

const NV_DRIVER_STEPS = [
  { phase: 'downloading', label: 'Download', icon: BTN_ICONS.download },
  { phase: 'extracting', label: 'Debloat', icon: NV_ICON_DEBLOAT },
  { phase: 'installing', label: 'Install', icon: NV_ICON_INSTALL },
];

const NV_DRIVER_OPTIONS = [
  { id: 'nvdriver-hdaudio', checked: true, label: 'Keep HDMI/DisplayPort audio',
    hint: 'Sound through your monitor or TV. Keeping it may make Windows switch its default output \u2014 re-select your headset afterwards. Leave it off if you never use monitor/TV audio.' },
  { id: 'nvdriver-physx', checked: false, label: 'Keep PhysX', hint: 'only needed by some older games' },
  { id: 'nvdriver-nvapp', checked: false, label: 'Keep the NVIDIA App',
    hint: 'NVIDIA\u2019s control panel and overlay \u2014 and what ShadowPlay runs on. It brings NVIDIA\u2019s telemetry back too, so leave it off for a clean, telemetry-free driver. If you don\u2019t record with ShadowPlay you don\u2019t need it: install the NVIDIA Control Panel from the Microsoft Store instead to change driver settings (resolution, colour, G-SYNC) without the telemetry.' },
  { id: 'nvdriver-shadowplay', checked: false, label: 'Keep ShadowPlay',
    hint: 'NVENC recording and Instant Replay. It runs through the NVIDIA App\u2019s overlay, so keeping it also keeps the App (and its telemetry) \u2014 ticking either keeps both.' },
];

function nvDriverHost() { return document.getElementById('nvdriver-card'); }
function nvDriverTabActive() { return state.activeTab === 'nvidia'; }
function nvText(value) { return value === undefined || value === null ? '' : String(value); }

function nvDriverHeadHtml(pillHtml) {
  return '<div class="nvdriver-head"><span class="nvdriver-head-icon">' + NV_ICON_CHIP + '</span>' +
    '<span class="nvdriver-title">Clean Driver Install</span>' + (pillHtml || '') + '</div>';
}

function setNvDriverCard(host, modifiers, inner) {
  host.innerHTML = '<div class="' + ['card', 'nvdriver'].concat(modifiers || []).join(' ') + '">' + inner + '</div>';
  return host.firstChild;
}

async function renderNvDriverCard() {
  const host = nvDriverHost();
  if (!host) return;
  if (state.nvDriver.installing) { drawNvDriverInstalling(); return; }
  setNvDriverCard(host, [], nvDriverHeadHtml() +
    '<div class="nvdriver-checking"><span class="spinner" aria-hidden="true"></span>Contacting NVIDIA for the latest driver\u2026</div>');
  let status;
  try {
    status = await bridge.call('nvidiaDriverStatus', undefined, NV_DRIVER_STATUS_TIMEOUT_MS);
  } catch (error) {
    if (nvDriverTabActive()) drawNvDriverError(error && error.message ? error.message : 'Couldn\u2019t check for driver updates.');
    return;
  }
  if (!nvDriverTabActive()) return;
  if (state.nvDriver.installing) { drawNvDriverInstalling(); return; }
  showNvDriverStatus(status);
}

// One status answer on the card: hidden, the picker, the error or the ready view.
function showNvDriverStatus(status, pickerError) {
  const host = nvDriverHost();
  if (!host) return;
  const s = isPlainObject(status) ? status : {};
  if (s.available !== true || (s.found !== true && !s.error && s.needsManualSelection !== true)) {
    host.textContent = '';
    return;
  }
  if (s.needsManualSelection === true) drawNvDriverPicker(pickerError);
  else if (s.found !== true) drawNvDriverError(s.error);
  else drawNvDriverReady(s);
}

async function drawNvDriverPicker(errorText) {
  const host = nvDriverHost();
  if (!host) return;
  const card = setNvDriverCard(host, [], nvDriverHeadHtml() +
    '<p class="nvdriver-pick-text">We couldn\u2019t detect your graphics card automatically. Pick your model to continue.</p>' +
    '<div class="nvdriver-pick"><select class="nvdriver-pick-select" disabled><option>Loading GPU list\u2026</option></select>' +
    '<button type="button" class="btn btn-primary nvdriver-pick-go" disabled>Continue</button></div>' +
    html`<div class="nvdriver-pick-msg">${errorText || ''}</div>`.html);
  let reply;
  try {
    reply = await bridge.call('nvidiaDriverGpuList', undefined, NV_DRIVER_STATUS_TIMEOUT_MS);
  } catch (error) {
    if (card.isConnected) drawNvDriverError(error && error.message ? error.message : 'Couldn\u2019t load the GPU list.');
    return;
  }
  if (!card.isConnected) return;
  const gpus = isPlainObject(reply) && Array.isArray(reply.gpus) ? reply.gpus.filter(function (g) { return typeof g === 'string'; }) : [];
  if (gpus.length === 0) {
    drawNvDriverError(isPlainObject(reply) && reply.error ? reply.error : 'Couldn\u2019t load the GPU list.');
    return;
  }
  const select = card.querySelector('.nvdriver-pick-select');
  const go = card.querySelector('.nvdriver-pick-go');
  const message = card.querySelector('.nvdriver-pick-msg');
  select.textContent = '';
  const first = document.createElement('option');
  first.textContent = 'Select your GPU\u2026';
  first.value = '';
  first.disabled = true;
  first.selected = true;
  select.appendChild(first);
  gpus.forEach(function (name) {
    const option = document.createElement('option');
    option.value = name;
    option.textContent = name;
    select.appendChild(option);
  });
  select.disabled = false;
  select.addEventListener('change', function () { go.disabled = !select.value; });
  go.addEventListener('click', async function () {
    const name = select.value;
    if (!name) return;
    select.disabled = true;
    go.disabled = true;
    message.textContent = 'Contacting NVIDIA for the latest driver\u2026';
    let status;
    try {
      status = await bridge.call('nvidiaDriverStatus', { gpuName: name }, NV_DRIVER_STATUS_TIMEOUT_MS);
    } catch (error) {
      if (card.isConnected) drawNvDriverError(error && error.message ? error.message : 'Couldn\u2019t check for driver updates.');
      return;
    }
    if (!card.isConnected) return;
    if (isPlainObject(status) && status.needsManualSelection === true) {
      drawNvDriverPicker('That model still couldn\u2019t be matched \u2014 try another.');
    } else if (!isPlainObject(status) || status.found !== true) {
      drawNvDriverError(isPlainObject(status) ? status.error : null);
    } else {
      drawNvDriverReady(status);
    }
  });
}

function drawNvDriverError(message) {
  const host = nvDriverHost();
  if (!host) return;
  const card = setNvDriverCard(host, [], nvDriverHeadHtml() +
    html`<p class="nvdriver-error">${message ? String(message) : 'Couldn\u2019t check for driver updates.'}</p>`.html +
    '<button type="button" class="btn nvdriver-retry">Retry</button>');
  card.querySelector('.nvdriver-retry').addEventListener('click', function () { renderNvDriverCard(); });
}

function nvDriverKeeps(card) {
  const box = function (id, fallback) {
    const el = card ? card.querySelector('#' + id) : null;
    return el ? el.checked === true : fallback;
  };
  const nvApp = box('nvdriver-nvapp', false) || box('nvdriver-shadowplay', false);
  return { hdAudio: box('nvdriver-hdaudio', true), physX: box('nvdriver-physx', false), nvApp: nvApp, shadowPlay: nvApp };
}

function nvDriverChipsHtml(keeps) {
  return NV_DRIVER_REMOVABLE.filter(function (c) { return !(c.keptBy && keeps[c.keptBy]); })
    .map(function (c) { return html`<span class="nvdriver-chip">\u2212${c.label}</span>`.html; }).join('');
}

function drawNvDriverReady(status) {
  const host = nvDriverHost();
  if (!host) return;
  const update = status.updateAvailable === true;
  const studio = status.studio === true;
  const pill = update
    ? '<span class="nvdriver-pill nvdriver-pill--update"><span class="nvdriver-pill-dot"></span>Update available</span>'
    : '<span class="nvdriver-pill">' + CHECK_SVG + 'Up to date</span>';
  const branch = function (isStudio, label, tip) {
    return html`<button type="button" class="nvdriver-branch-opt${isStudio === studio ? ' is-active' : ''}" data-studio="${isStudio ? 1 : 0}" title="${tip}">${label}</button>`.html;
  };
  const options = NV_DRIVER_OPTIONS.map(function (o) {
    return html`<label class="nvdriver-option"><input type="checkbox" id="${o.id}"${o.checked ? new SafeHtml(' checked') : ''}><span class="nvdriver-option-text"><span class="nvdriver-option-label">${o.label}</span><span class="nvdriver-option-hint">${o.hint}</span></span></label>`.html;
  }).join('');
  const card = setNvDriverCard(host, update ? ['nvdriver--update'] : [], nvDriverHeadHtml(pill) +
    html`<div class="nvdriver-gpu"><span class="nvdriver-gpu-name">${nvText(status.gpuName)}</span>`.html +
    (status.isNotebook === true
      ? '<span class="nvdriver-tag" title="Laptop detected \u2014 power management and Optimus components are kept automatically">Laptop</span>'
      : '') + '</div>' +
    '<div class="nvdriver-branch" role="group" aria-label="Driver branch">' +
    branch(false, 'Game Ready', 'Tuned for the latest games \u2014 the right choice for most people') +
    branch(true, 'Studio', 'Validated for creative apps (Adobe, Blender, DaVinci\u2026). Same package, fewer updates.') + '</div>' +
    html`<div class="nvdriver-versions"><div class="nvdriver-version"><span class="nvdriver-version-label">Installed</span><span class="nvdriver-version-value">${status.installedVersion ? String(status.installedVersion) : '\u2014'}</span></div>`.html +
    '<span class="nvdriver-arrow">' + NV_ICON_ARROW + '</span>' +
    html`<div class="nvdriver-version"><span class="nvdriver-version-label">Latest ${studio ? 'Studio' : 'Game Ready'}</span><span class="nvdriver-version-value">${status.latestVersion ? String(status.latestVersion) : '?'}</span>`.html +
    (status.downloadSize ? html`<span class="nvdriver-size">${String(status.downloadSize)}</span>`.html : '') + '</div></div>' +
    '<div class="nvdriver-removed"><span class="nvdriver-removed-label">Removed from the install</span>' +
    '<div class="nvdriver-chips">' + nvDriverChipsHtml({ hdAudio: true, physX: false, nvApp: false }) + '</div></div>' +
    '<div class="nvdriver-options">' + options + '</div>' +
    '<div class="nvdriver-actions"><button type="button" class="btn btn-primary nvdriver-install">' + BTN_ICONS.download +
    (update ? 'Install' : 'Reinstall') + ' clean driver</button>' +
    '<button type="button" class="btn-link nvdriver-import">or import a driver .exe you already have</button></div>');

  const chips = card.querySelector('.nvdriver-chips');
  const nvApp = card.querySelector('#nvdriver-nvapp');
  const shadowPlay = card.querySelector('#nvdriver-shadowplay');
  card.querySelectorAll('.nvdriver-options input[type="checkbox"]').forEach(function (box) {
    box.addEventListener('change', function () {
      // The App and ShadowPlay come and go together: one runs on the other.
      if (box === nvApp) shadowPlay.checked = nvApp.checked;
      if (box === shadowPlay) nvApp.checked = shadowPlay.checked;
      chips.innerHTML = nvDriverChipsHtml(nvDriverKeeps(card));
    });
  });
  card.querySelector('.nvdriver-install').addEventListener('click', function () { startNvDriverInstall(status, false); });
  card.querySelector('.nvdriver-import').addEventListener('click', function () { startNvDriverInstall(status, true); });
  card.querySelectorAll('.nvdriver-branch-opt').forEach(function (button) {
    button.addEventListener('click', function () {
      if (button.classList.contains('is-active')) return;
      switchNvDriverBranch(status, button.getAttribute('data-studio') === '1');
    });
  });
}

async function switchNvDriverBranch(status, wantStudio) {
  const host = nvDriverHost();
  const group = host ? host.querySelector('.nvdriver-branch') : null;
  if (group) {
    group.classList.add('is-busy');
    group.querySelectorAll('button').forEach(function (b) { b.disabled = true; });
  }
  let next;
  try {
    next = await bridge.call('nvidiaDriverStatus', { studio: wantStudio, gpuName: status.gpuName }, NV_DRIVER_STATUS_TIMEOUT_MS);
  } catch (error) {
    showToast(error && error.message ? error.message : 'Couldn\u2019t switch driver branch.', 'error');
    drawNvDriverReady(status);
    return;
  }
  if (!nvDriverTabActive()) return;
  if (state.nvDriver.installing) { drawNvDriverInstalling(); return; }
  if (!isPlainObject(next) || next.found !== true) {
    const fallback = wantStudio ? 'NVIDIA has no Studio driver for this GPU.' : 'Couldn\u2019t load that driver branch.';
    showToast(isPlainObject(next) && next.error ? String(next.error) : fallback, 'warning');
    drawNvDriverReady(status);
    return;
  }
  drawNvDriverReady(next);
}

async function startNvDriverInstall(status, useLocalFile) {
  const host = nvDriverHost();
  const keeps = nvDriverKeeps(host);
  const size = status.downloadSize ? ' (' + String(status.downloadSize) + ')' : '';
  const intro = useLocalFile
    ? 'Pick an official NVIDIA driver package (.exe) you\u2019ve already downloaded. Its NVIDIA signature is verified, then it gets debloated and installs silently.'
    : 'The driver downloads straight from NVIDIA' + size + ', gets debloated, and installs silently.';
  const confirmed = await showConfirm({
    title: useLocalFile ? 'Import a driver package?' : 'Install driver ' + nvText(status.latestVersion) + '?',
    body: html`<p>${intro}</p><ul><li>Your screen will flicker or go black for a moment \u2014 that\u2019s normal.</li><li>Don\u2019t shut down or restart your PC while it runs.</li><li>Driver installation reverts the NVIDIA toggles below \u2014 re-apply them after.</li></ul>`,
    confirmLabel: useLocalFile ? 'Choose file' : 'Install',
  });
  if (confirmed !== true) return;
  state.nvDriver.installing = true;
  state.nvDriver.lastProgress = null;
  drawNvDriverInstalling();
  let reply;
  try {
    reply = await bridge.call('nvidiaDriverInstall', {
      keepHdAudio: keeps.hdAudio, keepPhysX: keeps.physX, keepNvApp: keeps.nvApp, keepShadowPlay: keeps.shadowPlay,
      useLocalFile: useLocalFile === true,
    }, NV_DRIVER_INSTALL_TIMEOUT_MS);
  } catch (error) {
    reply = { success: false, message: error && error.message ? error.message : 'Driver installation failed.' };
  }
  state.nvDriver.installing = false;
  state.nvDriver.lastProgress = null;
  const r = isPlainObject(reply) ? reply : {};
  if (r.cancelled === true) {
    if (nvDriverTabActive()) renderNvDriverCard();
    return;
  }
  if (!nvDriverTabActive()) {
    if (r.success === true) {
      showToast((r.message ? String(r.message) : 'Driver installed.') + (r.rebootRequired === true ? ' Restart your PC to finish.' : ''), 'success');
    } else {
      showToast(r.message ? String(r.message) : 'Driver installation failed.', 'error');
    }
    return;
  }
  if (r.success === true) {
    drawNvDriverDone(r.message ? String(r.message) : 'Driver installed clean', r.rebootRequired === true);
    loadTweakList('NVIDIA');
    return;
  }
  showToast(r.message ? String(r.message) : 'Driver installation failed.', 'error');
  drawNvDriverRetry(status, keeps, useLocalFile);
}

// After a failed install: the card as it was before it, with the same GPU, branch and
// components, and a Retry of the same install.
function drawNvDriverRetry(status, keeps, useLocalFile) {
  drawNvDriverReady(status);
  const card = nvDriverHost();
  if (!card) return;
  const set = function (id, on) { const box = card.querySelector('#' + id); if (box) box.checked = on; };
  set('nvdriver-hdaudio', keeps.hdAudio);
  set('nvdriver-physx', keeps.physX);
  set('nvdriver-nvapp', keeps.nvApp);
  set('nvdriver-shadowplay', keeps.shadowPlay);
  card.querySelector('.nvdriver-chips').innerHTML = nvDriverChipsHtml(keeps);
  const retry = document.createElement('button');
  retry.type = 'button';
  retry.className = 'btn btn-primary nvdriver-retry-install';
  retry.textContent = 'Retry';
  retry.addEventListener('click', function () { startNvDriverInstall(status, useLocalFile); });
  const actions = card.querySelector('.nvdriver-actions');
  actions.insertBefore(retry, actions.firstChild);
  card.querySelector('.nvdriver-install').classList.remove('btn-primary');
  retry.focus();
}

function nvDriverStepIndex(p) {
  const phase = p && typeof p.phase === 'string' ? p.phase : null;
  const index = NV_DRIVER_STEPS.findIndex(function (s) { return s.phase === phase; });
  return index < 0 ? 0 : index;
}

function nvDriverPercent(p) {
  return p && typeof p.percent === 'number' && isFinite(p.percent) ? Math.trunc(p.percent) : -1;
}

function nvDriverPhaseLabel(p) {
  if (!p) return 'Starting\u2026';
  if (p.phase === 'downloading') return 'Downloading driver from NVIDIA\u2026 ' + Math.max(0, nvDriverPercent(p)) + '%';
  if (p.phase === 'extracting') return 'Stripping telemetry and bloat from the installer\u2026';
  return 'NVIDIA\u2019s installer is running \u2014 follow its progress window. Your screen may flicker or go black\u2026';
}

function nvDriverStepsHtml(p) {
  const active = nvDriverStepIndex(p);
  return NV_DRIVER_STEPS.map(function (s, i) {
    const cls = i < active ? ' is-done' : i === active ? ' is-active' : '';
    return (i > 0 ? '<span class="nvdriver-step-line"></span>' : '') +
      html`<div class="nvdriver-step${cls}" data-phase="${s.phase}">`.html +
      '<span class="nvdriver-step-dot">' + (i < active ? CHECK_SVG : s.icon) + '</span>' +
      html`<span class="nvdriver-step-label">${s.label}</span></div>`.html;
  }).join('');
}

function setNvDriverBar(bar, p) {
  const percent = nvDriverPercent(p);
  const measured = p && p.phase === 'downloading' && percent >= 0;
  bar.classList.toggle('nvdriver-progress-bar--busy', !measured);
  bar.style.width = (measured ? Math.min(100, percent) : 100) + '%';
}

function drawNvDriverInstalling() {
  const host = nvDriverHost();
  if (!host) return;
  const p = state.nvDriver.lastProgress;
  const installing = p && p.phase === 'installing';
  const card = setNvDriverCard(host, ['nvdriver--busy'], nvDriverHeadHtml() +
    '<div class="nvdriver-steps" id="nvdriver-steps">' + nvDriverStepsHtml(p) + '</div>' +
    html`<div class="nvdriver-progress-label" id="nvdriver-progress-label">${nvDriverPhaseLabel(p)}</div>`.html +
    '<div class="nvdriver-progress"><div class="nvdriver-progress-bar" id="nvdriver-progress-bar"></div></div>' +
    '<div class="nvdriver-warning" id="nvdriver-warning">' +
    (installing ? 'Don\u2019t shut down or restart your PC while this runs.' : 'You can cancel any time before the install step starts.') + '</div>' +
    (installing ? '' : '<button type="button" class="btn nvdriver-cancel" id="nvdriver-cancel">Cancel</button>'));
  setNvDriverBar(card.querySelector('#nvdriver-progress-bar'), p);
  const cancel = card.querySelector('#nvdriver-cancel');
  if (cancel) cancel.addEventListener('click', onNvDriverCancelClick);
}

function onNvDriverCancelClick() {
  const button = document.getElementById('nvdriver-cancel');
  if (!button) return;
  button.disabled = true;
  button.textContent = 'Cancelling\u2026';
  bridge.call('nvidiaDriverCancel').catch(noop);
}

function updateNvDriverProgressUi(p) {
  const label = document.getElementById('nvdriver-progress-label');
  const steps = document.getElementById('nvdriver-steps');
  const bar = document.getElementById('nvdriver-progress-bar');
  if (!label || !steps || !bar) return;
  label.textContent = nvDriverPhaseLabel(p);
  steps.innerHTML = nvDriverStepsHtml(p);
  if (p && p.phase === 'installing') {
    const cancel = document.getElementById('nvdriver-cancel');
    if (cancel) cancel.remove();
    const warning = document.getElementById('nvdriver-warning');
    if (warning) warning.textContent = 'Don\u2019t shut down or restart your PC while this runs.';
  }
  setNvDriverBar(bar, p);
}

function drawNvDriverDone(message, rebootRequired) {
  const host = nvDriverHost();
  if (!host) return;
  const card = setNvDriverCard(host, ['nvdriver--done'], nvDriverHeadHtml() +
    '<div class="nvdriver-done"><span class="nvdriver-done-icon">' + CHECK_SVG + '</span>' +
    html`<div class="nvdriver-done-title">${message}</div>`.html +
    html`<div class="nvdriver-done-text">${rebootRequired ? 'Restart your PC to finish, then re-apply' : 'Re-apply'} your NVIDIA toggles below \u2014 driver installs reset them.</div>`.html +
    '<button type="button" class="btn nvdriver-done-button">Done</button></div>');
  card.querySelector('.nvdriver-done-button').addEventListener('click', function () { renderNvDriverCard(); });
}

bridge.on('nvidiaDriverProgress', function (payload) {
  if (!isPlainObject(payload) || typeof payload.phase !== 'string' || !payload.phase) return;
  state.nvDriver.lastProgress = payload;
  updateNvDriverProgressUi(payload);
});

Object.assign(testExports, { renderNvDriverCard: renderNvDriverCard });
