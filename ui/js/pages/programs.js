/* The Useful Programs tab: catalog programs downloaded, checked and started by the host. */

const PROGRAM_DOWNLOAD_TIMEOUT_MS = 600000;

async function renderProgramsTab() {
  const main = document.getElementById('app-main');
  if (!main) return;
  main.innerHTML = '<div class="page-header"><h1 class="page-title">Useful Programs</h1>' +
    '<p class="page-subtitle">Trusted third-party utilities. Downloads are fetched on demand and launched automatically.</p></div>' +
    '<div class="card"><div class="tweak-list" id="programs-list"><div class="tweak-loading">Loading programs\u2026</div></div></div>';
  const reply = await bridge.call('getPrograms').catch(function () { return null; });
  if (state.activeTab !== 'programs') return;
  const list = document.getElementById('programs-list');
  if (!list) return;
  list.textContent = '';
  const programs = reply && Array.isArray(reply.programs) ? reply.programs : [];
  programs.forEach(function (program) {
    if (!program || typeof program !== 'object') return;
    list.appendChild(programRow(program));
  });
  // Never a blank card: a failed read and an empty catalog both say so.
  if (!list.firstChild) {
    const empty = document.createElement('div');
    empty.className = 'tweak-empty';
    empty.textContent = reply ? 'No programs available right now.' : 'Couldn\u2019t load the programs. Open this tab again to retry.';
    list.appendChild(empty);
  }
}

function programRow(program) {
  const id = String(program.id === undefined || program.id === null ? '' : program.id);
  const name = String(program.name === undefined || program.name === null ? '' : program.name);
  const row = document.createElement('div');
  row.className = 'tweak-row';
  row.dataset.programId = id;
  row.appendChild(programIconEl(typeof program.iconUrl === 'string' ? program.iconUrl : '', TAB_ICONS.programs));
  const info = document.createElement('div');
  info.className = 'tweak-info';
  const title = document.createElement('div');
  title.className = 'tweak-name';
  title.textContent = name;
  const blurb = document.createElement('div');
  blurb.className = 'tweak-blurb';
  blurb.textContent = program.blurb === undefined || program.blurb === null ? '' : String(program.blurb);
  info.append(title, blurb);
  const control = document.createElement('div');
  control.className = 'tweak-control';
  const button = document.createElement('button');
  button.type = 'button';
  button.className = 'btn btn-run';
  button.textContent = 'Download';
  button.addEventListener('click', function () { onProgramDownload(id, name, button); });
  control.appendChild(button);
  row.append(info, control);
  return row;
}

async function onProgramDownload(id, name, button) {
  button.disabled = true;
  button.textContent = 'Downloading\u2026';
  state.programDownloads.add(id);
  const reply = await bridge.call('downloadProgram', { name: id }, PROGRAM_DOWNLOAD_TIMEOUT_MS).catch(function (error) {
    return { success: false, message: error && error.message ? error.message : 'Failed' };
  });
  state.programDownloads.delete(id);
  button.disabled = false;
  button.textContent = 'Download';
  // A copy the host had already (and tested again) is only launched.
  if (reply && reply.success === true) showToast(name + (reply.downloaded === false ? ' launched.' : ' downloaded and launched.'), 'success');
  else showToast(reply && reply.message ? String(reply.message) : 'Download failed.', 'error');
}

bridge.on('downloadProgress', function (payload) {
  if (!payload || payload.id === undefined || payload.id === null) return;
  const id = String(payload.id);
  if (!state.programDownloads.has(id)) return;
  const row = document.querySelector('.tweak-row[data-program-id="' + cssEscape(id) + '"]');
  const button = row ? row.querySelector('.btn-run') : null;
  if (!button) return;
  const label = payload.phase === 'extracting' ? 'Extracting' : 'Downloading';
  const percent = typeof payload.percent === 'number' && isFinite(payload.percent) ? Math.round(payload.percent) : 0;
  button.textContent = label + '\u2026 ' + percent + '%';
});

Object.assign(testExports, { renderProgramsTab: renderProgramsTab });
