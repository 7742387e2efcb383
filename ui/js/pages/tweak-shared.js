/* Helpers of the tweak pages that the other feature pages share: group heading icons, the
   program icon chip and the attribute-selector escape. */

const groupGlyph = function (body) { return lineIcon(body, 14, 1.8); };

// Heading icons by group title; a title without one shows the title alone, so a new server
// group needs no page change.
const GROUP_ICONS = {
  'NIC Features': groupGlyph('<path d="M10 14a4 4 0 0 0 5.7 0l3-3a4 4 0 0 0-5.7-5.7l-1 1"/><path d="M14 10a4 4 0 0 0-5.7 0l-3 3a4 4 0 0 0 5.7 5.7l1-1"/>'),
  'CPU mitigations': groupGlyph('<rect x="7" y="7" width="10" height="10" rx="1.5"/><path d="M10 3v4M14 3v4M10 17v4M14 17v4M3 10h4M3 14h4M17 10h4M17 14h4"/>'),
  Services: groupGlyph('<rect x="4" y="4" width="16" height="6.5" rx="1.5"/><rect x="4" y="13.5" width="16" height="6.5" rx="1.5"/><path d="M8 7.25h.01M8 16.75h.01"/>'),
};

function groupIconHtml(title) {
  const glyph = Object.prototype.hasOwnProperty.call(GROUP_ICONS, title) ? GROUP_ICONS[title] : '';
  return glyph ? '<span class="group-icon">' + glyph + '</span>' : '';
}

// A backslash before every character other than ASCII letters, digits, "_" and "-", for use
// inside an attribute selector.
function cssEscape(text) {
  return String(text === null || text === undefined ? '' : text).replace(/[^A-Za-z0-9_-]/g, function (c) { return '\\' + c; });
}

// The icon chip of a row: the image, replaced by the fallback icon when it cannot be loaded
// (or removed without one); without an image the chip holds the fallback icon.
function programIconEl(url, fallbackIconHtml) {
  const chip = document.createElement('div');
  chip.className = 'tweak-row-icon';
  const fallback = function () {
    chip.textContent = '';
    if (fallbackIconHtml) chip.innerHTML = fallbackIconHtml;
    else chip.remove();
  };
  if (url) {
    const image = document.createElement('img');
    image.className = 'tweak-row-logo';
    image.alt = '';
    image.addEventListener('error', fallback, { once: true });
    image.src = url;
    chip.appendChild(image);
  } else if (fallbackIconHtml) {
    chip.innerHTML = fallbackIconHtml;
  }
  return chip;
}

// Runs an apply behind its button: the button shows "Applying…" while the host works and
// gets its icon and label back afterwards. A rejected call counts as a failed reply with
// the error's text (or "Apply failed."). A failed reply shows the error alert under
// `failTitle`; the reply is given back either way.
async function applyFromButton(buttonId, buttonHtml, failTitle, type, payload, timeoutMs) {
  const button = document.getElementById(buttonId);
  if (button) {
    button.disabled = true;
    button.innerHTML = '<span>Applying\u2026</span>';
  }
  const reply = await bridge.call(type, payload, timeoutMs).catch(function (error) {
    return { success: false, message: error && error.message ? error.message : 'Apply failed.' };
  });
  if (button && button.isConnected) {
    button.disabled = false;
    button.innerHTML = buttonHtml;
  }
  if (!reply || reply.success !== true) {
    const message = reply && reply.message ? String(reply.message) : 'An unexpected error occurred.';
    showAlert({ title: failTitle, body: html`<p>${message}</p>`, tone: 'error' });
  }
  return reply;
}

Object.assign(testExports, { groupIconHtml: groupIconHtml, cssEscape: cssEscape, programIconEl: programIconEl });
