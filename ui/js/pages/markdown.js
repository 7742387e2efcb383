/* The markdown of release notes and notifications: each line escaped first, then a small set of
   inline forms, links and line-start forms (headings, quotes, list items), so the output holds only markup the page wrote. */

const MD_INLINE = [
  [/\*\*\*(.+?)\*\*\*/g, '<strong><em>$1</em></strong>'],
  [/\*\*(.+?)\*\*/g, '<strong>$1</strong>'],
  [/\*(.+?)\*/g, '<em>$1</em>'],
  [/__(.+?)__/g, '<u>$1</u>'],
  [/~~(.+?)~~/g, '<s>$1</s>'],
  [/`(.+?)`/g, '<code>$1</code>'],
  [/\|\|(.+?)\|\|/g, '$1'],
];
// A target runs to the first blank or ")"; "<" and ">" can only be the page's own tags here
// (the line is escaped), so a target never takes them in.
const MD_LINK = /\[([^\]]+)\]\(((?:\/|http:\/\/|https:\/\/)[^\s)<>]*)\)/g;

function mdLink(match, label, target) {
  let href = null;
  if (target.indexOf('https://') === 0) href = target;
  else if (target.charAt(0) === '/' && target.charAt(1) !== '/') href = WEB_ORIGIN + target;
  if (href === null) return label;
  return '<a href="' + href + '" data-external="' + href + '">' + label + '</a>';
}

function mdInline(text) {
  let out = text;
  MD_INLINE.forEach(function (rule) { out = out.replace(rule[0], rule[1]); });
  return out.replace(MD_LINK, mdLink);
}

function renderDiscordMarkdown(text) {
  if (text === null || text === undefined || text === '') return '';
  const lines = String(text).replace(/\r\n?/g, '\n').split('\n').map(function (raw) {
    const line = escapeHtml(raw);
    const heading = /^(#{1,3}) /.exec(line);
    if (heading) {
      return { kind: 'heading', html: '<span class="md-h' + heading[1].length + '">' + mdInline(line.slice(heading[0].length)) + '</span>' };
    }
    if (line.indexOf('&gt; ') === 0) return { kind: 'quote', html: '<span class="md-quote">' + mdInline(line.slice(5)) + '</span>' };
    if (line === '&gt;') return { kind: 'quote', html: '<span class="md-quote"></span>' };
    const item = /^\s*[-*] (.*)$/.exec(line);
    if (item) return { kind: 'item', html: '<li>' + mdInline(item[1]) + '</li>' };
    return { kind: 'text', html: mdInline(line) };
  });
  let out = '';
  lines.forEach(function (line, i) {
    const prev = i > 0 ? lines[i - 1] : null;
    if (prev && prev.kind === 'item' && line.kind !== 'item') out += '</ul>';
    if (prev) {
      // A list is a block of its own: no line break next to it.
      const joined = prev.kind === 'heading' || line.kind === 'heading' || (prev.kind === 'quote' && line.kind === 'quote') ||
        prev.kind === 'item' || line.kind === 'item';
      if (!joined) out += '<br>';
    }
    if (line.kind === 'item' && (!prev || prev.kind !== 'item')) out += '<ul class="md-list">';
    out += line.html;
  });
  if (lines.length && lines[lines.length - 1].kind === 'item') out += '</ul>';
  return out;
}

Object.assign(testExports, { renderDiscordMarkdown: renderDiscordMarkdown });
