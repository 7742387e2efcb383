/* The home tab: release notes, videos, the guide card and tech news from the home feed. The
   three cards load independently; the host shares one fetch among them. */

let homeNewsItems = [];
let homeVideoItems = [];

function webDomain() {
  return WEB_ORIGIN.replace(/^https?:\/\//, '');
}

function homeExpandButton(kind, label) {
  return '<button type="button" class="home-card-expand" data-feed="' + kind + '" title="Open full list" aria-label="' +
    label + '" hidden>' + '<svg viewBox="0 0 24 24" width="14" height="14" fill="none" stroke="currentColor" stroke-width="2">' +
    '<path d="M15 3h6v6"/><path d="M9 21H3v-6"/><path d="M21 3l-7 7"/><path d="M3 21l7-7"/></svg></button>';
}

function homeDisplayName() {
  const session = state.session || {};
  if (typeof session.displayName === 'string' && session.displayName.trim() !== '') return session.displayName;
  if (typeof session.email === 'string' && session.email.indexOf('@') > 0) return session.email.split('@')[0];
  return '';
}

// Without a name (no account, or one without a name or address) the greeting stands alone.
function homeHeading() {
  const name = homeDisplayName();
  return name ? 'Welcome back, ' + name : 'Welcome back';
}

async function renderHomeTab() {
  const main = document.getElementById('app-main');
  if (!main) return;
  main.innerHTML = html`<div class="page-header"><h1 class="page-title">${homeHeading()}</h1>` +
    '<p class="page-subtitle">Latest updates, tech news, and new videos &mdash; at a glance.</p></div>' +
    '<div class="home-layout">' +
    '<section class="card home-updates" id="home-updates"><div class="home-card-head"><h2 class="card-title">Latest updates</h2>' +
    '<button type="button" class="btn home-updates-changelog" id="home-updates-changelog" title="Open the full changelog on ' +
    escapeHtml(webDomain()) + '">Changelog</button></div>' +
    '<div class="home-card-body home-card-loading" id="home-updates-body">Loading\u2026</div></section>' +
    '<div class="home-row"><div class="home-col">' +
    '<section class="card home-videos" id="home-videos"><div class="home-card-head"><h2 class="card-title">From the channel</h2>' +
    homeExpandButton('videos', 'Open full video list') + '</div>' +
    '<div class="home-card-body home-card-loading" id="home-videos-body">Loading\u2026</div></section>' +
    '<button type="button" class="card home-guide" id="home-guide"><span class="home-guide-title">Read the full guide</span>' +
    '<span class="home-guide-text">Setup walkthrough, feature deep-dives, and recommended tweak orderings. Opens in your browser.</span></button>' +
    '</div><div class="home-col">' +
    '<section class="card home-news" id="home-news"><div class="home-card-head"><h2 class="card-title">Tech news</h2>' +
    homeExpandButton('news', 'Open full news list') + '</div>' +
    '<div class="home-card-body home-card-loading" id="home-news-body">Loading\u2026</div></section>' +
    '</div></div></div>';
  document.getElementById('home-guide').addEventListener('click', function () { openExternal(WEB_ORIGIN + '/guide'); });
  document.getElementById('home-updates-changelog').addEventListener('click', function () { openExternal(WEB_ORIGIN + '/updates'); });
  main.querySelectorAll('.home-card-expand').forEach(function (button) {
    button.addEventListener('click', function () { showFeedModal(button.dataset.feed); });
  });
  main.addEventListener('click', onHomeFeedClick);
  // Independent: one slow feed never holds up the others.
  loadHomeUpdates();
  loadHomeNews();
  loadHomeVideos();
}

// Rows of the news and video lists carry their address; a click opens it in the browser.
function onHomeFeedClick(event) {
  const row = event.target && event.target.closest ? event.target.closest('.home-news-link, .home-video') : null;
  if (row && row.dataset.url) openExternal(row.dataset.url);
}

function homeBody(id) {
  return state.activeTab === 'home' ? document.getElementById(id) : null;
}

function debugLine(reply) {
  return reply && typeof reply.debugError === 'string' && reply.debugError !== ''
    ? '<br><small class="muted"><code>' + escapeHtml(reply.debugError) + '</code></small>' : '';
}

function truncate(text, limit) {
  const s = text === null || text === undefined ? '' : String(text);
  const chars = Array.from(s);
  if (chars.length <= limit) return s;
  return chars.slice(0, limit).join('').replace(/\s+$/, '') + '\u2026';
}

function formatDate(value) {
  const date = new Date(value);
  if (value === null || value === undefined || isNaN(date.getTime())) return '';
  return date.toLocaleDateString(undefined, { month: 'short', day: 'numeric', year: 'numeric' });
}

function relativeAge(value, longForm) {
  if (value === null || value === undefined || value === '') return '';
  const date = new Date(value);
  if (isNaN(date.getTime())) return '';
  const seconds = Math.max(0, (Date.now() - date.getTime()) / 1000);
  if (seconds < 60) return 'just now';
  if (seconds < 3600) return Math.floor(seconds / 60) + 'm ago';
  if (seconds < 86400) return Math.floor(seconds / 3600) + 'h ago';
  if (seconds < 7 * 86400) return Math.floor(seconds / 86400) + 'd ago';
  return longForm(date);
}

function formatRelativeTime(value) {
  return relativeAge(value, function (date) { return formatDate(date.toISOString()); });
}

// One unit with one decimal below ten of it, none from ten on; a value that would round up
// to a thousand of its unit is shown in the next unit (999 999 is "1M", never "1000K").
function formatViewCount(value) {
  const n = Number(value);
  if (typeof value !== 'number' || !isFinite(n) || !(n > 0)) return '';
  const units = [[1e9, 'B'], [1e6, 'M'], [1e3, 'K']];
  const shown = function (scaled) {
    const text = scaled < 10 ? (Math.round(scaled * 10) / 10).toFixed(1) : String(Math.round(scaled));
    return text.replace(/\.0$/, '');
  };
  for (let i = 0; i < units.length; i++) {
    const unit = units[i];
    if (n < unit[0]) continue;
    const scaled = n / unit[0];
    const rounded = scaled < 10 ? Math.round(scaled * 10) / 10 : Math.round(scaled);
    if (rounded >= 1000 && i > 0) return shown(n / units[i - 1][0]) + units[i - 1][1];
    return shown(scaled) + unit[1];
  }
  const whole = Math.round(n);
  return whole >= 1000 ? '1K' : String(whole);
}

function kindBadge(update) {
  return update.isMinor === true ? '<span class="home-badge is-minor">Minor</span>' : '<span class="home-badge">Major</span>';
}

async function loadHomeUpdates() {
  let reply;
  try {
    reply = await bridge.call('getHomeUpdates');
  } catch (e) {
    const body = homeBody('home-updates-body');
    if (body) body.textContent = 'Couldn\u2019t load updates.';
    return;
  }
  const body = homeBody('home-updates-body');
  if (!body) return;
  const items = [reply && reply.major, reply && reply.minor].filter(isPlainObject);
  if (items.length === 0) {
    body.innerHTML = 'No updates posted yet.' + debugLine(reply);
    return;
  }
  body.classList.remove('home-card-loading');
  body.innerHTML = '<div class="home-updates-row' + (items.length === 1 ? ' home-updates-row--single' : '') + '">' +
    items.map(function (update, index) {
      return '<button type="button" class="home-update home-update--clickable" data-index="' + index + '">' +
        '<span class="home-update-head"><span class="home-update-title">' + renderDiscordMarkdown(update.title) + '</span>' +
        kindBadge(update) + '</span>' +
        '<span class="home-update-preview">' + renderDiscordMarkdown(truncate(update.body, 320)) + '</span>' +
        '<span class="home-update-date muted">' + escapeHtml(formatDate(update.timestamp)) + '</span></button>';
    }).join('') + '</div>';
  body.querySelectorAll('.home-update--clickable').forEach(function (tile) {
    tile.addEventListener('click', function () { showUpdateDetail(items[Number(tile.dataset.index)]); });
  });
}

// The dialog that was opened last.
function lastModal() {
  const overlays = document.querySelectorAll('.modal-overlay');
  return overlays.length ? overlays[overlays.length - 1].querySelector('.modal') : null;
}

function showUpdateDetail(update) {
  const shown = showAlert({
    title: '',
    body: new SafeHtml('<div class="home-update-detail"><div class="muted">' + escapeHtml(formatDate(update.timestamp)) + '</div>' +
      '<div class="md">' + renderDiscordMarkdown(update.body) + '</div></div>'),
    wide: true,
    dismissLabel: 'Close',
  });
  // The dialog writes its title as text; this one is the page's own rendering.
  const title = lastModal() && lastModal().querySelector('.modal-title');
  if (title) title.innerHTML = renderDiscordMarkdown(update.title) + ' ' + kindBadge(update);
  return shown;
}

function setExpandVisible(kind, visible) {
  const button = document.querySelector('.home-card-expand[data-feed="' + kind + '"]');
  if (button) button.hidden = !visible;
}

async function loadHomeNews() {
  setExpandVisible('news', false);
  let reply;
  try {
    reply = await bridge.call('getHomeNews');
  } catch (e) {
    const body = homeBody('home-news-body');
    if (body) body.textContent = 'Couldn\u2019t load news.';
    return;
  }
  const body = homeBody('home-news-body');
  if (!body) return;
  const items = reply && Array.isArray(reply.items) ? reply.items.filter(isPlainObject) : [];
  homeNewsItems = items.length > 0 ? items : homeNewsItems;
  if (items.length === 0) {
    body.innerHTML = 'No news right now.' + debugLine(reply);
    return;
  }
  body.classList.remove('home-card-loading');
  body.innerHTML = '<div class="home-news-list">' + renderNewsItemsHtml(items) + '</div>';
  hideBrokenImages(body);
  setExpandVisible('news', true);
}

function hideBrokenImages(root) {
  root.querySelectorAll('img[data-hide-on-error]').forEach(function (img) {
    img.addEventListener('error', function () { img.hidden = true; });
  });
}

function renderNewsItemsHtml(items) {
  return items.map(function (item) {
    const meta = [item.source, formatRelativeTime(item.publishedAt)].filter(function (part) {
      return typeof part === 'string' && part !== '';
    }).join(' \u00b7 ');
    const thumb = typeof item.thumbnail === 'string' && item.thumbnail !== ''
      ? '<img class="home-news-thumb" loading="lazy" alt="" data-hide-on-error src="' + escapeHtml(item.thumbnail) + '">' : '';
    return '<button type="button" class="home-news-link" data-url="' + escapeHtml(item.url) + '">' + thumb +
      '<span class="home-news-text"><span class="home-news-title">' + escapeHtml(item.title) + '</span>' +
      '<span class="home-news-meta muted">' + escapeHtml(meta) + '</span></span></button>';
  }).join('');
}

async function loadHomeVideos() {
  setExpandVisible('videos', false);
  let reply;
  try {
    reply = await bridge.call('getHomeVideos');
  } catch (e) {
    const body = homeBody('home-videos-body');
    if (body) body.textContent = 'Couldn\u2019t load videos.';
    return;
  }
  const body = homeBody('home-videos-body');
  if (!body) return;
  let videos = reply && Array.isArray(reply.items) ? reply.items.filter(isPlainObject) : [];
  if (videos.length === 0 && reply) videos = [reply.latest, reply.recommended].filter(isPlainObject);
  homeVideoItems = videos.length > 0 ? videos : homeVideoItems;
  if (videos.length === 0) {
    body.innerHTML = 'Couldn\u2019t load videos.' + debugLine(reply);
    return;
  }
  body.classList.remove('home-card-loading');
  body.innerHTML = '<div class="home-videos-list">' + renderVideoItemsHtml(videos) + '</div>';
  hideBrokenImages(body);
  setExpandVisible('videos', true);
}

function renderVideoItemsHtml(videos) {
  return videos.map(function (video, index) {
    const views = formatViewCount(video.views);
    const meta = [views === '' ? '' : views + ' views', formatRelativeTime(video.published)].filter(function (part) {
      return part !== '';
    }).join(' \u00b7 ');
    const thumb = typeof video.thumbnail === 'string' && video.thumbnail !== ''
      ? '<img class="home-video-thumb" loading="lazy" alt="" data-hide-on-error src="' + escapeHtml(video.thumbnail) + '">' : '';
    return '<button type="button" class="home-video" data-url="' + escapeHtml(video.url) + '">' + thumb +
      (index === 0 ? '<span class="home-video-eyebrow">Latest</span>' : '') +
      '<span class="home-video-title">' + escapeHtml(video.title) + '</span>' +
      '<span class="home-video-meta muted">' + escapeHtml(meta) + '</span></button>';
  }).join('');
}

function showFeedModal(kind) {
  const news = kind === 'news';
  const items = news ? homeNewsItems : homeVideoItems;
  if (!items || items.length === 0) return undefined;
  const rows = news
    ? '<div class="home-news-list home-news-list--modal">' + renderNewsItemsHtml(items) + '</div>'
    : '<div class="home-videos-list home-videos-list--modal">' + renderVideoItemsHtml(items) + '</div>';
  const shown = showAlert({ title: news ? 'Tech news' : 'From the channel', body: new SafeHtml(rows), wide: true, dismissLabel: 'Close' });
  const modal = lastModal();
  if (modal) {
    modal.classList.add('modal--feed');
    modal.addEventListener('click', onHomeFeedClick);
    hideBrokenImages(modal);
  }
  return shown;
}

Object.assign(testExports, {
  renderHomeTab: renderHomeTab, formatViewCount: formatViewCount, formatRelativeTime: formatRelativeTime,
  truncate: truncate, showFeedModal: showFeedModal,
});
