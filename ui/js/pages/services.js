/* The Services Manager tab: six groups of Windows services switched off and on as a whole. */

// The host may offer a restore point and rewrite many services; the page waits as long.
const SERVICES_APPLY_TIMEOUT_MS = 600000;

const SERVICE_SECTION_GLYPH = function (body) { return lineIcon(body, 18, 1.6); };

const SERVICE_SECTIONS = [
  { id: 'restorePoints', name: 'System Restore Points',
    icon: SERVICE_SECTION_GLYPH('<path d="M4 12a8 8 0 1 0 2.3-5.7L4 8.5"/><path d="M4 4v4.5h4.5"/><path d="M12 8v4l3 2"/>'),
    blurb: 'Turns off the services Windows uses to create restore points from inside Windows. You can still use existing restore points and create new ones from Windows Recovery Mode.' },
  { id: 'vpn', name: 'VPN stack',
    icon: SERVICE_SECTION_GLYPH('<path d="M12 3 5 6v5c0 4.5 3 8.2 7 10 4-1.8 7-5.5 7-10V6z"/>'),
    blurb: 'Turns off Windows\u2019 built-in VPN client (SSTP, L2TP, IKEv2). Disable if you don\u2019t use the Windows VPN feature.' },
  { id: 'wifi', name: 'Wi-Fi stack',
    icon: SERVICE_SECTION_GLYPH('<path d="M2.5 9a14 14 0 0 1 19 0"/><path d="M5.5 12.5a9.5 9.5 0 0 1 13 0"/><path d="M8.5 16a5 5 0 0 1 7 0"/><path d="M12 19.5h.01"/>'),
    blurb: 'Turns off every Wi-Fi service. Wi-Fi stops working entirely \u2014 only safe on a wired desktop you never want to use Wi-Fi on.' },
  { id: 'bluetooth', name: 'Bluetooth',
    icon: SERVICE_SECTION_GLYPH('<path d="m7 7 10 10-5 4V3l5 4L7 17"/>'),
    blurb: 'Turns off every Bluetooth service. Bluetooth headphones, mice, keyboards, and controllers will not pair or connect afterward, unless they\u2019re using a dongle of their own.' },
  { id: 'printing', name: 'Printing & scanning',
    icon: SERVICE_SECTION_GLYPH('<path d="M7 9V3.5h10V9"/><rect x="3.5" y="9" width="17" height="8" rx="1.5"/><path d="M7 14.5h10V21H7z"/>'),
    blurb: 'Turns off the print spooler and scanner services. Printing and scanning stop working \u2014 disable if you never print or scan from this machine.' },
  { id: 'diagnostics', name: 'Diagnostics & telemetry',
    icon: SERVICE_SECTION_GLYPH('<path d="M3 12h4l2.5-6 5 12 2.5-6h4"/>'),
    blurb: 'Turns off Windows feedback collection, error reporting, and the connected-user-experience tracker. Cuts constant background CPU and network use; some built-in Windows troubleshooters stop working.' },
];

async function renderServicesTab() {
  const main = document.getElementById('app-main');
  if (!main) return;
  main.innerHTML = '<div class="page-header"><h1 class="page-title">Services Manager</h1>' +
    '<p class="page-subtitle">Batch-disable groups of Windows services you don\u2019t need. Turn a section on to disable its services, off to restore them to their designed startup types.</p></div>' +
    '<div class="card" id="services-card"><div class="tweak-loading">Reading current service states\u2026</div></div>';
  let reply;
  try {
    reply = await bridge.call('getServicesSectionsState');
  } catch (error) {
    const card = document.getElementById('services-card');
    if (card) card.innerHTML = html`<div class="tweak-empty">Failed to read services: ${errorText(error)}</div>`.html;
    return;
  }
  if (state.activeTab !== 'services') return;
  state.services = Object.assign({}, reply && reply.state ? reply.state : {});
  drawServices();
}

function drawServices() {
  const card = document.getElementById('services-card');
  if (!card || !state.services) return;
  card.textContent = '';
  const list = document.createElement('div');
  list.className = 'tweak-list';
  SERVICE_SECTIONS.forEach(function (section) {
    const on = state.services[section.id] === true;
    const row = document.createElement('div');
    row.className = 'tweak-row';
    row.dataset.id = section.id;
    row.innerHTML = '<div class="tweak-row-icon">' + section.icon + '</div>' +
      '<div class="tweak-info"><div class="tweak-name">' + escapeHtml(section.name) + '</div>' +
      '<div class="tweak-blurb">' + escapeHtml(section.blurb) + '</div></div>' +
      '<div class="tweak-control">' + switchHtml(on, section.name) + '</div>';
    row.querySelector('.toggle').addEventListener('click', function () {
      state.services[section.id] = !on;
      drawServices();
    });
    list.appendChild(row);
  });
  card.appendChild(list);
  const actions = document.createElement('div');
  actions.className = 'mitigations-actions';
  actions.innerHTML = '<button type="button" class="btn btn-primary" id="services-apply">' + BTN_ICONS.save +
    '<span>Save changes</span></button>';
  card.appendChild(actions);
  actions.querySelector('#services-apply').addEventListener('click', onServicesApply);
}

async function onServicesApply() {
  const reply = await applyFromButton('services-apply', BTN_ICONS.save + '<span>Save changes</span>',
    'Couldn\u2019t apply services', 'applyServicesSections', Object.assign({}, state.services), SERVICES_APPLY_TIMEOUT_MS);
  // The switches show the system as the host read it back, also after a failure.
  if (reply && reply.state && reply.state.state) state.services = Object.assign({}, reply.state.state);
  if (state.activeTab === 'services') drawServices();
  if (!reply || reply.success !== true) return;
  showToast('Services updated.', 'success');
}

Object.assign(testExports, { renderServicesTab: renderServicesTab, SERVICE_SECTIONS: SERVICE_SECTIONS });
