// The page as the window host loads it: one HTML text with the style sheet and the script
// inlined and the fonts and brand images as data URLs. When the project's own tool that prints
// the host's document is built, that text is used; otherwise the same rules are applied here.
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

export const repoRoot = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..', '..');
export const uiDir = join(repoRoot, 'ui');

export const FONT_FILES = [
  'inter-latin.woff2',
  'inter-latin-ext.woff2',
  'sourceserifpro-400-latin.woff2',
  'sourceserifpro-400-latin-ext.woff2',
  'sourceserifpro-600-latin.woff2',
  'sourceserifpro-600-latin-ext.woff2',
];

export const ONE_PIXEL_PNG =
  'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=';

function readText(dir, name) {
  const path = join(dir, name);
  if (!existsSync(path)) return '';
  let text = readFileSync(path, 'utf8');
  if (text.charCodeAt(0) === 0xfeff) text = text.slice(1);
  return text;
}

function readBytes(dir, name) {
  const path = join(dir, name);
  return existsSync(path) ? readFileSync(path) : null;
}

// Exact, case-sensitive replacement of every occurrence (no pattern characters involved).
function replaceAll(text, needle, replacement) {
  return text.split(needle).join(replacement);
}

function imageDataUrl(dir, name) {
  const bytes = readBytes(dir, name);
  return bytes ? 'data:image/png;base64,' + bytes.toString('base64') : ONE_PIXEL_PNG;
}

// The page's script, joined from its parts as the build joins it: core, shell, the screens in
// name order, boot, inside one private scope.
export function joinPageScript(dir = uiDir) {
  const pagesDir = join(dir, 'js', 'pages');
  const pages = existsSync(pagesDir)
    ? readdirSync(pagesDir).filter((name) => name.endsWith('.js')).sort().map((name) => 'js/pages/' + name) : [];
  const parts = ['js/core.js', 'js/shell.js', ...pages, 'js/boot.js']
    .map((name) => readText(dir, name)).filter((text) => text !== '');
  if (parts.length === 0) return '';
  return "(function () {\n'use strict';\n" + parts.map((text) => text + '\n').join('') + '})();\n';
}

// The parser reads CR LF and a lone CR as LF; the texts are hashed and inlined in that form.
function withLineFeeds(text) {
  return text.replace(/\r\n?/g, '\n');
}

function hashSource(text) {
  return "'sha256-" + createHash('sha256').update(text, 'utf8').digest('base64') + "'";
}

// The document's content policy: only its own style sheet and script, by their hashes; only
// its own fonts and images, and https images.
export function contentPolicy(style, script) {
  return "default-src 'none'; script-src " + hashSource(script) + '; style-src ' + hashSource(style) +
    "; img-src data: https:; font-src data:; connect-src 'none'; frame-src 'none'; worker-src 'none'; " +
    "object-src 'none'; media-src 'none'; manifest-src 'none'; base-uri 'none'; form-action 'none'";
}

// Assembles the document from a ui/ folder (the real one by default; tests pass a copy with
// files left out to check the fallbacks).
export function assembleInlineDocument(dir = uiDir) {
  let page = readText(dir, 'index.html');
  let css = withLineFeeds(readText(dir, 'css/app.css'));
  let script = withLineFeeds(joinPageScript(dir));
  for (const font of FONT_FILES) {
    const bytes = readBytes(dir, 'fonts/' + font);
    if (bytes) css = replaceAll(css, '../fonts/' + font, 'data:font/woff2;base64,' + bytes.toString('base64'));
  }
  const icon = imageDataUrl(dir, 'images/vexil-icon-sm.png');
  const logo = imageDataUrl(dir, 'images/vexil-logo-sm.png');
  [page, css, script] = [page, css, script].map((text) =>
    replaceAll(replaceAll(text, 'images/vexil-icon.png', icon), 'images/vexil-logo-8k.png', logo));
  let doc = replaceAll(page, '<link rel="stylesheet" href="css/app.css">', '<style>' + css + '</style>');
  doc = replaceAll(doc, '<script src="js/app.js"></script>', '<script>' + script + '</script>');
  if (doc === '') return doc;
  const meta = '<meta http-equiv="Content-Security-Policy" content="' + contentPolicy(css, script) + '">';
  const head = doc.indexOf('<head>');
  let at = 0;
  if (head >= 0) at = head + 6;
  else if (doc.startsWith('<!DOCTYPE') || doc.startsWith('<!doctype')) at = doc.indexOf('>') + 1;
  return doc.slice(0, at) + meta + doc.slice(at);
}

function hostTool() {
  const buildDir = process.env.VEXIL_BUILD_DIR || 'build';
  const candidates = [
    process.env.VEXIL_INLINE_DOCUMENT_TOOL,
    join(repoRoot, buildDir, 'vexil-inline-document'),
    join(repoRoot, 'build', 'vexil-inline-document'),
  ];
  return candidates.find((path) => path && existsSync(path)) || null;
}

let cached = null;

// The host's own document, built by its tool from ui/ as it is now; the document assembled
// here when the tool is not built.
export function inlineDocument() {
  if (cached) return cached;
  const tool = hostTool();
  if (tool) {
    const html = execFileSync(tool, ['--from', uiDir], { encoding: 'utf8', maxBuffer: 64 << 20 });
    cached = { html, source: tool };
  } else {
    cached = { html: assembleInlineDocument(), source: 'assembled by the test support' };
  }
  return cached;
}

// The document embedded in the program at build time, or null when the tool is not built.
export function embeddedDocument() {
  const tool = hostTool();
  return tool ? execFileSync(tool, [], { encoding: 'utf8', maxBuffer: 64 << 20 }) : null;
}
