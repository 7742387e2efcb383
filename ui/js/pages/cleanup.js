/* The Cleanup tab's statistics card and activity log, filled into the slots the tweak pages
   leave for them ("cleanup-stats-card", "cleanup-logs-card"). */

async function refreshCleanupStatsCard() {
  const slot = document.getElementById('cleanup-stats-card');
  if (!slot) return;
  const reply = await bridge.call('getCleanupStats').catch(function () { return null; });
  const session = reply && typeof reply.session === 'number' ? reply.session : 0;
  const allTime = reply && typeof reply.allTime === 'number' ? reply.allTime : 0;
  if (!slot.isConnected) return;
  slot.innerHTML = '<div class="card cleanup-stats">' +
    '<div class="cleanup-stat"><div class="cleanup-stat-label">Freed this session</div>' +
    '<div class="cleanup-stat-value">' + escapeHtml(formatBytes(session)) + '</div></div>' +
    '<div class="cleanup-stat"><div class="cleanup-stat-label">Freed all-time</div>' +
    '<div class="cleanup-stat-value">' + escapeHtml(formatBytes(allTime)) + '</div></div></div>';
}

function cleanupLogLine(text) {
  const line = document.createElement('div');
  line.className = 'cleanup-log-line';
  line.textContent = text;
  return line;
}

function renderCleanupLogsCard() {
  const slot = document.getElementById('cleanup-logs-card');
  if (!slot) return;
  slot.innerHTML = '<div class="card cleanup-logs"><div class="cleanup-logs-head">' +
    '<span class="cleanup-logs-title">Activity log</span>' +
    '<button type="button" class="btn btn-sm cleanup-logs-clear">Clear</button></div>' +
    '<div class="cleanup-logs-body" id="cleanup-logs-body"></div></div>';
  const body = slot.querySelector('#cleanup-logs-body');
  if (state.cleanupLogs.length === 0) {
    const empty = document.createElement('div');
    empty.className = 'cleanup-logs-empty';
    empty.textContent = 'No activity yet. Run a cleanup above to see progress here.';
    body.appendChild(empty);
  } else {
    state.cleanupLogs.forEach(function (text) { body.appendChild(cleanupLogLine(text)); });
  }
  body.scrollTop = body.scrollHeight;
  slot.querySelector('.cleanup-logs-clear').addEventListener('click', function () {
    state.cleanupLogs = [];
    renderCleanupLogsCard();
  });
}

bridge.on('cleanupProgress', function (payload) {
  if (!payload || typeof payload.line !== 'string' || payload.line === '') return;
  state.cleanupLogs.push(payload.line);
  if (state.cleanupLogs.length > CLEANUP_LOG_LIMIT) state.cleanupLogs.splice(0, state.cleanupLogs.length - CLEANUP_LOG_LIMIT);
  const body = document.getElementById('cleanup-logs-body');
  if (!body) return;
  const empty = body.querySelector('.cleanup-logs-empty');
  if (empty) empty.remove();
  body.appendChild(cleanupLogLine(payload.line));
  while (body.childElementCount > CLEANUP_LOG_LIMIT) body.firstElementChild.remove();
  body.scrollTop = body.scrollHeight;
});

// A cleanup deletes for good, so a run first says what it will remove (when the host can
// count it, and the folders when it names them) and asks; when the host counted nothing there
// is nothing to ask about, and the run goes ahead (it deletes nothing and says so). Runs of
// other tabs ask nothing.
async function confirmCleanupRun(tweak) {
  if (state.activeTab !== 'cleanup') return true;
  const preview = await bridge.call('getCleanupPreview', { id: tweak.id }).catch(function () { return null; });
  const known = isPlainObject(preview) && preview.known === true &&
    typeof preview.items === 'number' && typeof preview.bytes === 'number';
  if (known && preview.items === 0) return true;
  const folders = isPlainObject(preview) && Array.isArray(preview.folders)
    ? preview.folders.filter(function (f) { return typeof f === 'string' && f !== ''; }) : [];
  const what = known
    ? preview.items + (preview.items === 1 ? ' item' : ' items') + ' (' + formatBytes(preview.bytes) + ')'
    : 'what it finds';
  const body = folders.length
    ? html`<p>This permanently deletes ${what} in these folders:</p><ul class="cleanup-folders">${folders.map(function (f) {
      return html`<li>${f}</li>`;
    })}</ul><p>It can\u2019t be undone.</p>`
    : html`<p>This permanently deletes ${what}. It can\u2019t be undone.</p>`;
  const confirmed = await showConfirm({ title: textOf(tweak.name) + '?', body: body, confirmLabel: 'Delete', danger: true });
  return confirmed === true;
}

Object.assign(testExports, { refreshCleanupStatsCard: refreshCleanupStatsCard, renderCleanupLogsCard: renderCleanupLogsCard });
