/* The Account tab: the account's identity, its linked sign-ins, the analytics note and sign
   out; in an anonymous session, the way to log in or create an account. Every text from the
   session goes in as plain text or through escapeHtml. */

const USER_SILHOUETTE_ICON = '<svg viewBox="0 0 24 24" width="40" height="40" fill="none" stroke="currentColor"' +
  ' stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true" focusable="false">' +
  '<circle cx="12" cy="8" r="4"/><path d="M4 20.5c1.4-3.6 4.4-5.5 8-5.5s6.6 1.9 8 5.5"/></svg>';

function nonEmptyText(value) {
  return typeof value === 'string' && value !== '' ? value : '';
}

function accountDisplayName(session) {
  const displayName = nonEmptyText(session.displayName);
  if (displayName) return displayName;
  const email = nonEmptyText(session.email);
  const local = email ? email.split('@')[0] : '';
  return local || 'Licensed user';
}

function accountLinkedText(session) {
  const linked = [];
  if (session.discordLinked === true) {
    const user = nonEmptyText(session.discordUsername);
    linked.push(user ? 'Discord (' + user + ')' : 'Discord');
  }
  if (session.googleLinked === true) {
    const mail = nonEmptyText(session.googleEmail);
    linked.push(mail ? 'Google (' + mail + ')' : 'Google');
  }
  return linked.length ? linked.join(', ') : 'None';
}

function resetProfileState() {
  state.profiles = [];
  state.activeProfileId = null;
  state.profileDirty = false;
  state.activeProfileApplied = false;
  state.profilesLoaded = false;
}

async function leaveSessionForLogin(message) {
  const reply = await bridge.call(message).catch(function () { return null; });
  // The host refuses only when the saved login could not be removed: staying here is honest.
  if (reply && reply.ok === false && typeof reply.error === 'string' && reply.error) {
    showToast(reply.error, 'error');
    return;
  }
  state.session = null;
  state.view = 'login';
  state.activeTab = 'home';
  if (message === 'logout') resetProfileState();
  state.credentials = await bridge.call('getStoredCredentials').catch(function () { return null; });
  render();
}

function renderAnonymousAccount(main) {
  main.innerHTML =
    '<header class="page-header"><h1 class="page-title">Account</h1>' +
      '<p class="page-subtitle">You&rsquo;re using ' + PRODUCT_NAME + ' without an account.</p></header>' +
    '<section class="card account-anon-card">' +
      '<div class="account-anon-icon">' + USER_SILHOUETTE_ICON + '</div>' +
      '<h2 class="account-anon-title">Log in to your account</h2>' +
      '<p class="account-anon-text">With an account, your tweak profiles are saved and follow you to every PC. ' +
        'Log in or create one to get started.</p>' +
      '<div class="account-anon-actions">' +
        '<button type="button" class="btn btn-primary" id="anon-log-in">Log in</button>' +
        '<button type="button" class="btn" id="anon-create-account">Create account</button>' +
      '</div>' +
    '</section>';
  document.getElementById('anon-log-in').addEventListener('click', function () { leaveSessionForLogin('exitAnonymous'); });
  document.getElementById('anon-create-account').addEventListener('click', function () {
    openExternal(WEB_ORIGIN + '/account/register');
  });
}

function renderAccountTab() {
  const main = document.getElementById('app-main');
  if (!main) return;
  const session = state.session || {};
  if (session.isAnonymous === true) {
    renderAnonymousAccount(main);
    return;
  }
  const name = accountDisplayName(session);
  const first = Array.from(name)[0];
  const initial = first ? first.toUpperCase() : '?';
  main.innerHTML =
    '<header class="page-header"><h1 class="page-title">Account</h1>' +
      '<p class="page-subtitle">Your account on this PC.</p></header>' +
    '<section class="card account-profile">' +
      '<div class="account-avatar" aria-hidden="true">' + escapeHtml(initial) + '</div>' +
      '<div class="account-identity">' +
        '<div class="account-name">' + escapeHtml(name) + '</div>' +
        '<div class="account-email">' + escapeHtml(nonEmptyText(session.email)) + '</div>' +
      '</div>' +
    '</section>' +
    '<section class="card">' +
      '<h2 class="card-title">Sign-in methods</h2>' +
      '<div class="info-row"><span class="info-label">Linked</span>' +
        '<span class="info-value">' + escapeHtml(accountLinkedText(session)) + '</span></div>' +
    '</section>' +
    '<section class="card">' +
      '<h2 class="card-title">Privacy</h2>' +
      '<div class="account-toggle-title">Usage analytics</div>' +
      '<p class="account-note">We collect usage analytics tied to your account or installation, covering which ' +
        'features and tweaks are used plus the app and Windows version, to prioritise improvements.</p>' +
    '</section>' +
    '<section class="card">' +
      '<h2 class="card-title">Session</h2>' +
      '<div class="account-session-row"><div><div class="account-toggle-title">Sign out</div>' +
        '<p class="account-note">Log out of this account on this device.</p></div>' +
        '<button type="button" class="btn" id="account-logout">Sign out</button></div>' +
    '</section>';
  document.getElementById('account-logout').addEventListener('click', function (event) {
    event.currentTarget.disabled = true;
    leaveSessionForLogin('logout').finally(function () {
      const button = document.getElementById('account-logout');
      if (button) button.disabled = false;
    });
  });
}
