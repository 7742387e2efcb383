/* The login view. */

// ---------------------------------------------------------------------------------------------
// Login screen
// ---------------------------------------------------------------------------------------------

function renderLogin() {
  applyViewSize('login');
  appEl.innerHTML =
    '<main class="centered login-scene">' +
      '<div class="login-aurora" aria-hidden="true"></div>' +
      '<section class="auth-card">' +
        '<div class="auth-hero">' +
          '<img class="auth-hero-mark" src="images/vexil-icon.png" width="64" height="64" alt="">' +
          '<h1>Welcome to the Tarvo&nbsp;Vexil</h1>' +
        '</div>' +
        '<div class="auth-progress" id="login-progress"></div>' +
        '<div class="oauth-buttons login-rise" data-rise="0">' +
          '<button type="button" class="btn btn-primary btn-block" id="login-browser">' + GLOBE_SVG + 'Log in with your browser</button>' +
        '</div>' +
        '<p class="auth-link login-rise" data-rise="1">Don&rsquo;t have an account? ' +
          '<button type="button" class="auth-link-btn">Register</button></p>' +
        '<div class="auth-divider auth-divider--secondary login-rise" data-rise="2">or just try it out</div>' +
        '<button type="button" class="btn btn-outline btn-block login-rise" data-rise="3" id="login-anonymous">Continue without an account</button>' +
      '</section>' +
    '</main>';

  const hero = appEl.querySelector('.auth-hero-mark');
  hero.addEventListener('error', function () { hero.style.visibility = 'hidden'; });
  appEl.querySelector('.auth-link-btn').addEventListener('click', function () {
    openExternal(WEB_ORIGIN + '/account/register');
  });
  document.getElementById('login-browser').addEventListener('click', function () {
    if (typeof startBrowserLogin === 'function') startBrowserLogin();
  });
  document.getElementById('login-anonymous').addEventListener('click', continueWithoutAccount);
}

async function continueWithoutAccount() {
  const button = document.getElementById('login-anonymous');
  if (!button || button.disabled) return;
  const label = button.textContent;
  button.disabled = true;
  button.textContent = 'Loading\u2026';
  const reply = await bridge.call('bootstrapAnonymous').catch(function () { return null; });
  if (!reply || reply.ok !== true) {
    state.loginProgressText = (reply && typeof reply.error === 'string' && reply.error)
      ? reply.error : 'Couldn\u2019t load Lite. Check your connection and try again.';
    showLoginProgress();
    button.disabled = false;
    button.textContent = label;
    return;
  }
  state.session = await bridge.call('getSession').catch(function () { return {}; });
  state.view = 'shell';
  render();
}

// ---------------------------------------------------------------------------------------------
// Browser login dialog. Server and host texts reach it only as plain text (textContent).
// ---------------------------------------------------------------------------------------------

const BROWSER_AUTH_DEFAULT_POLL_S = 3;
const BROWSER_AUTH_MIN_POLL_S = 1;
const COPY_FEEDBACK_MS = 1500;

let browserAuthTimer = null;   // the pending poll's timer
let browserAuthPoll = null;    // the current dialog's poll function
let browserAuthNudged = false; // a nudge arrived while a poll was on its way
let browserAuthInFlight = false;
// Bumped by every open and close: an answer that arrives for an older dialog does nothing,
// so closing the dialog really cancels the login.
let browserAuthGeneration = 0;

function browserAuthPollMs(seconds) {
  const value = typeof seconds === 'number' && isFinite(seconds) && seconds !== 0 ? seconds : BROWSER_AUTH_DEFAULT_POLL_S;
  return Math.max(BROWSER_AUTH_MIN_POLL_S, value) * 1000;
}

// The approval page to name to the user: the server's own address for this login (without
// the code it carries), else the web origin's device-login page.
function deviceLoginLabel(verificationUrl) {
  try {
    const url = new URL(verificationUrl);
    if (url.protocol === 'https:' && url.host) return url.host + url.pathname.replace(/\/+$/, '');
  } catch (e) { /* not an address: fall back to the web origin */ }
  let host = WEB_ORIGIN;
  try { host = new URL(WEB_ORIGIN).host; } catch (e) { /* keep the setting as it stands */ }
  return host + '/device-login';
}

const BROWSER_AUTH_WAITING_TEXT = 'Waiting for you to approve in the browser\u2026';
const BROWSER_AUTH_NO_BROWSER_TEXT =
  'Your browser couldn\u2019t be opened. Visit the address below in any browser and enter this code.';

// Opens the approval page; when the host could not start a browser, the dialog says so and
// shows the address and code to enter by hand.
async function openBrowserAuthPage(verificationUrl, live) {
  const reply = isHttpsUrl(verificationUrl)
    ? await bridge.call('openExternal', { url: verificationUrl }).catch(function () { return null; }) : null;
  if (!live()) return;
  const opened = !!reply && reply.ok === true;
  const status = document.getElementById('browser-auth-status');
  if (status) status.textContent = opened ? BROWSER_AUTH_WAITING_TEXT : BROWSER_AUTH_NO_BROWSER_TEXT;
  const disclose = document.getElementById('browser-auth-disclose');
  if (disclose && !opened) disclose.open = true;
}

function stopBrowserAuthPolling() {
  if (browserAuthTimer !== null) clearTimeout(browserAuthTimer);
  browserAuthTimer = null;
  browserAuthPoll = null;
  browserAuthNudged = false;
}

function closeBrowserAuth() {
  stopBrowserAuthPolling();
  browserAuthGeneration++;
  const overlay = document.getElementById('browser-auth-modal');
  if (overlay) overlay.remove();
}

function showBrowserAuthResult(kind, text) {
  const body = document.getElementById('browser-auth-body');
  const result = document.getElementById('browser-auth-result');
  if (body) body.hidden = true;
  if (!result) return;
  result.className = 'browser-auth-result browser-auth-result--' + kind;
  result.textContent = text;
  result.hidden = false;
}

function buildBrowserAuthDialog() {
  const overlay = document.createElement('div');
  overlay.className = 'modal-overlay';
  overlay.id = 'browser-auth-modal';
  overlay.innerHTML =
    '<div class="modal browser-auth-card" role="dialog" aria-modal="true" aria-labelledby="browser-auth-title">' +
      '<div class="browser-auth-brand">' +
        '<img class="login-brand-logo" src="images/vexil-logo-8k.png" width="40" height="40" alt="">' +
        '<div><h2 class="modal-title" id="browser-auth-title">Log in with your browser</h2>' +
        '<p class="browser-auth-lead" id="browser-auth-lead">Starting login&hellip;</p></div>' +
      '</div>' +
      '<div class="browser-auth-body" id="browser-auth-body" hidden>' +
        '<div class="browser-auth-waiting"><span class="spinner" aria-hidden="true"></span>' +
          '<span id="browser-auth-status">Waiting for you to approve in the browser&hellip;</span></div>' +
        '<details class="browser-auth-disclose" id="browser-auth-disclose">' +
          '<summary>Browser didn&rsquo;t open?</summary>' +
          '<p>Visit <button type="button" class="auth-link-btn" id="browser-auth-link"></button> in any browser and enter this code:</p>' +
          '<div class="browser-auth-code-row"><code class="browser-auth-code" id="browser-auth-code"></code>' +
            '<button type="button" class="btn" id="browser-auth-code-copy" title="Copy code">Copy</button></div>' +
          '<button type="button" class="btn btn-outline" id="browser-auth-open">Re-open browser</button>' +
        '</details>' +
      '</div>' +
      '<div class="browser-auth-result" id="browser-auth-result" role="status" hidden></div>' +
      '<div class="modal-actions"><button type="button" class="btn" id="browser-auth-cancel" data-escape>Cancel</button></div>' +
    '</div>';
  overlay.querySelector('#browser-auth-link').textContent = deviceLoginLabel();
  const logo = overlay.querySelector('.login-brand-logo');
  logo.addEventListener('error', function () { logo.style.visibility = 'hidden'; });
  overlay.querySelector('#browser-auth-cancel').addEventListener('click', closeBrowserAuth);
  return overlay;
}

async function startBrowserLogin() {
  if (document.getElementById('browser-auth-modal')) return;
  const generation = ++browserAuthGeneration;
  const overlay = buildBrowserAuthDialog();
  document.body.appendChild(overlay);
  const live = function () {
    return generation === browserAuthGeneration && document.getElementById('browser-auth-modal') === overlay;
  };

  const start = await bridge.call('startBrowserAuth').catch(function () { return null; });
  if (!live()) return;
  if (!start || start.success !== true) {
    document.getElementById('browser-auth-lead').hidden = true; // no login was started
    showBrowserAuthResult('err', (start && typeof start.reason === 'string' && start.reason)
      ? start.reason : 'Couldn\u2019t start login. Check your connection and try again.');
    return;
  }
  const sessionId = start.sessionId;
  const userCode = typeof start.userCode === 'string' ? start.userCode : '';
  const verificationUrl = start.verificationUrl;
  document.getElementById('browser-auth-lead').textContent = 'Approve the login in your browser to finish.';
  document.getElementById('browser-auth-link').textContent = deviceLoginLabel(verificationUrl);
  document.getElementById('browser-auth-code').textContent = userCode;
  document.getElementById('browser-auth-body').hidden = false;

  const reopen = function () { openBrowserAuthPage(verificationUrl, live); };
  document.getElementById('browser-auth-open').addEventListener('click', reopen);
  document.getElementById('browser-auth-link').addEventListener('click', reopen);
  const copyButton = document.getElementById('browser-auth-code-copy');
  copyButton.addEventListener('click', function () {
    const done = function () {
      copyButton.textContent = 'Copied';
      setTimeout(function () { copyButton.textContent = 'Copy'; }, COPY_FEEDBACK_MS);
    };
    try {
      navigator.clipboard.writeText(userCode).then(done, noop);
    } catch (e) { /* no clipboard: nothing to show */ }
  });
  openBrowserAuthPage(verificationUrl, live);

  const intervalMs = browserAuthPollMs(start.pollIntervalSeconds);
  // The code's own expiry; NaN when the start reply gives none that reads.
  const expiresAt = typeof start.expiresAt === 'string' ? Date.parse(start.expiresAt) : NaN;
  const poll = async function () {
    browserAuthTimer = null;
    if (!live()) return;
    browserAuthInFlight = true;
    const reply = await bridge.call('pollBrowserAuth', { sessionId: sessionId })
      .catch(function () { return null; });
    browserAuthInFlight = false;
    if (!live()) return; // closed meanwhile: an approval no longer completes anything
    // A call the page could not complete (rejected, timed out) passes, as the host's "pending"
    // does: the login goes on until the code itself has expired.
    const status = reply ? reply.status : (Date.now() >= expiresAt ? 'expired' : 'pending');
    if (status === 'approved' && typeof reply.token === 'string' && reply.token) {
      document.getElementById('browser-auth-status').textContent = 'Approved. Finishing login\u2026';
      completeBrowserLogin(sessionId, reply.token, live);
      return;
    }
    if (status === 'denied') {
      stopBrowserAuthPolling();
      showBrowserAuthResult('denied', 'You denied the login. Close this and try again.');
      return;
    }
    if (status === 'expired') {
      stopBrowserAuthPolling();
      showBrowserAuthResult('err', 'Login code expired. Close this and try again.');
      return;
    }
    if (status === 'failed') { // the host ended the login and says why
      stopBrowserAuthPolling();
      showBrowserAuthResult('err', (typeof reply.reason === 'string' && reply.reason) || 'Login failed.');
      return;
    }
    const now = browserAuthNudged;
    browserAuthNudged = false;
    browserAuthTimer = setTimeout(poll, now ? 0 : intervalMs);
  };
  browserAuthPoll = poll;
  browserAuthTimer = setTimeout(poll, intervalMs);
}

async function completeBrowserLogin(sessionId, token, live) {
  stopBrowserAuthPolling();
  const reply = await bridge.call('completeBrowserAuth', { sessionId: sessionId, token: token })
    .catch(function (error) {
      return { success: false, reason: (error && error.message) || 'Login failed.' };
    });
  if (reply && reply.success === true) {
    // The host holds the session now, also when the dialog was closed meanwhile. The loader
    // shows while the session is read, so the window is never an empty dark frame.
    closeBrowserAuth();
    state.view = 'loading';
    render({ instant: true });
    state.session = await bridge.call('getSession').catch(function () { return {}; });
    state.view = 'shell';
    render();
    return;
  }
  if (!live()) return;
  showBrowserAuthResult('err', (reply && typeof reply.reason === 'string' && reply.reason) ? reply.reason : 'Login failed.');
}

testExports.browserAuthPollMs = browserAuthPollMs;

bridge.on('browserAuthNudge', function () {
  if (!browserAuthPoll) return;
  if (browserAuthTimer !== null) {
    clearTimeout(browserAuthTimer);
    browserAuthTimer = null;
    browserAuthPoll();
  } else if (browserAuthInFlight) {
    browserAuthNudged = true;
  }
});
