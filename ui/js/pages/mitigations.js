/* The CPU side-channel card of the Mitigations tab, above the tab's catalog tweaks. */

// A restore point plus the registry writes can outlast the bridge's default time-out.
const MITIGATIONS_APPLY_TIMEOUT_MS = 600000;

const MITIGATION_GROUP = {
  title: 'CPU side-channel mitigations',
  column: 'Disable',
  items: [
    { id: 'spectre', name: 'Spectre',
      blurb: 'The biggest single performance recovery on this page \u2014 speeds up every system call, interrupt, and context switch. Most noticeable in game frame times and input latency.' },
    { id: 'meltdown', name: 'Meltdown',
      blurb: 'Significantly speeds up system calls by removing the page-table swap Windows performs on every kernel entry. Blocked on AM5 (Ryzen) \u2014 disabling Meltdown mitigations is known to reduce performance there.' },
  ],
};

async function renderMitigationsTab() {
  const main = document.getElementById('app-main');
  if (!main) return;
  // The tab's catalog tweaks come from the tweak pages' category renderer, when it is there.
  const hasTweakList = typeof renderTweakCategoryTab === 'function';
  const listed = hasTweakList
    ? renderTweakCategoryTab('Mitigations', 'Security Mitigations Manager', 'Easily disable Windows security mitigations.')
    : null;
  if (!hasTweakList) {
    main.innerHTML = '<div class="page-header"><h1 class="page-title">Security Mitigations Manager</h1>' +
      '<p class="page-subtitle">Easily disable Windows security mitigations.</p></div>';
  }
  const card = document.createElement('div');
  card.id = 'mitigations-card';
  card.className = 'card mitigations-loading';
  card.innerHTML = '<div class="tweak-loading">Reading current system state\u2026</div>';
  const list = document.getElementById('tweak-list');
  if (list && list.parentNode) list.parentNode.insertBefore(card, list);
  else main.appendChild(card);

  let reply;
  try {
    reply = await bridge.call('getMitigationsState');
  } catch (error) {
    card.innerHTML = html`<div class="tweak-empty">Failed to read state: ${errorText(error)}</div>`.html;
    return;
  }
  if (state.activeTab !== 'mitigations') return;
  const flags = reply && reply.state ? reply.state : {};
  state.mitigations = { spectre: flags.spectre === true, meltdown: flags.meltdown === true };
  state.mitigationsMeta = { cpuSocket: reply && typeof reply.cpuSocket === 'string' ? reply.cpuSocket : '' };
  drawMitigations();
  if (listed && typeof listed.then === 'function') await listed.catch(noop);
}

function drawMitigations() {
  const card = document.getElementById('mitigations-card');
  if (!card || !state.mitigations) return;
  card.classList.remove('mitigations-loading');
  card.textContent = '';
  const group = document.createElement('section');
  group.className = 'mitigation-group';
  group.innerHTML = '<div class="mitigation-group-title">' + groupIconHtml('CPU mitigations') +
    '<span>' + escapeHtml(MITIGATION_GROUP.title) + '</span><span class="mitigation-group-col-label">' +
    escapeHtml(MITIGATION_GROUP.column) + '</span></div><div class="mitigation-items"></div>';
  const items = group.querySelector('.mitigation-items');
  MITIGATION_GROUP.items.forEach(function (item) {
    const on = state.mitigations[item.id] === true;
    const row = document.createElement('div');
    row.className = 'mitigation-row';
    row.dataset.id = item.id;
    row.innerHTML = '<div class="mitigation-info"><div class="mitigation-name">' + escapeHtml(item.name) + '</div>' +
      '<div class="mitigation-blurb">' + escapeHtml(item.blurb) + '</div></div>' + switchHtml(on, item.name);
    row.querySelector('.toggle').addEventListener('click', function () { onMitigationToggle(item.id, !on); });
    items.appendChild(row);
  });
  card.appendChild(group);
  const actions = document.createElement('div');
  actions.className = 'mitigations-actions';
  actions.innerHTML = '<button type="button" class="btn btn-primary" id="mitigations-apply">' + BTN_ICONS.check +
    '<span>Apply changes</span></button>';
  card.appendChild(actions);
  actions.querySelector('#mitigations-apply').addEventListener('click', onMitigationsApply);
}

// Whether the row may be switched on; only Meltdown has a guard.
async function mitigationGuard(id) {
  if (id !== 'meltdown') return true;
  const socket = state.mitigationsMeta ? state.mitigationsMeta.cpuSocket : '';
  if (socket === 'AM5') {
    await showAlert({
      title: 'Meltdown mitigation can\u2019t be disabled here',
      body: html`<p>Your CPU socket is <strong>AM5</strong> (Ryzen). Disabling Meltdown mitigations is known to reduce performance on this platform, so the toggle is blocked.</p>`,
      tone: 'error',
    });
    return false;
  }
  if (!socket) {
    await showAlert({
      title: 'Couldn\u2019t detect your CPU',
      body: html`<p>WMI returned no socket information. Meltdown mitigation cannot be safely adjusted without confirming the CPU platform.</p>`,
      tone: 'error',
    });
    return false;
  }
  return showConfirm({
    title: 'Disable Meltdown mitigation?',
    body: html`<p>Disabling Meltdown patches can break compatibility with some games and anti-cheat systems \u2014 some titles may crash or refuse to launch.</p><p>If anything stops working, come back here, untoggle this row, and click Apply changes.</p>`,
    confirmLabel: 'Disable Meltdown anyway',
    danger: true,
  });
}

async function onMitigationToggle(id, wanted) {
  if (wanted && !(await mitigationGuard(id))) {
    drawMitigations();
    return;
  }
  state.mitigations[id] = wanted;
  drawMitigations();
}

async function onMitigationsApply() {
  const reply = await applyFromButton('mitigations-apply', BTN_ICONS.check + '<span>Apply changes</span>',
    'Couldn\u2019t apply mitigations', 'applyMitigations',
    { spectre: state.mitigations.spectre, meltdown: state.mitigations.meltdown }, MITIGATIONS_APPLY_TIMEOUT_MS);
  // The switches show the system as the host read it back, also after a failure.
  if (reply && reply.state) state.mitigations = { spectre: reply.state.spectre === true, meltdown: reply.state.meltdown === true };
  if (state.activeTab === 'mitigations') drawMitigations();
  if (!reply || reply.success !== true) return;
  showAlert({
    title: 'Mitigations applied',
    body: html`<p>Settings written successfully. Some changes require a system restart to take effect.</p>`,
    dismissLabel: 'OK',
  });
}

Object.assign(testExports, { renderMitigationsTab: renderMitigationsTab });
