/* The game-traffic priority (DSCP) section at the bottom of the network tab, drawn into the
   "dscp-host" element that the tab leaves for it. */

// Enabling a component or changing a policy runs PowerShell on the host; the page waits as
// long as the host may take, so a slow run never overlaps the next one.
const DSCP_TIMEOUT_MS = 300000;

async function renderDscpSection() {
  const host = document.getElementById('dscp-host');
  if (!host) return;
  host.innerHTML = '<div class="card" id="dscp-card"><div class="tweak-loading">Checking requirements\u2026</div></div>';
  let reply;
  try {
    reply = await bridge.call('getDscpState', undefined, DSCP_TIMEOUT_MS);
  } catch (error) {
    const card = document.getElementById('dscp-card');
    if (card) card.innerHTML = html`<div class="tweak-empty">Failed to read DSCP state: ${errorText(error)}</div>`.html;
    return;
  }
  if (state.activeTab !== 'network') return;
  state.dscp = reply;
  drawDscp();
}

const DSCP_REQUIREMENTS = [
  { key: 'psched', action: 'enablePsched', name: 'QoS Packet Scheduler driver',
    desc: 'Kernel-mode packet scheduler that tags outbound traffic.' },
  { key: 'pacer', action: 'enablePacer', name: 'QoS Packet Scheduler component',
    desc: 'Adapter binding that applies the DSCP marking.' },
];

function dscpHeading(text) {
  return '<div class="mitigation-group-title">' + groupIconHtml('NIC Features') + '<span>' + escapeHtml(text) + '</span></div>';
}

function drawDscp() {
  const card = document.getElementById('dscp-card');
  if (!card || !state.dscp) return;
  const dscp = state.dscp;
  const rows = DSCP_REQUIREMENTS.map(function (r) {
    const requirement = dscp[r.key] && typeof dscp[r.key] === 'object' ? dscp[r.key] : {};
    const status = requirement.status === undefined || requirement.status === null ? '' : String(requirement.status);
    const button = requirement.canEnable === true
      ? '<button type="button" class="btn btn-sm" data-action="' + r.action + '">' + BTN_ICONS.zap + '<span>Enable</span></button>' : '';
    return '<div class="service-row"><div class="service-info"><div class="service-name">' + escapeHtml(r.name) + '</div>' +
      '<div class="service-desc">' + escapeHtml(r.desc) + '</div></div><div class="service-meta">' + escapeHtml(status) + '</div>' +
      button + '</div>';
  }).join('');
  const policies = Array.isArray(dscp.policies) ? dscp.policies : [];
  // Each policy's program, in the order of the names; a host that sends none shows names only.
  const programs = Array.isArray(dscp.programs) ? dscp.programs : [];
  const policyRows = policies.length === 0 ? '<div class="tweak-empty">No policies configured.</div>'
    : policies.map(function (name, index) {
      const program = typeof programs[index] === 'string' ? programs[index] : '';
      return '<div class="service-row"><div class="service-info"><div class="service-name">' + escapeHtml(name) + '</div>' +
        (program ? '<div class="service-desc dscp-program">' + escapeHtml(program) + '</div>' : '') + '</div>' +
        '<button type="button" class="btn btn-sm btn-danger-outline" data-policy="' + escapeHtml(name) + '">' + BTN_ICONS.trash +
        '<span>Delete</span></button></div>';
    }).join('');
  card.innerHTML =
    '<section class="mitigation-group">' + dscpHeading('Game-traffic priority (DSCP) \u2014 requirements') +
      '<div class="tweak-row tweak-row--services"><div class="tweak-description">These QoS components must be enabled before DSCP policies can prioritize game traffic.</div>' +
      '<div class="tweak-services-list">' + rows + '</div></div></section>' +
    '<section class="mitigation-group">' + dscpHeading('Create policy') +
      '<p class="dscp-hint">Prioritize a specific game\u2019s traffic. Policy name is freeform, executable is the game\u2019s <code>.exe</code> file name (e.g. <code>ValorantClient.exe</code>).</p>' +
      '<form class="dscp-form" id="dscp-create">' +
        '<input class="field-input" id="dscp-name" type="text" placeholder="Policy name" autocomplete="off" required>' +
        '<input class="field-input" id="dscp-exe" type="text" placeholder="Executable file name" autocomplete="off" required>' +
        '<button type="submit" class="btn btn-primary">' + BTN_ICONS.plus + '<span>Add</span></button></form></section>' +
    '<section class="mitigation-group">' + dscpHeading('Existing policies') +
      '<div class="tweak-row tweak-row--services"><div class="tweak-services-list">' + policyRows + '</div></div></section>';
  card.querySelectorAll('[data-action]').forEach(function (button) {
    button.addEventListener('click', function () { handleDscpRequirement(button.dataset.action, button); });
  });
  card.querySelector('#dscp-create').addEventListener('submit', onDscpCreate);
  card.querySelectorAll('[data-policy]').forEach(function (button) {
    button.addEventListener('click', function () { onDscpDelete(button.dataset.policy); });
  });
}

async function refreshDscpState() {
  const reply = await bridge.call('getDscpState', undefined, DSCP_TIMEOUT_MS).catch(function () { return null; });
  if (reply) {
    state.dscp = reply;
    drawDscp();
  }
}

async function handleDscpRequirement(action, button) {
  if (button) button.disabled = true;
  const type = action === 'enablePsched' ? 'enableDscpPsched' : 'enableDscpPacer';
  const reply = await bridge.call(type, undefined, DSCP_TIMEOUT_MS).catch(function (error) {
    return { success: false, message: error && error.message ? error.message : '' };
  });
  const ok = !!reply && reply.success === true;
  await showAlert({ title: ok ? 'Enabled' : 'Couldn\u2019t enable', body: reply && reply.message ? String(reply.message) : '',
    tone: ok ? 'info' : 'error' });
  await refreshDscpState();
  if (button && button.isConnected) button.disabled = false;
}

async function onDscpCreate(event) {
  event.preventDefault();
  const form = event.currentTarget;
  const submit = form.querySelector('button[type="submit"]');
  const name = form.querySelector('#dscp-name').value;
  const executable = form.querySelector('#dscp-exe').value;
  submit.disabled = true;
  const reply = await bridge.call('createDscpPolicy', { name: name, executable: executable }, DSCP_TIMEOUT_MS).catch(function (error) {
    return { success: false, message: error && error.message ? error.message : 'Create failed.' };
  });
  submit.disabled = false;
  if (!reply || reply.success !== true) {
    showToast(reply && reply.message ? String(reply.message) : 'Failed to create policy.', 'error');
    return;
  }
  if (reply.state) state.dscp = reply.state;
  drawDscp();
  showToast(reply.message ? String(reply.message) : 'Policy created.', 'success');
}

async function onDscpDelete(name) {
  const confirmed = await showConfirm({ title: 'Delete policy?', body: html`<p>Remove the DSCP policy <code>${name}</code>?</p>`,
    confirmLabel: 'Delete', danger: true });
  if (!confirmed) return;
  const reply = await bridge.call('deleteDscpPolicy', { name: name }, DSCP_TIMEOUT_MS).catch(function (error) {
    return { success: false, message: error && error.message ? error.message : 'Delete failed.' };
  });
  if (!reply || reply.success !== true) {
    showToast(reply && reply.message ? String(reply.message) : 'Failed to delete policy.', 'error');
    return;
  }
  if (reply.state) state.dscp = reply.state;
  drawDscp();
  showToast(reply.message ? String(reply.message) : 'Policy deleted.', 'success');
}

Object.assign(testExports, { renderDscpSection: renderDscpSection, drawDscp: drawDscp });
