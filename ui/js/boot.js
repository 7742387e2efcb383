/* Boot: assets, the first session, the loader hand-off and the test hook. */

// ---------------------------------------------------------------------------------------------
// Load
// ---------------------------------------------------------------------------------------------

function isLoggedIn(session) {
  return !!session && session.loggedIn === true;
}

// Brand images and the display faces are prepared while the loader runs, so the first view
// paints without a late image or font swap.
function prepareAssets() {
  ['images/vexil-logo-8k.png', 'images/vexil-icon.png'].forEach(function (src) {
    const image = new Image();
    image.src = src;
    if (typeof image.decode === 'function') image.decode().catch(noop);
  });
  if (document.fonts && typeof document.fonts.load === 'function') {
    ['400 14px Inter', '600 14px Inter', '700 14px Inter', '600 24px "Source Serif Pro"', '400 16px "Source Serif Pro"']
      .forEach(function (font) { document.fonts.load(font).catch(noop); });
  }
}

async function boot() {
  prepareAssets();
  state.view = 'loading';
  render();
  const loaderShownAt = performance.now();

  state.credentials = await bridge.call('getStoredCredentials').catch(function () { return null; });
  state.session = await bridge.call('getSession').catch(function () { return null; });

  if (!isLoggedIn(state.session)) {
    const refresh = await bridge.call('tryRefreshTokenLogin').catch(function () { return null; });
    if (refresh && refresh.success === true) {
      state.session = await bridge.call('getSession').catch(function () { return {}; });
    } else if (refresh && typeof refresh.reason === 'string' && refresh.reason) {
      state.loginProgressText = refresh.reason;
    }
  }

  if (!isLoggedIn(state.session) && state.credentials && state.credentials.anonymousModePersisted === true) {
    const anonymous = await bridge.call('bootstrapAnonymous').catch(function () { return null; });
    if (anonymous && anonymous.ok === true) {
      state.session = await bridge.call('getSession').catch(function () { return {}; });
    }
  }

  await holdLoader(loaderShownAt);

  if (isLoggedIn(state.session)) await flyLoaderTo('shell', '.sidebar-brand .brand-mark .brand-logo', 1);
  else await flyLoaderTo('login', '.auth-hero-mark', 0.58);

  // The update screens own the check; it starts after the first view is painted.
  if (typeof checkAndPromptForUpdate === 'function') {
    Promise.resolve().then(checkAndPromptForUpdate).catch(noop);
  }
}

wireTitleBar();
bridge.on('windowStateChanged', function (payload) {
  setMaximizedLook(!!payload && payload.maximized === true);
});
bridge.call('getWindowState').then(function (reply) {
  setMaximizedLook(!!reply && reply.maximized === true);
}, noop);

// Tests of the page define window.__vexilTest before the script runs; the host never does.
if (window.__vexilTest && typeof window.__vexilTest === 'object') {
  Object.assign(window.__vexilTest, {
    bridge: bridge, state: state, render: render, flyLoaderTo: flyLoaderTo, switchTab: switchTab, renderSidebarTabs: renderSidebarTabs,
    showToast: showToast, showAlert: showAlert, showConfirm: showConfirm, escapeHtml: escapeHtml, html: html,
    formatBytes: formatBytes, tabIdFromCategory: tabIdFromCategory, TABS: TABS, TAB_ICONS: TAB_ICONS, BTN_ICONS: BTN_ICONS,
    EYE_OPEN_SVG: EYE_OPEN_SVG, EYE_CLOSED_SVG: EYE_CLOSED_SVG, COPY_SVG: COPY_SVG, CHECK_SVG: CHECK_SVG,
  }, testExports);
}

boot();
