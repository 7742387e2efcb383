/* The notifications tab: the session's notifications with read marks, a filter, and the
   notification settings pop-over. One set of listeners sits on the feed container; repaints
   replace only its content. */

let notifFilter = 'all';
let notifSettingsOpen = false;
let notifSettings = null;

function notifItems() {
  return state.session && Array.isArray(state.session.notifications)
    ? state.session.notifications.filter(isPlainObject) : [];
}

// A notification's id as its digits: the host's ids are 64-bit, which a JavaScript number
// does not hold beyond 2^53 (the bridge keeps those as their digits). Anything else is no id.
function notifId(item) {
  const id = item.id;
  if (typeof id === 'string' && /^-?\d+$/.test(id)) return id;
  if (typeof id === 'number' && Number.isSafeInteger(id)) return String(id);
  return null;
}

function notifKindLabel(kind) {
  if (kind === 'youtube') return 'New video';
  if (kind === 'update') return 'Update';
  return '';
}

function notifRelativeTime(value) {
  return relativeAge(value, function (date) { return date.toLocaleDateString(); });
}

function notifGroupLabel(createdAt) {
  const date = new Date(createdAt);
  if (createdAt === null || createdAt === undefined || isNaN(date.getTime())) return 'Earlier';
  const today = new Date();
  today.setHours(0, 0, 0, 0);
  const start = today.getTime();
  const t = date.getTime();
  if (t >= start) return 'Today';
  if (t >= start - 86400000) return 'Yesterday';
  if (t >= start - 6 * 86400000) return 'This week';
  return 'Earlier';
}

function renderNotificationsTab() {
  const main = document.getElementById('app-main');
  if (!main) return;
  main.innerHTML = '<div class="page-header"><h1 class="page-title">Notifications</h1>' +
    '<p class="page-subtitle">New videos, updates, and announcements.</p></div>' +
    '<div class="notif-feed" id="notif-feed"></div>';
  const feed = document.getElementById('notif-feed');
  feed.addEventListener('click', onNotifFeedClick);
  feed.addEventListener('keydown', onNotifFeedKeydown);
  feed.addEventListener('change', onNotifSettingChange);
  repaintNotifFeed();
}

// The feed is drawn anew: a control that had the focus (the settings button, a filter) gives
// it to its successor.
function repaintNotifFeed() {
  const feed = document.getElementById('notif-feed');
  if (!feed) return;
  const focused = document.activeElement && feed.contains(document.activeElement) ? document.activeElement : null;
  const again = focused && focused.classList.contains('notif-gear') ? '.notif-gear'
    : focused && focused.classList.contains('notif-filter') ? '.notif-filter[data-filter="' + focused.dataset.filter + '"]' : null;
  feed.innerHTML = notifFeedHtml();
  hideBrokenImages(feed);
  const successor = again ? feed.querySelector(again) : null;
  if (successor) successor.focus();
}

function notifFeedHtml() {
  const items = notifItems();
  const unread = items.filter(function (item) { return item.read !== true; }).length;
  const pill = function (filter, label, count, accent) {
    return '<button type="button" class="notif-filter' + (notifFilter === filter ? ' is-active' : '') + '" data-filter="' + filter + '">' +
      label + ' <span class="notif-count' + (accent ? ' is-accent' : '') + '">' + count + '</span></button>';
  };
  let out = '<div class="notif-toolbar"><div class="notif-filters">' + pill('all', 'All', items.length, false) +
    pill('unread', 'Unread', unread, unread > 0) + '</div>' +
    '<div class="notif-actions"><button type="button" class="btn notif-readall"' + (unread === 0 ? ' disabled' : '') + '>Mark all read</button>' +
    '<button type="button" class="notif-gear' + (notifSettingsOpen ? ' is-open' : '') + '" title="Notification settings" aria-label="Notification settings"' +
    ' aria-controls="notif-settings-pop" aria-expanded="' + (notifSettingsOpen ? 'true' : 'false') + '">' +
    '<svg viewBox="0 0 24 24" width="16" height="16" fill="none" stroke="currentColor" stroke-width="2"><circle cx="12" cy="12" r="3"/>' +
    '<path d="M19.4 15a1.7 1.7 0 0 0 .3 1.8l.1.1a2 2 0 1 1-2.8 2.8l-.1-.1a1.7 1.7 0 0 0-1.8-.3 1.7 1.7 0 0 0-1 1.5V21a2 2 0 1 1-4 0v-.1a1.7 1.7 0 0 0-1.1-1.5 1.7 1.7 0 0 0-1.8.3l-.1.1a2 2 0 1 1-2.8-2.8l.1-.1a1.7 1.7 0 0 0 .3-1.8 1.7 1.7 0 0 0-1.5-1H3a2 2 0 1 1 0-4h.1a1.7 1.7 0 0 0 1.5-1.1 1.7 1.7 0 0 0-.3-1.8l-.1-.1a2 2 0 1 1 2.8-2.8l.1.1a1.7 1.7 0 0 0 1.8.3H9a1.7 1.7 0 0 0 1-1.5V3a2 2 0 1 1 4 0v.1a1.7 1.7 0 0 0 1 1.5 1.7 1.7 0 0 0 1.8-.3l.1-.1a2 2 0 1 1 2.8 2.8l-.1.1a1.7 1.7 0 0 0-.3 1.8V9a1.7 1.7 0 0 0 1.5 1H21a2 2 0 1 1 0 4h-.1a1.7 1.7 0 0 0-1.5 1z"/></svg></button>' +
    '</div></div>';
  if (notifSettingsOpen) {
    out += '<div class="notif-settings-pop" id="notif-settings-pop"><h2 class="notif-settings-title">Notification settings</h2>' +
      '<div class="notif-settings-body" id="notif-settings-body">' + (notifSettings ? notifSettingsBodyHtml(notifSettings) : 'Loading\u2026') +
      '</div></div>';
  }
  const shown = items.filter(function (item) { return notifFilter !== 'unread' || item.read !== true; });
  if (items.length === 0) {
    out += '<div class="notif-empty"><div class="notif-empty-title">No notifications yet</div>' +
      '<div class="muted">New videos and updates will land here.</div></div>';
  } else if (shown.length === 0) {
    out += '<div class="notif-empty"><div class="notif-empty-title">You\u2019re all caught up</div>' +
      '<div class="muted">No unread notifications.</div></div>';
  } else {
    let group = null;
    out += '<div class="notif-list">';
    shown.forEach(function (item) {
      const label = notifGroupLabel(item.createdAt);
      if (label !== group) {
        group = label;
        out += '<div class="notif-group">' + escapeHtml(label) + '</div>';
      }
      out += notifCardHtml(item);
    });
    out += '</div>';
  }
  return out;
}

function notifCardHtml(item) {
  const read = item.read === true;
  const kindLabel = notifKindLabel(item.kind);
  const hasBody = item.body !== null && item.body !== undefined && item.body !== '';
  const hasImage = typeof item.imageUrl === 'string' && item.imageUrl !== '';
  return '<div class="notif-card ' + (read ? 'is-read' : 'is-unread') + '" role="button" tabindex="0"' +
    ' data-id="' + escapeHtml(notifId(item)) + '" data-kind="' + escapeHtml(item.kind) + '" data-url="' + escapeHtml(item.url) + '">' +
    '<div class="notif-card-head">' + (kindLabel ? '<span class="notif-kind">' + escapeHtml(kindLabel) + '</span>' : '') +
    '<span class="notif-time muted">' + escapeHtml(notifRelativeTime(item.createdAt)) + '</span>' +
    (read ? '' : '<span class="notif-dot" title="Unread"></span>') + '</div>' +
    '<div class="notif-card-title">' + renderDiscordMarkdown(item.title) + '</div>' +
    (hasBody ? '<div class="notif-card-body">' + renderDiscordMarkdown(item.body) + '</div>' : '') +
    (hasImage ? '<img class="notif-card-thumb" loading="lazy" alt="" src="' + escapeHtml(item.imageUrl) + '" data-hide-on-error>' : '') +
    '</div>';
}

function notifSettingsBodyHtml(settings) {
  const row = function (key, title, text, on, disabled) {
    return '<label class="notif-set-row' + (disabled ? ' is-disabled' : '') + '"><span class="notif-set-text">' +
      '<span class="notif-set-title">' + title + '</span><span class="muted">' + text + '</span></span>' +
      '<input type="checkbox" role="switch" class="notif-switch" data-key="' + key + '"' + (on ? ' checked' : '') + (disabled ? ' disabled' : '') + '></label>';
  };
  const locked = settings.prefsAvailable !== true;
  const note = typeof settings.message === 'string' && settings.message !== '' ? settings.message : 'Sign in to customize categories.';
  return (locked ? '<p class="notif-set-note muted">' + escapeHtml(note) + '</p>' : '') +
    row('youtube', 'New videos', 'New uploads on the channel', settings.youtube === true, locked) +
    row('updates', 'Updates', 'New releases of the utility', settings.updates === true, locked) +
    '<hr class="notif-set-sep">' +
    row('closedApp', 'Notify when closed', 'Background check that shows toasts while the app isn\u2019t running', settings.closedApp === true, false);
}

async function loadNotifSettings() {
  const reply = await bridge.call('getNotificationSettings').catch(function () { return null; });
  notifSettings = isPlainObject(reply)
    ? {
      youtube: reply.youtube === true, updates: reply.updates === true, closedApp: reply.closedApp === true,
      prefsAvailable: reply.prefsAvailable === true, message: typeof reply.message === 'string' ? reply.message : null,
    }
    : { youtube: true, updates: true, closedApp: false, prefsAvailable: false };
  // A repaint may have replaced the body meanwhile.
  const body = document.getElementById('notif-settings-body');
  if (body) body.innerHTML = notifSettingsBodyHtml(notifSettings);
}

function onNotifFeedClick(event) {
  const target = event.target && event.target.nodeType === 1 ? event.target : event.target && event.target.parentElement;
  if (!target) return;
  if (target.closest('.notif-gear')) {
    notifSettingsOpen = !notifSettingsOpen;
    repaintNotifFeed();
    // Preferences that could not be read are asked for again at the next opening.
    if (notifSettingsOpen && (!notifSettings || notifSettings.prefsAvailable !== true)) loadNotifSettings();
    return;
  }
  if (target.closest('.notif-settings-pop')) return;
  if (notifSettingsOpen) {
    notifSettingsOpen = false;
    repaintNotifFeed();
  }
  const pill = target.closest('.notif-filter');
  if (pill) {
    notifFilter = pill.dataset.filter === 'unread' ? 'unread' : 'all';
    repaintNotifFeed();
    return;
  }
  if (target.closest('.notif-readall')) {
    markAllNotifsRead();
    return;
  }
  const card = target.closest('.notif-card');
  if (!card) return;
  let link = card.dataset.url || '';
  if (!link && card.dataset.kind === 'update') link = WEB_ORIGIN + '/updates';
  if (link) openExternal(link);
  if (card.dataset.id !== '') markNotifRead(card.dataset.id);
}

function onNotifFeedKeydown(event) {
  if (event.key === 'Escape' && notifSettingsOpen) {
    event.preventDefault();
    notifSettingsOpen = false;
    repaintNotifFeed();
    const gear = document.querySelector('#notif-feed .notif-gear');
    if (gear) gear.focus();
    return;
  }
  if (event.key !== 'Enter' && event.key !== ' ') return;
  const card = event.target && event.target.closest ? event.target.closest('.notif-card') : null;
  if (!card || card !== event.target) return;
  event.preventDefault();
  onNotifFeedClick({ target: card });
}

function onNotifSettingChange(event) {
  const input = event.target;
  if (!input || !input.classList || !input.classList.contains('notif-switch')) return;
  const key = input.dataset.key;
  if (!notifSettings || (key !== 'youtube' && key !== 'updates' && key !== 'closedApp')) return;
  if (key !== 'closedApp' && notifSettings.prefsAvailable !== true) return;
  const settings = notifSettings;
  const wanted = input.checked === true;
  settings[key] = wanted;
  // Preferences that were never read are not sent: stand-in values would replace the user's.
  const change = { closedApp: settings.closedApp === true };
  if (settings.prefsAvailable === true) {
    change.youtube = settings.youtube === true;
    change.updates = settings.updates === true;
  }
  bridge.call('setNotificationSettings', change)
    .catch(function (error) { return { success: false, message: error && error.message ? String(error.message) : '' }; })
    .then(function (reply) {
      if (isPlainObject(reply) && reply.success === true) return;
      // Not done: the switch shows what holds, and the host says why.
      if (settings[key] === wanted) settings[key] = !wanted;
      const shown = document.querySelector('.notif-switch[data-key="' + key + '"]');
      if (shown && notifSettings === settings) shown.checked = settings[key] === true;
      const text = isPlainObject(reply) && typeof reply.message === 'string' && reply.message ? reply.message : '';
      showToast(text || 'The notification setting could not be changed.', 'error');
    });
}

function replaceNotifications(mark) {
  state.session = Object.assign({}, state.session, {
    notifications: notifItems().map(function (item) { return mark(item) ? Object.assign({}, item, { read: true }) : item; }),
  });
}

function markNotifRead(id) {
  const item = notifItems().find(function (n) { return notifId(n) === id; });
  if (!item || item.read === true) return;
  replaceNotifications(function (n) { return notifId(n) === id; });
  notifyHost('markNotificationRead', { notificationId: wholeNumberForHost(id) });
  afterNotifChange();
}

function markAllNotifsRead() {
  replaceNotifications(function () { return true; });
  notifyHost('markNotificationRead', { all: true });
  afterNotifChange();
}

function afterNotifChange() {
  renderSidebarTabs();
  repaintNotifFeed();
}

Object.assign(testExports, { renderNotificationsTab: renderNotificationsTab, notifGroupLabel: notifGroupLabel });
