#!/usr/bin/env node
// A local stand-in for the maker's API, for tests and local runs.
//
// Speaks the sealed protocol over HTTPS on 127.0.0.1 with a certificate from a test
// authority of its own, and answers every endpoint from the fixture files beside it.
// On start it prints one JSON line on stdout:
//   {"port":..., "baseUrl":"https://127.0.0.1:<port>/client", "downloadHost":"https://127.0.0.1:<port>",
//    "caCertPath":..., "publicKeyPath":..., "clientKey":...}
// It is also the download host of the catalogs' files (downloads.js): the test authority
// in caCertPath issued their code-signing certificate.
//
// Options: --port N (0 = any free port, the default), --state DIR (keys and certificates,
// made once and reused; default: a folder under the system temp folder), --fixtures DIR,
// --files DIR (served as "/files/<name>"), --exit-with-stdin (stop when stdin closes: tests
// use it so that no server outlives them), --keep DIR (what the account made, its profiles,
// the active profile, its notification preferences and read marks, is kept in
// DIR/account-state.json and read again at the next start, as the maker's server keeps it;
// without it, all of that lives in memory until a reset).
//
// Test switches, honoured only by this server:
//   POST /control/faults  {"faults":[{...}, ...]}  queues one fault per coming API request
//   header X-Vexil-Test-Fault: <JSON of one fault>  applies to that request alone
//   GET  /control/requests                          what the server received (opened envelopes)
//   POST /control/clock   {"offset": N}             sets the server's clock N seconds off the machine's
//                                                   (its Date headers and its stamp check follow it)
//   POST /control/download-faults {"faults":[...]}  queues one fault per coming download (downloads.js)
//   POST /control/update-release {"version": V, "program": PATH}
//                                                   packs the program at PATH as release V of the
//                                                   update feed "/vexil/" (downloads.js)
//   POST /control/reset                             clears faults, clock, log and in-memory state
// Envelopes stamped more than 300 s off the server's clock are answered 425.
// A fault object may hold: status (answer with that HTTP status, no body), dateOffset
// (seconds added to that reply's Date header alone), noDate (no Date header), error (a server-side error text
// inside a proper sealed reply), merge (members laid over the endpoint's reply message; a member set to
// null is removed, e.g. {"loginStatus": "invalid_hardware_info", "message": "GPU", "tweaks": null}),
// noMessage (a proper sealed reply without a message), messageText (a proper sealed reply whose
// message is that text as it stands, e.g. "null" or "{broken"), delayMs (hold the reply that long: a time-out
// for a client that waits less), and body, one of: "tampered-tag", "short-data", "empty-data",
// "empty-nonce", "empty-object", "not-json", "wrong-key", "not-api-response", "replay".
// The control endpoints need the same Authorization header as the API.
//
// Endpoint behaviour beyond the fixtures: the account logins rotate a fresh refresh token,
// session token and catalog key on every call; "/login-refresh" refuses an empty token or
// one starting with "revoked"; "/lite-bootstrap" answers the catalogs without account data;
// a browser login stays pending until its verification page (GET /device-login?code=<user code>,
// no client key: the browser opens it; without a code the page has a form to enter it) is
// visited, which approves it (with &deny=1 denies it)
// and answers a page naming the program's loopback callback, as the maker's page would call it;
// the approved poll hands out a one-time token that "/login-token" accepts once; the account
// logins list the notifications marked read ("/notifications/mark-read") under
// "readNotifications"; the calls that need an account answer "Not logged in." without an
// order id.
'use strict';

const crypto = require('crypto');
const fs = require('fs');
const https = require('https');
const os = require('os');
const path = require('path');
const { execFileSync } = require('child_process');
const downloads = require('./downloads');

const MAX_SKEW_SECONDS = 300;
const MAX_BODY = 4 * 1024 * 1024;

function parseArgs(argv) {
  const args = {
    port: 0,
    state: path.join(os.tmpdir(), 'tarvo-vexil-reference-server'),
    fixtures: path.join(__dirname, 'fixtures'),
    exitWithStdin: false,
    files: null,
    keep: null,
  };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const next = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    if (a === '--port') args.port = Number(next());
    else if (a === '--state') args.state = path.resolve(next());
    else if (a === '--fixtures') args.fixtures = path.resolve(next());
    else if (a === '--exit-with-stdin') args.exitWithStdin = true;
    else if (a === '--files') args.files = path.resolve(next());
    else if (a === '--keep') args.keep = path.resolve(next());
    else throw new Error(`unknown option ${a}`);
  }
  if (!Number.isInteger(args.port) || args.port < 0 || args.port > 65535) throw new Error('bad --port');
  return args;
}

// ---------------------------------------------------------------------------------------------
// State: the test authority, the TLS certificate, the API key pair and the client key.

function openssl(args) {
  execFileSync('openssl', args, { stdio: ['ignore', 'ignore', 'pipe'] });
}

function writeSecret(file, text) {
  fs.writeFileSync(file, text, { mode: 0o600 });
}

function ensureState(dir) {
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  const p = (name) => path.join(dir, name);
  let downloadsDir;
  // A lock folder keeps two servers starting on one fresh state folder from racing.
  const lock = p('.lock');
  for (let tries = 0; ; tries++) {
    try {
      fs.mkdirSync(lock);
      break;
    } catch (e) {
      if (e.code !== 'EEXIST' || tries > 1200) throw e;
      // A lock left by a server that died while making keys is cleared after two minutes.
      try {
        if (Date.now() - fs.statSync(lock).mtimeMs > 120000) fs.rmdirSync(lock);
      } catch (_) { /* gone meanwhile */ }
      Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 100);
    }
  }
  try {
    if (!fs.existsSync(p('api-key.pem'))) {
      const { privateKey, publicKey } = crypto.generateKeyPairSync('rsa', {
        modulusLength: 4096,
        publicExponent: 0x10001,
        publicKeyEncoding: { type: 'spki', format: 'pem' },
        privateKeyEncoding: { type: 'pkcs8', format: 'pem' },
      });
      fs.writeFileSync(p('api-key.pub.pem'), publicKey);
      writeSecret(p('api-key.pem'), privateKey);
    }
    if (!fs.existsSync(p('client-key.txt'))) {
      writeSecret(p('client-key.txt'), crypto.randomBytes(32).toString('hex'));
    }
    if (!fs.existsSync(p('tls.pem'))) {
      openssl(['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', p('ca.key'), '-out', p('ca.pem'),
        '-days', '3650', '-subj', '/CN=Tarvo Vexil Reference Test CA',
        '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign']);
      openssl(['req', '-newkey', 'rsa:2048', '-nodes', '-keyout', p('tls.key'), '-out', p('tls.csr'),
        '-subj', '/CN=127.0.0.1']);
      fs.writeFileSync(p('tls.ext'),
        'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n' +
        'keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n');
      openssl(['x509', '-req', '-in', p('tls.csr'), '-CA', p('ca.pem'), '-CAkey', p('ca.key'),
        '-CAcreateserial', '-out', p('tls.pem.tmp'), '-days', '3650', '-extfile', p('tls.ext')]);
      fs.renameSync(p('tls.pem.tmp'), p('tls.pem'));
    }
    downloadsDir = downloads.ensure(dir, p('ca.key'), p('ca.pem'));
  } finally {
    fs.rmdirSync(lock);
  }
  return {
    downloadsDir,
    caCertPath: p('ca.pem'),
    publicKeyPath: p('api-key.pub.pem'),
    privateKey: crypto.createPrivateKey(fs.readFileSync(p('api-key.pem'))),
    clientKey: fs.readFileSync(p('client-key.txt'), 'utf8').trim(),
    tlsKey: fs.readFileSync(p('tls.key')),
    tlsCert: fs.readFileSync(p('tls.pem')),
  };
}

// ---------------------------------------------------------------------------------------------
// Sealing

function openRequest(privateKey, body) {
  const unwrap = (b64) =>
    crypto.privateDecrypt({ key: privateKey, padding: crypto.constants.RSA_PKCS1_OAEP_PADDING, oaepHash: 'sha256' },
      Buffer.from(b64, 'base64'));
  if (typeof body.key !== 'string' || typeof body.nonce !== 'string' || typeof body.data !== 'string') {
    throw new Error('not a sealed request');
  }
  const key = unwrap(body.key);
  const nonce = unwrap(body.nonce);
  if (key.length !== 32 || nonce.length !== 12) throw new Error('bad key or nonce size');
  const data = Buffer.from(body.data, 'base64');
  if (data.length < 16) throw new Error('data too short');
  const decipher = crypto.createDecipheriv('aes-256-gcm', key, nonce);
  decipher.setAuthTag(data.subarray(data.length - 16));
  const plain = Buffer.concat([decipher.update(data.subarray(0, data.length - 16)), decipher.final()]);
  return { key, envelope: JSON.parse(plain.toString('utf8')) };
}

function seal(key, text) {
  const nonce = crypto.randomBytes(12);
  const cipher = crypto.createCipheriv('aes-256-gcm', key, nonce);
  const data = Buffer.concat([cipher.update(Buffer.from(text, 'utf8')), cipher.final(), cipher.getAuthTag()]);
  return { nonce: nonce.toString('base64'), data: data.toString('base64') };
}

// ---------------------------------------------------------------------------------------------
// Endpoints

// Fixture texts name the download host's files; the download host rewrites those names.
let rewriteFixture = (text) => text;

function loadFixture(dir, name) {
  return JSON.parse(rewriteFixture(fs.readFileSync(path.join(dir, name), 'utf8')));
}

function makeState() {
  return { clockOffset: 0, faults: [], log: [], profiles: [], activeProfileId: null, prefs: { youtube: true, updates: true },
    readIds: [], browserSessions: new Map(), lastSealedReply: null };
}

// What the account made, as --keep keeps it.
const KEPT = ['profiles', 'activeProfileId', 'prefs', 'readIds'];

function keptText(state) {
  return JSON.stringify(Object.fromEntries(KEPT.map((name) => [name, state[name]])));
}

// The kept account state, laid over a fresh state; a missing or unreadable file keeps none.
function loadKept(file, state) {
  let kept;
  try {
    kept = JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch (_) {
    return state;
  }
  if (Array.isArray(kept.profiles)) state.profiles = kept.profiles.filter((p) => p && typeof p.id === 'string');
  if (typeof kept.activeProfileId === 'string') state.activeProfileId = kept.activeProfileId;
  if (kept.prefs && typeof kept.prefs === 'object') {
    state.prefs = { youtube: kept.prefs.youtube !== false, updates: kept.prefs.updates !== false };
  }
  if (Array.isArray(kept.readIds)) state.readIds = kept.readIds.filter(Number.isInteger);
  return state;
}

// Written whole beside the file and renamed over it, so a stop halfway never costs the rest.
function saveKept(file, text) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(`${file}.tmp`, text);
  fs.renameSync(`${file}.tmp`, file);
}

function makeHandlers(fixturesDir, state) {
  const fixture = (name) => loadFixture(fixturesDir, name);
  const newToken = (prefix) => `${prefix}-${crypto.randomBytes(16).toString('hex')}`;
  const accountLogin = () => {
    const reply = fixture('login.json');
    // The account's read marks: what it read is listed as read.
    const read = (n) => n && state.readIds.includes(n.id);
    if (Array.isArray(reply.notifications)) {
      const marked = reply.notifications.filter(read).map((n) => ({ ...n, read: true }));
      reply.notifications = reply.notifications.filter((n) => !read(n));
      reply.readNotifications = [...(reply.readNotifications || []), ...marked];
    }
    reply.refreshToken = newToken('rt');
    reply.sessionToken = newToken('st');
    reply.catalogKey = crypto.randomBytes(32).toString('base64');
    return reply;
  };
  const requireOrder = (req) => {
    if (typeof req.orderId !== 'string' || req.orderId === '') return { error: 'Not logged in.' };
    return null;
  };
  const findProfile = (id) => state.profiles.findIndex((p) => p.id === id);
  // Each file of routes/ adds the sealed endpoints of one area: it exports
  // (context) => ({ '/path': (request) => reply }), with the helpers below in context.
  const context = { fixture, fixturesDir, state, newToken, accountLogin, requireOrder, crypto };
  const routesDir = path.join(__dirname, 'routes');
  const extra = {};
  if (fs.existsSync(routesDir)) {
    for (const name of fs.readdirSync(routesDir).filter((n) => n.endsWith('.js')).sort()) {
      Object.assign(extra, require(path.join(routesDir, name))(context));
    }
  }
  return Object.assign({
    '/log': () => ({ message: null }),
    '/analytics': () => ({ message: null }),
    '/login-token': (req) => {
      if (typeof req.token !== 'string' || req.token === '' || typeof req.sessionId !== 'string') {
        return { message: { loginStatus: 'account_login_failed', message: 'The login token is missing.' } };
      }
      const session = state.browserSessions.get(req.sessionId);
      if (!session || session.token !== req.token || session.used) {
        return { message: { loginStatus: 'account_login_failed', message: 'This login link has expired. Please try again.' } };
      }
      session.used = true;
      return { message: accountLogin() };
    },
    '/login-refresh': (req) => {
      if (typeof req.refreshToken !== 'string' || req.refreshToken === '' || req.refreshToken.startsWith('revoked')) {
        return { message: { loginStatus: 'account_login_failed', message: 'Your session has expired. Please log in again.' } };
      }
      return { message: accountLogin() };
    },
    '/lite-bootstrap': () => {
      const reply = fixture('login.json');
      for (const m of ['orderId', 'account', 'refreshToken', 'sessionToken', 'catalogKey', 'readNotifications']) delete reply[m];
      return { message: reply };
    },
    '/browser-auth/start': (req) => {
      const sessionId = crypto.randomUUID();
      const userCode = crypto.randomBytes(4).toString('hex').toUpperCase();
      const callback = Number.isInteger(req.callbackPort) && req.callbackPort > 0 && req.callbackPort < 65536 &&
        typeof req.callbackNonce === 'string' && /^[0-9a-f]{32}$/.test(req.callbackNonce)
        ? `http://127.0.0.1:${req.callbackPort}/${req.callbackNonce}` : null;
      state.browserSessions.set(sessionId, { userCode, status: 'pending', token: null, used: false, callback });
      return {
        message: {
          sessionId, userCode,
          verificationUrl: `${state.publicOrigin}/device-login?code=${userCode}`,
          expiresAt: new Date(Date.now() + 600000).toISOString(),
          pollIntervalSeconds: 1,
        },
      };
    },
    '/browser-auth/poll': (req) => {
      const session = state.browserSessions.get(req.sessionId);
      if (!session) return { message: { status: 'expired' } };
      if (session.status === 'approved') return { message: { status: 'approved', token: session.token } };
      return { message: { status: session.status } };
    },
    '/home': () => ({ message: fixture('home.json') }),
    '/profiles/list': (req) => requireOrder(req) ||
      { message: { profiles: state.profiles, ...(state.activeProfileId ? { activeId: state.activeProfileId } : {}) } },
    '/profiles/upsert': (req) => {
      const denied = requireOrder(req);
      if (denied) return denied;
      if (typeof req.name !== 'string' || req.name.trim() === '') return { error: 'Profile name is required.' };
      const profile = {
        id: req.id && findProfile(req.id) >= 0 ? req.id : crypto.randomUUID(),
        name: req.name, description: req.description || '', color: req.color || 'blue',
        snapshot: req.snapshot || {}, updatedAt: new Date().toISOString(),
      };
      const at = findProfile(profile.id);
      if (at >= 0) state.profiles[at] = profile; else state.profiles.push(profile);
      return { message: { profile } };
    },
    '/profiles/delete': (req) => {
      const denied = requireOrder(req);
      if (denied) return denied;
      const at = findProfile(req.id);
      if (at < 0) return { error: 'Profile not found.' };
      state.profiles.splice(at, 1);
      if (state.activeProfileId === req.id) state.activeProfileId = null;
      return { message: { ok: true } };
    },
    '/profiles/activate': (req) => {
      const denied = requireOrder(req);
      if (denied) return denied;
      if (req.id && findProfile(req.id) < 0) return { error: 'Profile not found.' };
      state.activeProfileId = req.id || null;
      return { message: { ok: true } };
    },
    '/tweak-actions': (req) => {
      const denied = requireOrder(req);
      if (denied) return denied;
      const all = fixture('tweak-actions.json');
      const actions = {};
      for (const id of Array.isArray(req.tweakIds) ? req.tweakIds : []) {
        if (typeof id === 'string' && Object.prototype.hasOwnProperty.call(all, id)) actions[id] = all[id];
      }
      return { message: { actions } };
    },
    '/notifications/mark-read': (req) => {
      const ids = req.all === true
        ? (fixture('login.json').notifications || []).map((n) => n.id)
        : [req.notificationId];
      for (const id of ids) if (Number.isInteger(id) && !state.readIds.includes(id)) state.readIds.push(id);
      return { message: null };
    },
    '/notifications/poll': (req) => {
      const since = Number.isInteger(req.sinceId) ? req.sinceId : 0;
      const items = fixture('notifications.json').filter((n) => n.id > since);
      const cursor = items.reduce((max, n) => Math.max(max, n.id), since);
      return { message: { items, cursor } };
    },
    '/notifications/prefs': () => ({ message: state.prefs }),
    '/notifications/prefs/set': (req) => {
      state.prefs = { youtube: req.youtube !== false, updates: req.updates !== false };
      return { message: null };
    },
  }, extra);
}

// ---------------------------------------------------------------------------------------------
// The server

function main() {
  const args = parseArgs(process.argv.slice(2));
  const keys = ensureState(args.state);
  const keptFile = args.keep && path.join(args.keep, 'account-state.json');
  let state = keptFile ? loadKept(keptFile, makeState()) : makeState();
  let kept = keptText(state);
  // After each request: what the account changed is written at once.
  const keep = () => {
    if (!keptFile) return;
    const text = keptText(state);
    if (text === kept) return;
    saveKept(keptFile, text);
    kept = text;
  };
  let handlers = makeHandlers(args.fixtures, state);
  let publicOrigin = '';
  const wrongKey = crypto.randomBytes(32);
  const host = downloads.create({ dir: keys.downloadsDir, filesDir: args.files, state: () => state,
    log: (entry) => state.log.push(entry) });
  rewriteFixture = host.rewrite;

  const readBody = (req) => new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size > MAX_BODY) {
        reject(new Error('body too large'));
        req.destroy();
      } else {
        chunks.push(c);
      }
    });
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });

  // The server's own clock, which a test may set off from the machine's.
  const nowMs = () => Date.now() + state.clockOffset * 1000;

  const send = (res, status, body, fault) => {
    const headers = {};
    if (fault && fault.noDate) res.sendDate = false;
    else headers.Date = new Date(nowMs() + (fault && Number.isFinite(fault.dateOffset) ? fault.dateOffset * 1000 : 0)).toUTCString();
    if (body !== undefined) headers['Content-Type'] = 'application/json; charset=utf-8';
    res.writeHead(status, headers);
    res.end(body);
  };

  const sealedBody = (key, reply, fault) => {
    const kind = fault && fault.body;
    const inner = JSON.stringify(reply);
    switch (kind) {
      case 'empty-object': return '{}';
      case 'not-json': return 'this is not json';
      case 'empty-nonce': return JSON.stringify({ nonce: '', data: seal(key, inner).data });
      case 'empty-data': return JSON.stringify({ nonce: seal(key, inner).nonce, data: '' });
      case 'short-data': return JSON.stringify({ nonce: crypto.randomBytes(12).toString('base64'),
        data: crypto.randomBytes(16).toString('base64') });
      case 'wrong-key': return JSON.stringify(seal(wrongKey, inner));
      case 'not-api-response': return JSON.stringify(seal(key, '[1,2,3]'));
      case 'replay': return state.lastSealedReply || JSON.stringify(seal(wrongKey, inner));
      case 'tampered-tag': {
        const s = seal(key, inner);
        const data = Buffer.from(s.data, 'base64');
        data[data.length - 1] ^= 0x01;
        return JSON.stringify({ nonce: s.nonce, data: data.toString('base64') });
      }
      default: return JSON.stringify(seal(key, inner));
    }
  };

  const authorised = (req) => req.headers.authorization === `CLI-${keys.clientKey}`;

  const server = https.createServer({ key: keys.tlsKey, cert: keys.tlsCert, minVersion: 'TLSv1.2' }, async (req, res) => {
    try {
      const url = new URL(req.url, 'https://127.0.0.1');
      const body = await readBody(req);
      if (url.pathname.startsWith('/control/')) {
        if (!authorised(req)) return send(res, 401, JSON.stringify({ error: 'bad client key' }));
        if (req.method === 'POST' && url.pathname === '/control/faults') {
          const faults = JSON.parse(body || '{}').faults;
          if (!Array.isArray(faults)) return send(res, 400, JSON.stringify({ error: 'faults must be an array' }));
          state.faults.push(...faults);
          return send(res, 200, JSON.stringify({ queued: state.faults.length }));
        }
        if (req.method === 'POST' && url.pathname === '/control/download-faults') {
          const faults = JSON.parse(body || '{}').faults;
          if (!Array.isArray(faults)) return send(res, 400, JSON.stringify({ error: 'faults must be an array' }));
          return send(res, 200, JSON.stringify({ queued: host.queueFaults(faults) }));
        }
        if (req.method === 'POST' && url.pathname === '/control/update-release') {
          const r = JSON.parse(body || '{}');
          if (typeof r.version !== 'string' || typeof r.program !== 'string') {
            return send(res, 400, JSON.stringify({ error: 'version and program (a file path) are needed' }));
          }
          return send(res, 200, JSON.stringify(host.publishRelease(r.version, fs.readFileSync(r.program))));
        }
        if (req.method === 'POST' && url.pathname === '/control/clock') {
          const offset = JSON.parse(body || '{}').offset;
          if (!Number.isInteger(offset)) return send(res, 400, JSON.stringify({ error: 'offset must be an integer' }));
          state.clockOffset = offset;
          return send(res, 200, '{}');
        }
        if (req.method === 'GET' && url.pathname === '/control/requests') return send(res, 200, JSON.stringify(state.log));
        if (req.method === 'POST' && url.pathname === '/control/reset') {
          state = makeState();
          state.publicOrigin = publicOrigin;
          handlers = makeHandlers(args.fixtures, state);
          keep();
          return send(res, 200, '{}');
        }
        return send(res, 404, JSON.stringify({ error: 'no such control' }));
      }
      // The verification page the browser opens: approves (or denies) the login and names
      // the program's loopback callback the way the maker's page calls it.
      if (req.method === 'GET' && url.pathname === '/device-login') {
        // Typed by hand from the program's dialog: blanks and letter case do not count.
        const code = (url.searchParams.get('code') || '').replace(/\s+/g, '').toUpperCase();
        // Without a code, or with one no login waits for, the page asks for the code.
        const form = (note) => '<!doctype html><title>Device login</title>' + note +
          '<form method="get" action="/device-login"><label for="code">Enter the code Tarvo Vexil shows</label> ' +
          '<input id="code" name="code" autocomplete="off" autofocus required> ' +
          '<button type="submit">Approve</button> <button type="submit" name="deny" value="1">Deny</button></form>';
        const session = [...state.browserSessions.values()].find((b) => b.userCode === code && b.status === 'pending');
        if (!session) {
          res.writeHead(code ? 404 : 200, { 'Content-Type': 'text/html; charset=utf-8' });
          return res.end(form(code ? '<p>No login is waiting for this code.</p>' : ''));
        }
        if (url.searchParams.get('deny') === '1') {
          session.status = 'denied';
        } else {
          session.status = 'approved';
          session.token = `bt-${crypto.randomBytes(16).toString('hex')}`;
        }
        const page = '<!doctype html><title>Device login</title><p>Done. You can return to the program.</p>' +
          (session.callback ? `<a id="callback" href="${session.callback}">callback</a>` +
            `<script>fetch(${JSON.stringify(session.callback)}).catch(() => {});</script>` : '');
        state.log.push({ endpoint: '/device-login', method: 'GET', outcome: session.status });
        res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
        return res.end(page);
      }
      if (host.handle(req, res, url)) return undefined;
      if (!url.pathname.startsWith('/client/')) return send(res, 404, undefined);
      const endpoint = url.pathname.slice('/client'.length);

      // The plain read of the update policy: an API reply record whose message is the policy.
      // Queued faults apply to it as to the sealed endpoints (status, merge, messageText).
      if (endpoint === '/update-policy') {
        const policyFault = state.faults.length ? state.faults.shift() : null;
        state.log.push({ endpoint, method: req.method, fault: policyFault,
          headers: { authorization: req.headers.authorization ? '(present)' : undefined,
            sessionToken: req.headers['x-session-token'] } });
        if (req.method !== 'GET') return send(res, 405, undefined);
        if (policyFault && Number.isInteger(policyFault.status)) return send(res, policyFault.status, undefined);
        if (policyFault && typeof policyFault.messageText === 'string') return send(res, 200, policyFault.messageText);
        const policy = { ...loadFixture(args.fixtures, 'update-policy.json'), ...((policyFault && policyFault.merge) || {}) };
        return send(res, 200, JSON.stringify({ message: JSON.stringify(policy) }));
      }

      let fault = state.faults.length ? state.faults.shift() : null;
      if (req.headers['x-vexil-test-fault']) fault = JSON.parse(req.headers['x-vexil-test-fault']);
      const entry = { endpoint, method: req.method, receivedAt: Math.floor(nowMs() / 1000),
        headers: { authorization: req.headers.authorization ? '(present)' : undefined,
          sessionToken: req.headers['x-session-token'], contentType: req.headers['content-type'] },
        fault };
      state.log.push(entry);

      if (!authorised(req)) { entry.outcome = 'bad client key'; return send(res, 401, undefined, fault); }
      if (req.method !== 'POST' || !handlers[endpoint]) { entry.outcome = 'no such endpoint'; return send(res, 404, undefined, fault); }

      let opened;
      try {
        opened = openRequest(keys.privateKey, JSON.parse(body));
      } catch (e) {
        entry.outcome = `envelope rejected: ${e.message}`;
        return send(res, 400, undefined, fault);
      }
      const { key, envelope } = opened;
      entry.timestamp = envelope.timestamp;
      entry.encryptResponse = envelope.encryptResponse;
      if (!Number.isInteger(envelope.timestamp) || typeof envelope.payload !== 'string' || envelope.encryptResponse !== true) {
        entry.outcome = 'envelope malformed';
        return send(res, 400, undefined, fault);
      }
      let request;
      try {
        request = JSON.parse(envelope.payload);
      } catch (e) {
        entry.outcome = 'payload not JSON';
        return send(res, 400, undefined, fault);
      }
      entry.payload = request;
      if (Math.abs(envelope.timestamp - Math.floor(nowMs() / 1000)) > MAX_SKEW_SECONDS) {
        entry.outcome = 'timestamp skew';
        return send(res, 425, undefined, fault);
      }
      if (fault && Number.isInteger(fault.status)) {
        entry.outcome = `fault status ${fault.status}`;
        return send(res, fault.status, undefined, fault);
      }
      let reply = handlers[endpoint](request);
      keep();
      if (fault && fault.merge && typeof fault.merge === 'object') {
        const message = { ...(reply.message || {}) };
        for (const [name, value] of Object.entries(fault.merge)) {
          if (value === null) delete message[name]; else message[name] = value;
        }
        reply = { ...reply, message };
      }
      if (fault && fault.noMessage) reply = { message: null };
      if (fault && typeof fault.error === 'string') reply = { error: fault.error };
      if (fault && Number.isInteger(fault.delayMs) && fault.delayMs > 0) {
        await new Promise((resolve) => setTimeout(resolve, fault.delayMs));
      }
      const apiResponse = {};
      if (reply.error) apiResponse.error = reply.error;
      if (reply.message !== null && reply.message !== undefined) apiResponse.message = JSON.stringify(reply.message);
      if (fault && typeof fault.messageText === 'string') apiResponse.message = fault.messageText;
      const text = sealedBody(key, apiResponse, fault);
      if (!fault || !fault.body) state.lastSealedReply = text;
      entry.outcome = fault && fault.body ? `fault body ${fault.body}` : 'ok';
      return send(res, 200, text, fault);
    } catch (e) {
      if (!res.headersSent) send(res, 500, JSON.stringify({ error: e.message }));
    }
  });

  server.listen(args.port, '127.0.0.1', () => {
    const port = server.address().port;
    publicOrigin = `https://127.0.0.1:${port}`;
    state.publicOrigin = publicOrigin;
    host.setOrigin(`https://127.0.0.1:${port}`);
    process.stdout.write(JSON.stringify({
      port, baseUrl: `https://127.0.0.1:${port}/client`, downloadHost: `https://127.0.0.1:${port}`,
      caCertPath: keys.caCertPath, publicKeyPath: keys.publicKeyPath, clientKey: keys.clientKey,
    }) + '\n');
  });
  const stop = () => server.close(() => process.exit(0));
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  if (args.exitWithStdin) {
    // The test that started us stops us by closing our stdin, also when it dies.
    process.stdin.on('end', stop);
    process.stdin.resume();
  }
}

try {
  main();
} catch (e) {
  process.stderr.write(`reference server: ${e.message}\n`);
  process.exit(1);
}
