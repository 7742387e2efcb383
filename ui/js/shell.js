/* Page shell: icons, brand mark, tabs and router, views, loader hand-off, toasts, dialogs,
   title bar and resize ring. */

// ---------------------------------------------------------------------------------------------
// Icons (inline, so the page needs no icon files)
// ---------------------------------------------------------------------------------------------

function lineIcon(body, size, strokeWidth) {
  return '<svg viewBox="0 0 24 24" width="' + size + '" height="' + size + '" fill="none" stroke="currentColor"' +
    ' stroke-width="' + strokeWidth + '" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true" focusable="false">' +
    body + '</svg>';
}
function tabIcon(body) { return lineIcon(body, 16, 1.6); }
function buttonIcon(body) { return lineIcon(body, 14, 2); }

const MONITOR_ICON = '<rect x="3" y="4" width="18" height="12.5" rx="2"/><path d="M8.5 20.5h7M12 16.5v4"/>';
const BIN_ICON = '<path d="M4 6.5h16"/><path d="M9 6.5v-2a1 1 0 0 1 1-1h4a1 1 0 0 1 1 1v2"/>' +
  '<path d="M6 6.5l1 13a1.5 1.5 0 0 0 1.5 1.4h7a1.5 1.5 0 0 0 1.5-1.4l1-13"/><path d="M10 10.5v6.5M14 10.5v6.5"/>';
const BOLT_ICON = '<path d="M13 2.5 5 13.5h6l-1 8 8-11h-6z"/>';

const TAB_ICONS = {
  home: tabIcon('<path d="M3 10.5 12 3l9 7.5"/><path d="M5 9.5V20a1 1 0 0 0 1 1h4v-6h4v6h4a1 1 0 0 0 1-1V9.5"/>'),
  basic: tabIcon('<circle cx="12" cy="12" r="3.2"/><circle cx="12" cy="12" r="7"/>' +
    '<path d="M12 2.5V5M12 19v2.5M2.5 12H5M19 12h2.5M5.3 5.3l1.8 1.8M16.9 16.9l1.8 1.8M5.3 18.7l1.8-1.8M16.9 7.1l1.8-1.8"/>'),
  privacy: tabIcon('<rect x="5" y="10.5" width="14" height="10" rx="2"/><path d="M8 10.5v-3a4 4 0 0 1 8 0v3"/><path d="M12 14.5V17"/>'),
  power: tabIcon(BOLT_ICON),
  network: tabIcon('<path d="M2.5 9a14 14 0 0 1 19 0"/><path d="M5.5 12.5a9.5 9.5 0 0 1 13 0"/><path d="M8.5 16a5 5 0 0 1 7 0"/>' +
    '<circle cx="12" cy="19.5" r="0.9"/>'),
  advanced: tabIcon('<path d="M4 6h9M17 6h3M4 12h3M11 12h9M4 18h11M19 18h1"/><circle cx="15" cy="6" r="2"/>' +
    '<circle cx="9" cy="12" r="2"/><circle cx="17" cy="18" r="2"/>'),
  nvidia: tabIcon(MONITOR_ICON),
  radeon: tabIcon(MONITOR_ICON),
  mitigations: tabIcon('<path d="M12 2.8 4.5 5.8v5.7c0 4.6 3.1 8.3 7.5 9.8 4.4-1.5 7.5-5.2 7.5-9.8V5.8z"/><path d="m8.8 12.2 2.3 2.3 4.3-4.6"/>'),
  services: tabIcon('<path d="M12 3 3 7.5l9 4.5 9-4.5z"/><path d="m3 12 9 4.5 9-4.5"/><path d="m3 16.5 9 4.5 9-4.5"/>'),
  bios: tabIcon('<rect x="6.5" y="6.5" width="11" height="11" rx="1.5"/><rect x="9.5" y="9.5" width="5" height="5" rx="0.5"/>' +
    '<path d="M9.5 3v3.5M14.5 3v3.5M9.5 17.5V21M14.5 17.5V21M3 9.5h3.5M3 14.5h3.5M17.5 9.5H21M17.5 14.5H21"/>'),
  cleanup: tabIcon(BIN_ICON),
  programs: tabIcon('<path d="M3.5 7.5 12 3l8.5 4.5v9L12 21l-8.5-4.5z"/><path d="M3.5 7.5 12 12l8.5-4.5M12 12v9"/>'),
  appearance: tabIcon('<path d="M12 3a9 9 0 1 0 0 18c1.2 0 1.8-.8 1.8-1.7 0-.5-.2-.9-.5-1.2-.3-.4-.5-.8-.5-1.3 0-1 .8-1.8 1.8-1.8H17a4 4 0 0 0 4-4c0-4.5-4-8-9-8z"/>' +
    '<circle cx="7.5" cy="11" r="1"/><circle cx="10" cy="7" r="1"/><circle cx="14.5" cy="7" r="1"/><circle cx="17" cy="10.5" r="1"/>'),
  profiles: tabIcon('<rect x="4" y="4" width="6.5" height="6.5" rx="1.5"/><rect x="13.5" y="4" width="6.5" height="6.5" rx="1.5"/>' +
    '<rect x="4" y="13.5" width="6.5" height="6.5" rx="1.5"/><rect x="13.5" y="13.5" width="6.5" height="6.5" rx="1.5"/>'),
  notifications: tabIcon('<path d="M6 9.5a6 6 0 0 1 12 0c0 5 2 6.5 2 6.5H4s2-1.5 2-6.5"/><path d="M10 19.5a2 2 0 0 0 4 0"/>'),
  account: tabIcon('<circle cx="12" cy="8" r="4"/><path d="M4.5 20.5a7.5 7.5 0 0 1 15 0"/>'),
};

const BTN_ICONS = {
  save: buttonIcon('<path d="M5 3h11l4 4v13a1 1 0 0 1-1 1H5a1 1 0 0 1-1-1V4a1 1 0 0 1 1-1z"/><path d="M8 3v5h7V3M8 21v-7h8v7"/>'),
  check: buttonIcon('<path d="m5 12.5 4.5 4.5L19 7.5"/>'),
  x: buttonIcon('<path d="M6 6l12 12M18 6 6 18"/>'),
  refresh: buttonIcon('<path d="M20 11a8 8 0 0 0-14.3-4.9L4 8"/><path d="M4 3.5V8h4.5"/><path d="M4 13a8 8 0 0 0 14.3 4.9L20 16"/><path d="M20 20.5V16h-4.5"/>'),
  revert: buttonIcon('<path d="M9 14 4 9l5-5"/><path d="M4 9h10.5a5.5 5.5 0 0 1 0 11H11"/>'),
  trash: buttonIcon(BIN_ICON),
  plus: buttonIcon('<path d="M12 5v14M5 12h14"/>'),
  download: buttonIcon('<path d="M12 3.5v12M7 10.5l5 5 5-5"/><path d="M4.5 20.5h15"/>'),
  power: buttonIcon('<path d="M12 3v8"/><path d="M6.3 6.8a8 8 0 1 0 11.4 0"/>'),
  zap: buttonIcon(BOLT_ICON),
};

const EYE_OPEN_SVG = buttonIcon('<path d="M2 12s3.6-7 10-7 10 7 10 7-3.6 7-10 7S2 12 2 12z"/><circle cx="12" cy="12" r="3"/>');
const EYE_CLOSED_SVG = buttonIcon('<path d="M3 3l18 18"/><path d="M10.6 5.1A10 10 0 0 1 12 5c6.4 0 10 7 10 7a17 17 0 0 1-3.2 4"/>' +
  '<path d="M6.6 6.6A17 17 0 0 0 2 12s3.6 7 10 7a9.8 9.8 0 0 0 5.4-1.6"/><path d="M9.9 9.9a3 3 0 0 0 4.2 4.2"/>');
const COPY_SVG = buttonIcon('<rect x="8.5" y="8.5" width="12" height="12" rx="2"/><path d="M15.5 8.5V5.5a2 2 0 0 0-2-2h-8a2 2 0 0 0-2 2v8a2 2 0 0 0 2 2h3"/>');
const CHECK_SVG = BTN_ICONS.check;
const GLOBE_SVG = buttonIcon('<circle cx="12" cy="12" r="9"/><path d="M3 12h18"/><path d="M12 3a14 14 0 0 1 0 18a14 14 0 0 1 0-18z"/>');

// ---------------------------------------------------------------------------------------------
// Brand mark: one geometry for the loader, the sidebar logo and the hand-off copy. Each copy
// has its own gradient id prefix so copies shown together do not clash.
// ---------------------------------------------------------------------------------------------

const MARK_GLYPHS = [
  { d: 'M768 832H6912L6336 1792H4288V4663L3840 5538L3392 4663V1792H1344Z', gradient: 'silver', evenOdd: true },
  { d: 'M640 2368H1856L3840 6240L5824 2368H7040L3840 6848Z', gradient: 'blue', evenOdd: false },
];

function markDefs(prefix) {
  return '<defs>' +
    '<linearGradient id="' + prefix + 'Silver" x1="0" y1="0" x2="0" y2="1">' +
    '<stop offset="0" stop-color="#F7F3F4"/><stop offset="0.5" stop-color="#E2E0E1"/><stop offset="1" stop-color="#F4F2F3"/>' +
    '</linearGradient>' +
    '<linearGradient id="' + prefix + 'Blue" x1="0" y1="0" x2="0" y2="1">' +
    '<stop offset="0" stop-color="#22CBF4"/><stop offset="0.5" stop-color="#1A95E7"/><stop offset="1" stop-color="#2C57D5"/>' +
    '</linearGradient></defs>';
}

function gradientRef(prefix, glyph) {
  return 'url(#' + prefix + (glyph.gradient === 'silver' ? 'Silver' : 'Blue') + ')';
}

function tvMarkSvg(prefix, className) {
  return '<svg class="' + className + '" viewBox="0 0 7680 7680" aria-hidden="true" focusable="false">' +
    markDefs(prefix) +
    MARK_GLYPHS.map(function (g) {
      return '<path fill="' + gradientRef(prefix, g) + '"' + (g.evenOdd ? ' fill-rule="evenodd"' : '') + ' d="' + g.d + '"/>';
    }).join('') +
    '</svg>';
}

// The loader's outline drawing: a dim track per glyph, then (optionally) a bright runner per glyph.
function tvOutlineSvg(prefix, withRunners) {
  const tracks = MARK_GLYPHS.map(function (g) {
    return '<path class="tv-track" stroke="' + gradientRef(prefix, g) + '"' + (g.evenOdd ? ' fill-rule="evenodd"' : '') + ' d="' + g.d + '"/>';
  }).join('');
  // The runners' glow is an SVG filter: CSS filters do not reach shapes inside an SVG everywhere.
  const glow = withRunners
    ? '<defs><filter id="' + prefix + 'Glow" x="-10%" y="-10%" width="120%" height="120%">' +
      '<feGaussianBlur in="SourceAlpha" stdDeviation="90" result="nearAlpha"/>' +
      '<feFlood flood-color="#38b8ff" flood-opacity="0.95"/><feComposite in2="nearAlpha" operator="in" result="near"/>' +
      '<feGaussianBlur in="SourceAlpha" stdDeviation="260" result="farAlpha"/>' +
      '<feFlood flood-color="#1a8fff" flood-opacity="0.8"/><feComposite in2="farAlpha" operator="in" result="far"/>' +
      '<feMerge><feMergeNode in="far"/><feMergeNode in="far"/><feMergeNode in="near"/><feMergeNode in="near"/>' +
      '<feMergeNode in="SourceGraphic"/></feMerge></filter></defs>'
    : '';
  const runners = withRunners ? MARK_GLYPHS.map(function (g) {
    return '<path class="tv-runner" stroke="' + gradientRef(prefix, g) + '" filter="url(#' + prefix + 'Glow)" d="' + g.d + '"/>';
  }).join('') : '';
  return '<svg viewBox="0 0 7680 7680" aria-hidden="true" focusable="false">' + markDefs(prefix) + glow + tracks + runners + '</svg>';
}

function canAnimate() {
  return typeof Element !== 'undefined' && typeof Element.prototype.animate === 'function';
}

// ---------------------------------------------------------------------------------------------
// Tabs
// ---------------------------------------------------------------------------------------------

const TABS = [
  { id: 'home', label: 'Home' },
  { divider: true },
  { id: 'basic', label: 'Basic' },
  { id: 'privacy', label: 'Privacy' },
  { id: 'power', label: 'Power' },
  { id: 'network', label: 'Network' },
  { id: 'advanced', label: 'Advanced' },
  { id: 'nvidia', label: 'NVIDIA' },
  { id: 'radeon', label: 'Radeon' },
  { id: 'mitigations', label: 'Mitigations' },
  { id: 'services', label: 'Services' },
  { id: 'bios', label: 'BIOS' },
  { id: 'cleanup', label: 'Cleanup' },
  { id: 'programs', label: 'Useful Programs' },
  { id: 'appearance', label: 'Appearance' },
  { id: 'profiles', label: 'Profiles', footer: true },
  { id: 'notifications', label: 'Notifications', footer: true },
  { id: 'account', label: 'Account', footer: true },
];

const TWEAK_CATEGORY_TABS = {
  basic: ['Basic', 'Basic', 'Core Windows optimizations.'],
  privacy: ['Privacy', 'Privacy', 'Stop Windows from collecting, tracking, and monetizing your data.'],
  power: ['Power', 'Power', 'Disable Windows power-saving features that can cause latency and stability issues.'],
  advanced: ['Advanced', 'Advanced', 'Memory management optimizations and process scheduling tweaks.'],
  nvidia: ['NVIDIA', 'NVIDIA GPU', 'NVIDIA driver optimizations, plus advanced low-level and power tweaks.'],
  radeon: ['Radeon', 'AMD Radeon GPU', 'AMD Radeon driver optimizations, plus advanced low-level and power tweaks.'],
  cleanup: ['Cleanup', 'Cleanup', 'Free up space by removing junk files that build up over time.'],
  appearance: ['Appearance', 'Appearance', 'Customize how Windows looks and behaves.'],
};

function tabIdFromCategory(category) {
  return String(category === null || category === undefined ? '' : category).toLowerCase();
}

// The screen function of a tab, or null while that screen is not part of the page.
function screenFor(tabId) {
  const category = TWEAK_CATEGORY_TABS[tabId];
  if (category) {
    return typeof renderTweakCategoryTab === 'function'
      ? function () { return renderTweakCategoryTab(category[0], category[1], category[2]); } : null;
  }
  switch (tabId) {
    case 'home': return typeof renderHomeTab === 'function' ? renderHomeTab : null;
    case 'notifications': return typeof renderNotificationsTab === 'function' ? renderNotificationsTab : null;
    case 'profiles': return typeof renderProfilesTab === 'function' ? renderProfilesTab : null;
    case 'account': return typeof renderAccountTab === 'function' ? renderAccountTab : null;
    case 'network': return typeof renderNetworkTab === 'function' ? renderNetworkTab : null;
    case 'bios': return typeof renderBiosTab === 'function' ? renderBiosTab : null;
    case 'mitigations': return typeof renderMitigationsTab === 'function' ? renderMitigationsTab : null;
    case 'services': return typeof renderServicesTab === 'function' ? renderServicesTab : null;
    case 'programs': return typeof renderProgramsTab === 'function' ? renderProgramsTab : null;
    default: return null;
  }
}

function unreadNotificationCount() {
  const items = state.session && Array.isArray(state.session.notifications) ? state.session.notifications : [];
  return items.filter(function (item) { return item && item.read !== true; }).length;
}

function renderSidebarTabs() {
  const upper = document.getElementById('sidebar-nav');
  const footer = document.getElementById('sidebar-nav-footer');
  if (upper) upper.textContent = '';
  if (footer) footer.textContent = '';
  TABS.forEach(function (tab) {
    const group = tab.footer ? footer : upper;
    if (!group) return;
    if (tab.divider) {
      const line = document.createElement('div');
      line.className = 'sidebar-nav-divider';
      line.setAttribute('role', 'separator');
      group.appendChild(line);
      return;
    }
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'nav-item' + (tab.id === state.activeTab ? ' is-active' : '');
    button.dataset.tab = tab.id;
    button.title = tab.label;
    let badge = '';
    if (tab.id === 'notifications') {
      const unread = unreadNotificationCount();
      if (unread > 0) {
        const label = unread + ' unread';
        badge = '<span class="nav-count" title="' + escapeHtml(label) + '" aria-label="' + escapeHtml(label) + '">' +
          (unread > 9 ? '9+' : String(unread)) + '</span>';
      }
    }
    button.innerHTML = '<span class="nav-icon">' + (TAB_ICONS[tab.id] || '') + '</span>' +
      '<span class="nav-label">' + escapeHtml(tab.label) + '</span>' + badge;
    button.addEventListener('click', function () {
      if (tab.id !== state.activeTab) switchTab(tab.id);
    });
    group.appendChild(button);
  });
}

let tabSwitchRunning = false;

function tabPosition(id) {
  return TABS.findIndex(function (tab) { return tab.id === id; });
}

function switchTab(tabId) {
  if (tabSwitchRunning) return;
  const main = document.getElementById('app-main');
  if (!main) {
    state.activeTab = tabId;
    renderSidebarTabs();
    renderMain();
    return;
  }
  const direction = tabPosition(tabId) > tabPosition(state.activeTab) ? 1 : -1;
  tabSwitchRunning = true;
  main.style.setProperty('--tab-dir', String(direction));
  main.classList.add('tab-leaving');
  notifyHost('trackEvent', { name: 'tab_viewed', properties: { tab: tabId } });

  document.querySelectorAll('.app-sidebar .nav-item').forEach(function (button) {
    button.classList.toggle('is-active', button.dataset.tab === tabId);
  });
  state.activeTab = tabId;

  setTimeout(function () {
    if (!main.isConnected) {
      tabSwitchRunning = false;
      return;
    }
    renderMain();
    main.classList.remove('tab-leaving');
    main.classList.add('tab-entering');
    void main.offsetWidth; // start the glide from the entering position
    requestAnimationFrame(function () {
      main.classList.remove('tab-entering');
      setTimeout(function () { tabSwitchRunning = false; }, TAB_ENTER_MS);
    });
  }, TAB_LEAVE_MS);
}

function renderPlaceholder(main, tabId) {
  const tab = TABS[tabPosition(tabId)];
  const label = tab ? tab.label : tabId;
  main.innerHTML = html`<div class="page-header"><h1 class="page-title">${label}</h1>` +
    '<p class="page-subtitle">This screen hasn\u2019t been ported to the new UI yet.</p></div>' +
    '<div class="card placeholder-card"><span class="placeholder-icon">' + (TAB_ICONS[tabId] || TAB_ICONS.programs) + '</span>' +
    '<p class="muted">Individual tabs will be ported over subsequent updates.</p></div>';
}

function renderMain() {
  const main = document.getElementById('app-main');
  if (!main) return;
  main.classList.toggle('app-main--home', state.activeTab === 'home');
  main.scrollTop = 0;
  const screen = screenFor(state.activeTab);
  if (screen) {
    const result = screen();
    if (result && typeof result.catch === 'function') result.catch(function (e) { console.error(e); });
  } else {
    renderPlaceholder(main, state.activeTab);
  }
}

// ---------------------------------------------------------------------------------------------
// Views
// ---------------------------------------------------------------------------------------------

const appEl = document.getElementById('app');
let lastRenderedView = null;
// The host opens the window at the size it uses for the login view.
let lastSizedView = 'login';

function applyViewSize(view) {
  if (view === lastSizedView || (view !== 'login' && view !== 'shell')) return;
  lastSizedView = view;
  notifyHost('resizeWindow', { view: view });
}

function paintView() {
  if (state.view === 'loading') {
    appEl.classList.remove('has-sidebar');
    renderLoader();
  } else if (state.view === 'login') {
    appEl.classList.remove('has-sidebar');
    renderLogin();
  } else {
    appEl.classList.add('has-sidebar');
    renderShell();
  }
}

// Draws state.view; a view change fades out and back in. The promise resolves once painted.
function render(options) {
  const instant = !!(options && options.instant);
  const first = lastRenderedView === null;
  const changed = !first && state.view !== lastRenderedView && !instant;
  lastRenderedView = state.view;
  if (!changed) {
    paintView();
    revealOnFirstPaint();
    return Promise.resolve();
  }
  appEl.classList.add('view-fading');
  return sleep(VIEW_FADE_MS).then(function () {
    paintView();
    requestAnimationFrame(function () { appEl.classList.remove('view-fading'); });
    revealOnFirstPaint();
  });
}

// Asks the host to show the window once the first view has really been painted.
let revealStarted = false;
async function revealOnFirstPaint() {
  if (revealStarted) return;
  revealStarted = true;
  try {
    if (document.fonts && document.fonts.ready) await document.fonts.ready;
  } catch (e) { /* reveal anyway */ }
  void document.body.offsetHeight;
  await new Promise(function (resolve) {
    const probe = document.createElement('div');
    probe.className = 'tv-probe';
    probe.style.animationDuration = REVEAL_PROBE_MS + 'ms';
    let done = false;
    const finish = function () {
      if (done) return;
      done = true;
      probe.remove();
      resolve();
    };
    probe.addEventListener('animationend', finish);
    setTimeout(finish, REVEAL_PROBE_LIMIT_MS);
    document.body.appendChild(probe);
  });
  notifyHost('revealWindow');
}

// ---------------------------------------------------------------------------------------------
// Boot loader and hand-off
// ---------------------------------------------------------------------------------------------

function renderLoader() {
  appEl.innerHTML = '<div class="tv-loader-scene"><div class="tv-loader" role="status" aria-label="Loading">' +
    tvOutlineSvg('tvLoader', true) + '</div></div>';
  if (!canAnimate()) return;
  appEl.querySelectorAll('.tv-runner').forEach(function (runner, index) {
    const length = runner.getTotalLength();
    runner.style.strokeDasharray = (0.22 * length) + ' ' + (0.78 * length);
    runner.classList.add('is-running');
    runner.animate([{ strokeDashoffset: 0 }, { strokeDashoffset: -length }], {
      duration: 1500,
      easing: 'linear',
      iterations: Infinity,
      delay: index === 0 ? 0 : -750,
    });
  });
}

function showLoginProgress() {
  const line = document.getElementById('login-progress');
  if (line) line.textContent = state.loginProgressText || '';
}

async function flyLoaderTo(view, selector, targetScale) {
  const scale = typeof targetScale === 'number' ? targetScale : 1;
  const loaderSvg = appEl.querySelector('.tv-loader svg');
  if (!loaderSvg || !canAnimate()) {
    state.view = view;
    await render();
    if (view === 'login') showLoginProgress();
    return;
  }

  const from = loaderSvg.getBoundingClientRect();
  const overlay = document.createElement('div');
  overlay.className = 'tv-handoff';
  overlay.style.left = from.left + 'px';
  overlay.style.top = from.top + 'px';
  overlay.style.width = from.width + 'px';
  overlay.style.height = from.height + 'px';
  overlay.innerHTML = tvOutlineSvg('tvHandoff', false);
  const outlines = Array.from(overlay.querySelectorAll('path'));
  outlines.forEach(function (path) {
    path.style.strokeWidth = '44';
    path.style.strokeOpacity = '1';
    path.style.fill = path.getAttribute('stroke');
    path.style.fillOpacity = '0';
  });
  document.body.appendChild(overlay);

  const cleanUp = function () {
    appEl.classList.remove('tv-handoff-active');
    appEl.style.transition = '';
    appEl.style.opacity = '';
    overlay.remove();
  };

  try {
    const fills = outlines.map(function (path) {
      return path.animate([{ fillOpacity: 0 }, { fillOpacity: 1 }], { duration: HANDOFF_FILL_MS, easing: 'ease-out', fill: 'forwards' });
    });

    appEl.classList.add('tv-handoff-active');
    state.view = view;
    // The container's own opacity transition would fight the fade below.
    appEl.style.transition = 'none';
    appEl.style.opacity = '0';
    await render({ instant: true });
    if (view === 'login') showLoginProgress();
    appEl.animate([{ opacity: 0 }, { opacity: 1 }], { duration: HANDOFF_VIEW_FADE_MS, easing: 'ease-out', fill: 'forwards' })
      .finished.then(function (animation) {
        appEl.style.opacity = '';
        animation.cancel();
        requestAnimationFrame(function () { appEl.style.transition = ''; });
      }, noop);

    const target = document.querySelector(selector);
    if (!target) {
      cleanUp();
      return;
    }
    await Promise.all(fills.map(function (a) { return a.finished; }));
    const to = target.getBoundingClientRect();
    const flightScale = (to.width * scale) / from.width;
    const dx = (to.left + to.width / 2) - (from.left + from.width / 2);
    const dy = (to.top + to.height / 2) - (from.top + from.height / 2);
    await overlay.animate([
      { transform: 'none' },
      { transform: 'translate(' + dx + 'px, ' + dy + 'px) scale(' + flightScale + ')' },
    ], { duration: HANDOFF_FLIGHT_MS, easing: 'cubic-bezier(.6, .01, .2, 1)', fill: 'forwards' }).finished;

    appEl.classList.remove('tv-handoff-active');
    await overlay.animate([{ opacity: 1 }, { opacity: 0 }], { duration: HANDOFF_FADE_MS, easing: 'ease-out', fill: 'forwards' }).finished;
    overlay.remove();
  } catch (e) {
    cleanUp();
  }
}

function holdLoader(startedAt) {
  const left = MIN_LOADER_MS - (performance.now() - startedAt);
  return left > 0 ? sleep(left) : Promise.resolve();
}

// ---------------------------------------------------------------------------------------------
// Shell
// ---------------------------------------------------------------------------------------------

function renderShell() {
  applyViewSize('shell');
  appEl.innerHTML =
    '<aside class="app-sidebar">' +
      '<div class="sidebar-brand">' +
        '<button type="button" id="sidebar-brand-link" title="Open the ' + PRODUCT_NAME + ' website">' +
          '<span class="brand-mark">' + tvMarkSvg('tvSidebar', 'brand-logo') + '</span>' +
          '<span class="brand-title">Tarvo <span class="brand-title-accent">Vexil</span></span>' +
        '</button>' +
      '</div>' +
      '<nav class="sidebar-nav" id="sidebar-nav" aria-label="Sections"></nav>' +
      '<nav class="sidebar-nav sidebar-nav--footer" id="sidebar-nav-footer" aria-label="Account"></nav>' +
      '<div class="sidebar-footer"><div id="sidebar-active-profile"></div></div>' +
    '</aside>' +
    '<main class="app-main" id="app-main"></main>';

  document.getElementById('sidebar-brand-link').addEventListener('click', function () { openExternal(WEB_ORIGIN); });
  renderSidebarTabs();
  renderMain();

  if (!(state.session && state.session.isAnonymous === true) &&
      typeof loadProfilesIfNeeded === 'function' && typeof renderSidebarActiveProfile === 'function') {
    Promise.resolve()
      .then(function () { return loadProfilesIfNeeded(); })
      .then(function () { renderSidebarActiveProfile(); })
      .catch(noop);
  }
}

// ---------------------------------------------------------------------------------------------
// Toasts
// ---------------------------------------------------------------------------------------------

const toastHost = document.createElement('div');
toastHost.id = 'toast-host';
toastHost.className = 'toast-host';
toastHost.setAttribute('role', 'status');
toastHost.setAttribute('aria-live', 'polite');
document.body.appendChild(toastHost);

function showToast(text, tone, duration) {
  const toastTone = typeof tone === 'string' && tone ? tone : 'info';
  const showMs = typeof duration === 'number' && isFinite(duration) ? duration : TOAST_DEFAULT_MS;
  const toast = document.createElement('div');
  toast.className = 'toast toast--' + toastTone;
  toast.textContent = text === null || text === undefined ? '' : String(text);
  toastHost.appendChild(toast);
  requestAnimationFrame(function () { toast.classList.add('is-visible'); });
  setTimeout(function () {
    toast.classList.remove('is-visible');
    setTimeout(function () { toast.remove(); }, TOAST_EXIT_MS);
  }, showMs);
  return toast;
}

// ---------------------------------------------------------------------------------------------
// Dialogs. The title is always plain text. The body is markup only when it is SafeHtml (built
// with the html template); any other value is shown as plain text, so host or server text can
// never become markup by accident.
// ---------------------------------------------------------------------------------------------

function fillBody(element, body) {
  if (body instanceof SafeHtml) element.innerHTML = body.html;
  else element.textContent = body === null || body === undefined ? '' : String(body);
}

// Keyboard and focus of the open dialogs, newest last. While one is open the page behind it is
// inert (no focus, no clicks), Tab cycles inside the top dialog, and Escape presses the top
// dialog's button marked data-escape (a dialog without one cannot be cancelled). A dialog is
// any ".modal-overlay" added to the body, so screens that build their own get the same rules;
// removing the overlay gives focus back to what had it when the dialog opened.
const openDialogs = [];

const FOCUSABLE = 'button, [href], input, select, textarea, summary, [tabindex]:not([tabindex="-1"])';

function focusableIn(root) {
  return Array.from(root.querySelectorAll(FOCUSABLE)).filter(function (el) {
    return !el.disabled && !el.closest('[hidden], [inert]') && el.getClientRects().length > 0;
  });
}

function syncDialogInertness() {
  const app = document.getElementById('app');
  if (app) app.inert = openDialogs.length > 0;
  openDialogs.forEach(function (entry, index) { entry.overlay.inert = index !== openDialogs.length - 1; });
}

function firstFocusTarget(dialog) {
  const marked = dialog.querySelector('[data-autofocus]');
  if (marked && focusableIn(dialog).indexOf(marked) !== -1) return marked;
  const field = focusableIn(dialog).find(function (el) { return el.matches('input, select, textarea'); });
  if (field) return field;
  const action = focusableIn(dialog).find(function (el) { return el.closest('.modal-actions'); });
  return action || dialog;
}

function adoptDialog(overlay) {
  if (openDialogs.some(function (entry) { return entry.overlay === overlay; })) return;
  const dialog = overlay.querySelector('[role="dialog"], [role="alertdialog"]') || overlay;
  if (!dialog.hasAttribute('tabindex')) dialog.setAttribute('tabindex', '-1');
  const title = dialog.querySelector('.modal-title');
  if (title && !dialog.hasAttribute('aria-labelledby') && !dialog.hasAttribute('aria-label')) {
    if (!title.id) title.id = 'modal-title-' + (++adoptDialog.count);
    dialog.setAttribute('aria-labelledby', title.id);
  }
  // The screen may already have put focus into its dialog: the opener is what had it before.
  const opener = settledFocus && settledFocus.isConnected && !overlay.contains(settledFocus) ? settledFocus : null;
  openDialogs.push({ overlay: overlay, dialog: dialog, opener: opener });
  syncDialogInertness();
  if (!dialog.contains(document.activeElement)) firstFocusTarget(dialog).focus();
}
adoptDialog.count = 0;

// The last element that had focus outside a dialog not yet taken in.
let settledFocus = null;
document.addEventListener('focusin', function (event) {
  const owner = event.target.closest ? event.target.closest('.modal-overlay') : null;
  if (!owner || openDialogs.some(function (entry) { return entry.overlay === owner; })) settledFocus = event.target;
});

function releaseClosedDialogs() {
  let reopen = null;
  const top = openDialogs[openDialogs.length - 1];
  if (top && !top.overlay.isConnected) reopen = top.opener;
  for (let i = openDialogs.length - 1; i >= 0; i--) {
    if (!openDialogs[i].overlay.isConnected) openDialogs.splice(i, 1);
  }
  syncDialogInertness();
  if (reopen === null && openDialogs.length === 0) return;
  const active = document.activeElement;
  if (active && active !== document.body && active.isConnected) return;
  // A screen that redrew itself meanwhile has replaced the opener: its successor has its id.
  if (reopen && !reopen.isConnected && reopen.id) reopen = document.getElementById(reopen.id);
  if (reopen && reopen.isConnected && !reopen.closest('[inert]')) reopen.focus();
  else if (openDialogs.length) firstFocusTarget(openDialogs[openDialogs.length - 1].dialog).focus();
}

new MutationObserver(function (records) {
  records.forEach(function (record) {
    record.addedNodes.forEach(function (node) {
      if (node.nodeType === 1 && node.classList.contains('modal-overlay')) adoptDialog(node);
    });
  });
  releaseClosedDialogs();
}).observe(document.body, { childList: true });

document.addEventListener('keydown', function (event) {
  const top = openDialogs[openDialogs.length - 1];
  if (!top || event.defaultPrevented) return;
  if (event.key === 'Escape') {
    event.preventDefault();
    const cancel = top.dialog.querySelector('[data-escape]');
    if (cancel && !cancel.disabled) cancel.click();
    return;
  }
  if (event.key !== 'Tab') return;
  const items = focusableIn(top.dialog);
  event.preventDefault();
  if (!items.length) {
    top.dialog.focus();
    return;
  }
  const at = items.indexOf(document.activeElement);
  const next = event.shiftKey ? (at <= 0 ? items.length - 1 : at - 1) : (at === -1 || at === items.length - 1 ? 0 : at + 1);
  items[next].focus();
}, true);

function openModal(options, classes, buttons) {
  return new Promise(function (resolve) {
    const overlay = document.createElement('div');
    overlay.className = 'modal-overlay';
    const dialog = document.createElement('div');
    dialog.className = classes.join(' ');
    dialog.setAttribute('role', 'dialog');
    dialog.setAttribute('aria-modal', 'true');

    const title = document.createElement('h2');
    title.className = 'modal-title';
    title.textContent = options.title === null || options.title === undefined ? '' : String(options.title);
    const body = document.createElement('div');
    body.className = 'modal-body';
    fillBody(body, options.body);
    const actions = document.createElement('div');
    actions.className = 'modal-actions';

    const close = function (value) {
      overlay.remove();
      resolve(value);
    };
    buttons.forEach(function (spec) {
      const button = document.createElement('button');
      button.type = 'button';
      button.className = spec.className;
      button.textContent = spec.label;
      if (spec.escape) button.setAttribute('data-escape', '');
      if (spec.autofocus) button.setAttribute('data-autofocus', '');
      button.addEventListener('click', function () { close(spec.value); });
      actions.appendChild(button);
    });
    overlay.addEventListener('click', function (event) {
      if (event.target === overlay && !options.answerRequired) close(options.outsideValue);
    });

    dialog.appendChild(title);
    dialog.appendChild(body);
    dialog.appendChild(actions);
    overlay.appendChild(dialog);
    document.body.appendChild(overlay);
  });
}

// `answerRequired`: only a button answers. Neither Escape nor a click beside the dialog picks
// the cancel answer, for a question where that answer is the riskier one; the confirm button
// then has the focus, so that Enter gives the safe answer too.
function showConfirm(options) {
  const o = options || {};
  const classes = ['modal'];
  if (o.wide) classes.push('modal--wide');
  const required = o.answerRequired === true;
  return openModal({ title: o.title, body: o.body, outsideValue: false, answerRequired: required }, classes, [
    { label: o.cancelLabel === undefined ? 'Cancel' : String(o.cancelLabel), className: 'btn', value: false, escape: !required },
    { label: o.confirmLabel === undefined ? 'Confirm' : String(o.confirmLabel), className: o.danger ? 'btn btn-danger' : 'btn btn-primary',
      value: true, autofocus: required },
  ]);
}

function showAlert(options) {
  const o = options || {};
  const tone = typeof o.tone === 'string' && o.tone ? o.tone : 'info';
  const classes = ['modal', 'modal--' + tone];
  if (o.wide) classes.push('modal--wide');
  return openModal({ title: o.title, body: o.body, outsideValue: undefined }, classes, [
    { label: o.dismissLabel === undefined ? 'Close' : String(o.dismissLabel), className: 'btn btn-primary', value: undefined, escape: true },
  ]);
}

// ---------------------------------------------------------------------------------------------
// Title bar and resize ring
// ---------------------------------------------------------------------------------------------

function setMaximizedLook(maximized) {
  document.body.classList.toggle('win-maximized', maximized);
  const button = document.getElementById('tb-max');
  if (!button) return;
  const squareIcon = button.querySelector('.tb-icon-max');
  const restoreIcon = button.querySelector('.tb-icon-restore');
  // The icons are SVG elements, which have no hidden property: set the attribute itself.
  if (squareIcon) squareIcon.toggleAttribute('hidden', maximized);
  if (restoreIcon) restoreIcon.toggleAttribute('hidden', !maximized);
  const label = maximized ? 'Restore' : 'Maximize';
  button.setAttribute('aria-label', label);
  button.title = label;
}

function wireTitleBar() {
  const minButton = document.getElementById('tb-min');
  const maxButton = document.getElementById('tb-max');
  const closeButton = document.getElementById('tb-close');
  const bar = document.getElementById('titlebar');
  if (!minButton || !maxButton || !closeButton || !bar) return;

  minButton.addEventListener('click', function () { notifyHost('windowAction', { action: 'min' }); });
  maxButton.addEventListener('click', function () { notifyHost('windowAction', { action: 'max' }); });
  closeButton.addEventListener('click', function () { notifyHost('windowAction', { action: 'close' }); });

  const onControl = function (event) {
    const node = event.target;
    return !!(node && node.closest && node.closest('.titlebar-btn, [data-titlebar-no-drag]'));
  };
  bar.addEventListener('mousedown', function (event) {
    if (event.button !== 0 || onControl(event)) return;
    notifyHost('dragWindow');
  });
  bar.addEventListener('dblclick', function (event) {
    if (onControl(event)) return;
    notifyHost('windowAction', { action: 'max' });
  });

  document.querySelectorAll('.resize-grip').forEach(function (grip) {
    grip.addEventListener('mousedown', function (event) {
      if (event.button !== 0) return;
      const code = parseInt(grip.getAttribute('data-resize'), 10);
      if (!code) return;
      event.preventDefault();
      notifyHost('startEdgeResize', { ht: code });
    });
  });
}
