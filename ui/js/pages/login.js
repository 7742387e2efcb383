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
