/* Update prompts: the check once per launch, the required and optional dialogs, the banner
   under the title bar with the download's progress, restart and retry, and the toasts at the
   end of a download. */

const UPDATE_INSTALL_TIMEOUT_MS = 300000;
const UPDATE_BANNER_LEAVE_MS = 220;
const UPDATE_ALERT_ICON = buttonIcon('<path d="M12 3.5 2.5 20h19z"/><path d="M12 10v4.5M12 17.5v.5"/>');

function versionText(value) {
  return value === null || value === undefined || value === '' ? '?' : String(value);
}

function updateVersionLines() {
  return html`<p class="muted">Current version: ${versionText(state.update.currentVersion)}<br>Latest version: ${versionText(state.update.latestVersion)}</p>`;
}

async function checkAndPromptForUpdate() {
  let reply;
  try {
    reply = await bridge.call('checkForUpdate');
  } catch (e) {
    return;
  }
  if (!isPlainObject(reply)) return;
  const u = state.update;
  const latest = reply.latestVersion === undefined ? null : reply.latestVersion;
  if (latest !== u.latestVersion) u.optionalDismissed = false;
  u.result = typeof reply.result === 'string' ? reply.result : 'Unknown';
  u.latestVersion = latest;
  u.currentVersion = reply.currentVersion === undefined ? null : reply.currentVersion;
  u.isForced = reply.isForced === true;
  if (u.result === 'UpdateAvailableForced') {
    showForcedUpdateModal();
    return;
  }
  if (u.result === 'UpdateAvailableOptional' && !u.optionalDismissed) await showOptionalUpdateModal();
  renderUpdateBanner();
}

// The required update: no way out but installing, and once the release is ready, restarting.
function showForcedUpdateModal() {
  if (document.getElementById('update-forced')) return;
  const overlay = document.createElement('div');
  overlay.className = 'modal-overlay';
  overlay.id = 'update-forced';
  const dialog = document.createElement('div');
  dialog.className = 'modal';
  dialog.setAttribute('role', 'alertdialog');
  dialog.setAttribute('aria-modal', 'true');
  overlay.appendChild(dialog);
  fillForcedUpdateModal(overlay);
  document.body.appendChild(overlay);
}

function fillForcedUpdateModal(overlay) {
  const dialog = overlay.querySelector('.modal');
  const ready = state.update.downloadState === 'Ready';
  dialog.innerHTML = ready
    ? html`<h2 class="modal-title">Update ready</h2>` +
      html`<div class="modal-body"><p>The required update is downloaded. Restart to apply it.</p>${updateVersionLines()}</div>` +
      html`<div class="modal-actions"><button type="button" class="btn btn-primary" data-role="update-restart" data-autofocus>${new SafeHtml(BTN_ICONS.power)}<span>Restart</span></button></div>`
    : html`<h2 class="modal-title">Update required</h2>` +
      html`<div class="modal-body"><p>A required update is available.</p>${updateVersionLines()}</div>` +
      html`<div class="modal-actions"><button type="button" class="btn btn-primary" data-role="update-install">${new SafeHtml(BTN_ICONS.download)}<span>Install update</span></button></div>`;
  const button = dialog.querySelector('.modal-actions button');
  button.addEventListener('click', ready ? applyUpdateNow : function () {
    overlay.remove();
    startUpdateDownload();
  });
  // Redrawn while open: the new button takes the focus the old one had.
  if (overlay.isConnected) button.focus();
}

async function showOptionalUpdateModal() {
  await showConfirm({
    title: 'Update available',
    body: html`<p>A new version of the ${PRODUCT_NAME} is available.</p>${updateVersionLines()}<p>The download runs in the background — you can keep using the app.</p>`,
    cancelLabel: 'Skip',
    confirmLabel: 'Install update',
  }).then(function (install) {
    state.update.optionalDismissed = true;
    if (install) startUpdateDownload();
  });
}

// Only the latest install call's answer counts: an earlier one speaks of a download since
// replaced by a retry.
let updateInstallCalls = 0;

function startUpdateDownload() {
  state.update.downloadState = 'Downloading';
  state.update.progress = 0;
  renderUpdateBanner();
  const call = ++updateInstallCalls;
  bridge.call('installUpdate', undefined, UPDATE_INSTALL_TIMEOUT_MS).then(function (reply) {
    // The host answers without an event when the release was ready already.
    if (call === updateInstallCalls && isPlainObject(reply) && typeof reply.state === 'string') takeDownloadState(reply.state);
  }, function () {
    // Gave up waiting (the download may still be running): the events tell the rest.
  });
}

// A state the page already shows is not announced twice (the event and the call's answer
// both bring the end of a download).
function takeDownloadState(downloadState) {
  if (downloadState === state.update.downloadState) return;
  state.update.downloadState = downloadState;
  renderUpdateBanner();
  // An open required dialog follows: Ready turns it into the restart, anything else back.
  const forced = document.getElementById('update-forced');
  if (forced) fillForcedUpdateModal(forced);
  if (downloadState === 'Ready') showRestartToast();
  if (downloadState === 'Failed' || downloadState === 'HashMismatch') {
    showUpdateErrorToast(downloadState);
    showForcedAgainIfNeeded();
  }
}

// A required update that did not arrive asks again: the program is not to be used past it.
function showForcedAgainIfNeeded() {
  if (state.update.result === 'UpdateAvailableForced') showForcedUpdateModal();
}

function applyUpdateNow() {
  bridge.call('applyUpdateAndRestart').then(function (reply) {
    // The host answers only when it did not restart; a refusal says why.
    if (isPlainObject(reply) && typeof reply.error === 'string' && reply.error) showToast(reply.error, 'error', 4500);
  }, noop);
}

function showRestartToast() {
  showToast('Update ready — click Restart in the banner to apply.', 'info', 5000);
}

function showUpdateErrorToast(downloadState) {
  showToast(downloadState === 'HashMismatch' ? 'Update integrity check failed. Try again.' : 'Update download failed.', 'error', 4500);
}

function updateBannerVisible() {
  const u = state.update;
  if (u.result === 'UpdateAvailableOptional' && u.downloadState === 'Idle' && u.optionalDismissed) return true;
  return ['Downloading', 'Ready', 'Failed', 'HashMismatch'].indexOf(u.downloadState) >= 0;
}

function renderUpdateBanner() {
  let banner = document.getElementById('update-banner');
  if (!updateBannerVisible()) {
    if (banner && !banner.classList.contains('is-leaving')) {
      banner.classList.add('is-leaving');
      setTimeout(function () {
        const now = document.getElementById('update-banner');
        if (now === banner && banner.classList.contains('is-leaving')) banner.remove();
      }, UPDATE_BANNER_LEAVE_MS);
    }
    return;
  }
  if (banner) banner.classList.remove('is-leaving');
  if (!banner) {
    banner = document.createElement('div');
    banner.id = 'update-banner';
    banner.className = 'update-banner';
    const bar = document.getElementById('titlebar');
    if (bar) bar.insertAdjacentElement('afterend', banner);
    else document.body.insertBefore(banner, document.body.firstChild);
  }
  const u = state.update;
  let icon = BTN_ICONS.download;
  let title = 'Update available';
  let sub = u.latestVersion ? 'Version ' + u.latestVersion : 'Click to install';
  let button = { label: 'Install', icon: BTN_ICONS.download, role: 'install', action: startUpdateDownload };
  let error = false;
  let percent = 0;
  if (u.downloadState === 'Downloading') {
    percent = u.progress;
    title = 'Downloading update';
    sub = percent + '%';
    button = null;
  } else if (u.downloadState === 'Ready') {
    icon = BTN_ICONS.check;
    title = 'Update ready';
    sub = 'Restart to apply';
    button = { label: 'Restart', icon: BTN_ICONS.power, role: 'restart', action: applyUpdateNow };
  } else if (u.downloadState === 'Failed' || u.downloadState === 'HashMismatch') {
    icon = UPDATE_ALERT_ICON;
    title = u.downloadState === 'Failed' ? 'Download failed' : 'Integrity check failed';
    sub = 'Try again?';
    button = { label: 'Retry', icon: BTN_ICONS.refresh, role: 'retry', action: startUpdateDownload };
    error = true;
  }
  banner.style.setProperty('--progress', String(percent));
  banner.innerHTML =
    html`<span class="update-banner-icon${error ? ' update-banner-icon--error' : ''}">${new SafeHtml(icon)}</span>` +
    html`<span class="update-banner-text${error ? ' update-banner-text--error' : ''}"><span class="update-banner-title">${title}</span><span class="update-banner-sub">${sub}</span></span>` +
    (button ? html`<button type="button" class="btn btn-primary btn-sm" data-role="${button.role}">${new SafeHtml(button.icon)}<span>${button.label}</span></button>` : '') +
    (percent > 0 ? '<span class="update-banner-progress"></span>' : '');
  if (button) banner.querySelector('[data-role="' + button.role + '"]').addEventListener('click', button.action);
}

bridge.on('updateProgress', function (payload) {
  if (!isPlainObject(payload) || typeof payload.percent !== 'number' || !isFinite(payload.percent)) return;
  state.update.progress = payload.percent;
  renderUpdateBanner();
});

bridge.on('updateState', function (payload) {
  if (!isPlainObject(payload) || typeof payload.state !== 'string') return;
  takeDownloadState(payload.state);
});

Object.assign(testExports, { checkAndPromptForUpdate: checkAndPromptForUpdate, renderUpdateBanner: renderUpdateBanner });
