'use strict';
// The download host of the reference server: real files for the catalogs of the login
// reply, made once in the state folder, and the tests' own files.
//
// Made on first start (kept in <state>/downloads): a code-signing certificate issued by the
// server's test authority for "Tarvo Reference Publisher"; signed stand-in executables
// (minimal PE files that run nothing); "/programs/latmon.exe"; "/programs/
// nvidiaProfileInspector.zip" holding "nvidiaProfileInspector/nvidiaProfileInspector.exe"
// and a read-me; "/tools/scewin.zip" holding "SCEWIN/SCEWIN_64.exe"; "/tools/TimerTool.zip"
// holding "TimerTool.exe" (the timer tool a Basic tweak installs); "/tools/TarvoVexil.pow";
// "/Base_Profile.nip"; "/installer/stand-in-installer.exe"; "/icons/<id>.png"; the driver
// package the NVIDIA lookup names, "/nvidia/566.36-desktop-win10-win11-64bit-international-
// dch-whql.exe": a PE file followed by a 7z archive of a driver layout (Display.Driver,
// setup.cfg and a setup.exe that records its arguments in "nvidia-setup-calls.txt" of the
// stand-ins' record folder and succeeds), signed for "NVIDIA Corporation" by a certificate
// of the same test authority, as NVIDIA's self-extracting packages are.
// With --files DIR, "/files/<name>" serves the files a test put there.
//
// The update feed "/vexil/": "releases.json" lists the releases published since the last
// reset (none at first), and each package beside it. A package is a PE file signed by the
// publisher whose section holds "VXPKG1\0\0", the program's length (64-bit little-endian)
// and the program (POST /control/update-release).
//
// "/7zr.exe" is the extractor the NVIDIA driver install fetches ("7zr.exe" of the tests'
// files folder, else fixtures/7zr.exe, which hands over to this machine's 7-Zip).
// NVIDIA's two lookup services, for the driver card: "/Download/API/lookupValueSearch.aspx"
// answers the product list "nvidia/product-list.xml" and "/services_toolkit/services/com/
// nvidia/services/AjaxDriverService.php" the driver reply "nvidia/driver-<pfid>-<osID>-
// <upCRD>.json", else "nvidia/driver.json" (fixture texts, rewritten as below), each taken
// from the tests' files folder first and then from fixtures/. Download faults apply to them.
//
// Fixture texts may name these files: "https://downloads.tarvovexil.invalid" becomes this
// server's origin and "sha256:<path>" the upper-case SHA-256 of the file at that path.
//
// Download faults, one per coming download request (POST /control/download-faults
// {"faults":[...]}): {"status": N} answers N with a small text; {"kind": "short"} declares the
// whole length and sends half; "short-unsized" sends half with no length and closes the
// connection as though the body had ended; "stall" sends the headers and a first part, then nothing;
// "redirect-http" redirects to the same path over plain http; "html" answers 200 with an
// HTML error page; "tampered" changes one byte of the file.

const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const zlib = require('zlib');
const { execFileSync } = require('child_process');

const PUBLISHER = 'Tarvo Reference Publisher';
const DOWNLOAD_HOST = 'https://downloads.tarvovexil.invalid';

// A minimal 64-bit PE file whose only section holds `payload` (it runs nothing).
function makePe(payload) {
  const body = Buffer.isBuffer(payload) ? payload : Buffer.from(payload, 'utf8');
  const rawSize = Math.ceil(body.length / 0x200) * 0x200 + 0x200;
  const b = Buffer.alloc(0x200 + rawSize);
  b.write('MZ', 0, 'latin1');
  b.writeUInt32LE(0x40, 0x3c);
  b.write('PE\0\0', 0x40, 'latin1');
  const coff = 0x44;
  b.writeUInt16LE(0x8664, coff);
  b.writeUInt16LE(1, coff + 2);
  b.writeUInt16LE(240, coff + 16);
  b.writeUInt16LE(0x0022, coff + 18);
  const opt = coff + 20;
  b.writeUInt16LE(0x20b, opt);
  b.writeUInt32LE(rawSize, opt + 4);
  b.writeUInt32LE(0x1000, opt + 16);
  b.writeUInt32LE(0x1000, opt + 20);
  b.writeBigUInt64LE(0x140000000n, opt + 24);
  b.writeUInt32LE(0x1000, opt + 32);
  b.writeUInt32LE(0x200, opt + 36);
  b.writeUInt16LE(6, opt + 40);
  b.writeUInt16LE(6, opt + 48);
  b.writeUInt32LE(0x1000 + Math.ceil(rawSize / 0x1000) * 0x1000, opt + 56);
  b.writeUInt32LE(0x200, opt + 60);
  b.writeUInt16LE(2, opt + 68);
  b.writeUInt16LE(0x8160, opt + 70);
  b.writeBigUInt64LE(0x100000n, opt + 72);
  b.writeBigUInt64LE(0x1000n, opt + 80);
  b.writeBigUInt64LE(0x100000n, opt + 88);
  b.writeBigUInt64LE(0x1000n, opt + 96);
  b.writeUInt32LE(16, opt + 108);
  const section = opt + 240;
  b.write('.text', section, 'latin1');
  b.writeUInt32LE(rawSize, section + 8);
  b.writeUInt32LE(0x1000, section + 12);
  b.writeUInt32LE(rawSize, section + 16);
  b.writeUInt32LE(0x200, section + 20);
  b.writeUInt32LE(0x60000020, section + 36);
  body.copy(b, 0x200);
  return b;
}

const CRC_TABLE = (() => {
  const t = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c >>> 0;
  }
  return t;
})();

function crc32(buf) {
  let c = 0xffffffff;
  for (let i = 0; i < buf.length; i++) c = CRC_TABLE[(c ^ buf[i]) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

// A ZIP archive of deflated entries: [{ name, data }].
function makeZip(entries) {
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const e of entries) {
    const name = Buffer.from(e.name, 'utf8');
    const data = zlib.deflateRawSync(e.data);
    const crc = crc32(e.data);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);
    local.writeUInt16LE(0x0800, 6);  // UTF-8 names
    local.writeUInt16LE(8, 8);
    local.writeUInt32LE(crc, 14);
    local.writeUInt32LE(data.length, 18);
    local.writeUInt32LE(e.data.length, 22);
    local.writeUInt16LE(name.length, 26);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE(20, 4);
    central.writeUInt16LE(20, 6);
    central.writeUInt16LE(0x0800, 8);
    central.writeUInt16LE(8, 10);
    central.writeUInt32LE(crc, 16);
    central.writeUInt32LE(data.length, 20);
    central.writeUInt32LE(e.data.length, 24);
    central.writeUInt16LE(name.length, 28);
    central.writeUInt32LE(offset, 42);
    locals.push(local, name, data);
    centrals.push(central, name);
    offset += local.length + name.length + data.length;
  }
  const dir = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(entries.length, 8);
  end.writeUInt16LE(entries.length, 10);
  end.writeUInt32LE(dir.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, dir, end]);
}

function tool(program, args, cwd) {
  execFileSync(program, args, { cwd, stdio: ['ignore', 'ignore', 'pipe'] });
}

// What the folder holds; a folder made for another list of files is made again.
const LAYOUT = 'nvidia-driver';

// Makes the files once; a folder from an earlier start is reused as it is.
function ensure(stateDir, caKey, caCert) {
  const dir = path.join(stateDir, 'downloads');
  const complete = path.join(dir, '.complete');
  if (fs.existsSync(complete) && fs.readFileSync(complete, 'utf8') === LAYOUT) return dir;
  fs.rmSync(dir, { recursive: true, force: true });
  const work = path.join(stateDir, 'signing');
  fs.mkdirSync(work, { recursive: true });
  const w = (n) => path.join(work, n);
  const issue = (name, subject) => {
    tool('openssl', ['genpkey', '-algorithm', 'EC', '-pkeyopt', 'ec_paramgen_curve:P-256', '-out', w(`${name}.key`)]);
    tool('openssl', ['req', '-new', '-key', w(`${name}.key`), '-subj', subject, '-out', w(`${name}.csr`)]);
    fs.writeFileSync(w(`${name}.ext`),
      'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n');
    tool('openssl', ['x509', '-req', '-in', w(`${name}.csr`), '-CA', caCert, '-CAkey', caKey, '-CAcreateserial',
      '-days', '3650', '-sha256', '-extfile', w(`${name}.ext`), '-out', w(`${name}.pem`)]);
  };
  issue('publisher', `/C=FI/O=${PUBLISHER}/CN=${PUBLISHER}`);
  issue('nvidia', '/C=US/O=NVIDIA Corporation/CN=NVIDIA Corporation');
  // A PE file running nothing, with `overlay` after it, signed by `signer`.
  const signed = (payload, overlay = Buffer.alloc(0), signer = 'publisher') => {
    const name = crypto.randomBytes(6).toString('hex');
    fs.writeFileSync(w(`${name}.exe`), Buffer.concat([makePe(payload), overlay]));
    tool('osslsigncode', ['sign', '-certs', w(`${signer}.pem`), '-key', w(`${signer}.key`), '-h', 'sha256',
      '-in', w(`${name}.exe`), '-out', w(`${name}-signed.exe`)]);
    return fs.readFileSync(w(`${name}-signed.exe`));
  };
  const put = (rel, data) => {
    const file = path.join(dir, rel);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, data);
  };
  put('programs/latmon.exe', signed('Tarvo reference stand-in: latency monitor'));
  put('programs/nvidiaProfileInspector.zip', makeZip([
    { name: 'nvidiaProfileInspector/nvidiaProfileInspector.exe', data: signed('Tarvo reference stand-in: profile editor') },
    { name: 'nvidiaProfileInspector/readme.txt', data: Buffer.from('A stand-in for tests.\n') },
  ]));
  put('tools/scewin.zip', makeZip([
    { name: 'SCEWIN/SCEWIN_64.exe', data: signed('Tarvo reference stand-in: setup variable tool') },
  ]));
  put('tools/TimerTool.zip', makeZip([
    { name: 'TimerTool.exe', data: signed('Tarvo reference stand-in: timer tool') },
  ]));
  put('tools/TarvoVexil.pow', Buffer.from('Tarvo reference stand-in power plan\n'));
  put('Base_Profile.nip', Buffer.from('<?xml version="1.0" encoding="utf-8"?>\n<ArrayOfProfile />\n'));
  put('installer/stand-in-installer.exe', signed('Tarvo reference stand-in installer'));
  // The driver package: the layout NVIDIA's packages unpack to, as a 7z archive after the PE.
  const layout = path.join(work, 'nvidia-layout');
  fs.rmSync(layout, { recursive: true, force: true });
  const driverFile = (rel, text, mode = 0o644) => {
    const file = path.join(layout, rel);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, text, { mode });
  };
  driverFile('Display.Driver/DisplayDriver.nvi', '<nvi name="Display.Driver"/>\n');
  driverFile('setup.cfg', '<setup><manifest><file name="${{EulaHtmlFile}}"/></manifest></setup>\n');
  driverFile('setup.exe', '#!/bin/sh\n# Stand-in of NVIDIA\'s installer: records how it was started and succeeds.\n' +
    '[ -n "$VEXIL_STANDIN_DIR" ] && printf \'%s\\n\' "$*" >>"$VEXIL_STANDIN_DIR/nvidia-setup-calls.txt"\nexit 0\n', 0o755);
  const archive = w('nvidia-layout.7z');
  fs.rmSync(archive, { force: true });
  tool('7zz', ['a', '-bso0', '-bsp0', archive, '.'], layout);
  put('nvidia/566.36-desktop-win10-win11-64bit-international-dch-whql.exe',
    signed('Tarvo reference stand-in: NVIDIA driver package', fs.readFileSync(archive), 'nvidia'));
  // A 1x1 transparent PNG for every program icon.
  const png = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==', 'base64');
  put('icons/nvidiaProfileInspector.png', png);
  put('icons/latencyMon.png', png);
  fs.writeFileSync(complete, LAYOUT);
  return dir;
}

function sha256(file) {
  return crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex').toUpperCase();
}

// The file below `root` that a request path names, or null; never outside `root`.
function resolveIn(root, rel) {
  if (!root) return null;
  let decoded;
  try { decoded = decodeURIComponent(rel); } catch (_) { return null; }
  if (decoded.includes('\0') || decoded.split(/[\\/]/).some((p) => p === '..')) return null;
  const file = path.resolve(root, '.' + path.sep + decoded);
  if (!file.startsWith(path.resolve(root) + path.sep)) return null;
  try {
    return fs.statSync(file).isFile() ? file : null;
  } catch (_) {
    return null;
  }
}

function create({ dir, filesDir, state, log }) {
  let origin = DOWNLOAD_HOST;
  const faults = () => (state().downloadFaults ||= []);

  const rewrite = (text) => text
    .replaceAll(DOWNLOAD_HOST, origin)
    .replace(/"sha256:([^"]+)"/g, (whole, rel) => {
      const file = resolveIn(dir, rel);
      return file ? JSON.stringify(sha256(file)) : whole;
    });

  const signingDir = path.join(path.dirname(dir), 'signing');
  // Releases are this server's own: several servers may share one state folder.
  let releasesDir = null;
  const releaseDir = () => (releasesDir ||= fs.mkdtempSync(path.join(require('os').tmpdir(), 'vexil-releases-')));
  process.on('exit', () => { if (releasesDir) fs.rmSync(releasesDir, { recursive: true, force: true }); });
  const releases = () => (state().releases ||= []);
  const publishRelease = (version, program) => {
    const header = Buffer.alloc(16);
    header.write('VXPKG1', 0, 'latin1');
    header.writeBigUInt64LE(BigInt(program.length), 8);
    const fileName = `tarvo-vexil-${version.replace(/[^0-9A-Za-z.-]/g, '_')}.pkg`;
    const unsigned = path.join(releaseDir(), `${fileName}.unsigned`);
    const file = path.join(releaseDir(), fileName);
    fs.writeFileSync(unsigned, makePe(Buffer.concat([header, program])));
    fs.rmSync(file, { force: true });
    tool('osslsigncode', ['sign', '-certs', path.join(signingDir, 'publisher.pem'), '-key',
      path.join(signingDir, 'publisher.key'), '-h', 'sha256', '-in', unsigned, '-out', file]);
    fs.rmSync(unsigned, { force: true });
    const entry = { version, fileName, size: fs.statSync(file).size, sha256: sha256(file).toLowerCase() };
    const list = releases().filter((r) => r.version !== version);
    list.push(entry);
    state().releases = list;
    return entry;
  };

  const fixturesDir = path.join(__dirname, 'fixtures');
  const firstFile = (names) => {
    for (const name of names) {
      for (const base of [filesDir, fixturesDir]) {
        const file = base ? resolveIn(base, name) : null;
        if (file) return file;
      }
    }
    return null;
  };
  const fileFor = (pathname) => {
    if (pathname === '/7zr.exe') return firstFile(['7zr.exe']);
    if (pathname.startsWith('/files/')) return resolveIn(filesDir, pathname.slice('/files/'.length));
    if (pathname.startsWith('/vexil/')) return resolveIn(releasesDir, pathname.slice('/vexil/'.length));
    if (/^\/(programs|tools|installer|icons|nvidia)\//.test(pathname) || pathname === '/Base_Profile.nip') {
      return resolveIn(dir, pathname.slice(1));
    }
    return null;
  };

  // The NVIDIA lookup answer of a request: [file, content type], or null for another path.
  const lookupFor = (url) => {
    if (url.pathname === '/Download/API/lookupValueSearch.aspx') {
      return [firstFile(['nvidia/product-list.xml']), 'text/xml; charset=utf-8'];
    }
    if (url.pathname === '/services_toolkit/services/com/nvidia/services/AjaxDriverService.php') {
      const q = url.searchParams;
      const name = `nvidia/driver-${q.get('pfid')}-${q.get('osID')}-${q.get('upCRD')}.json`.replace(/[^A-Za-z0-9./-]/g, '_');
      return [firstFile([name, 'nvidia/driver.json']), 'application/json; charset=utf-8'];
    }
    return null;
  };

  // Answers a download request; false when the path is not a download.
  const handle = (req, res, url) => {
    const lookup = lookupFor(url);
    const file = lookup ? lookup[0] : fileFor(url.pathname);
    if (url.pathname === '/vexil/releases.json') {
      log({ endpoint: url.pathname, method: req.method, download: true, outcome: 'ok' });
      const text = JSON.stringify({ releases: releases() });
      res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
      res.end(req.method === 'HEAD' ? undefined : text);
      return true;
    }
    const isDownloadPath = lookup !== null || file !== null || url.pathname.startsWith('/files/') || /^\/(programs|tools|installer|icons|nvidia|vexil)\//.test(url.pathname);
    if (!isDownloadPath) return false;
    const fault = faults().length ? faults().shift() : null;
    const entry = { endpoint: url.pathname, query: url.search, method: req.method, download: true, fault };
    log(entry);
    if (req.method !== 'GET' && req.method !== 'HEAD') { entry.outcome = 'method'; res.writeHead(405); res.end(); return true; }
    if (!file) { entry.outcome = 'not found'; res.writeHead(404, { 'Content-Type': 'text/plain' }); res.end('Not found\n'); return true; }
    let data = fs.readFileSync(file);
    const kind = fault && fault.kind;
    entry.outcome = kind || (fault && fault.status ? `status ${fault.status}` : 'ok');
    if (fault && Number.isInteger(fault.status)) {
      res.writeHead(fault.status, { 'Content-Type': 'text/plain' });
      res.end(`Fault ${fault.status}\n`);
      return true;
    }
    if (kind === 'redirect-http') {
      res.writeHead(302, { Location: `http://127.0.0.1:${req.socket.localPort}${url.pathname}` });
      res.end();
      return true;
    }
    if (kind === 'html') {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end('<!DOCTYPE html>\n<html><head><title>Error</title></head><body>Service unavailable</body></html>\n');
      return true;
    }
    if (lookup) {
      const body = Buffer.from(rewrite(data.toString('utf8')), 'utf8');
      res.writeHead(200, { 'Content-Type': lookup[1], 'Content-Length': body.length });
      if (kind === 'short') {
        res.write(body.subarray(0, Math.floor(body.length / 2)), () => res.socket.destroy());
        return true;
      }
      res.end(req.method === 'HEAD' ? undefined : body);
      return true;
    }
    if (kind === 'tampered') {
      data = Buffer.from(data);
      data[Math.floor(data.length / 2)] ^= 0x01;
    }
    if (kind === 'short-unsized' && req.method === 'GET') {
      // Written past the reply object: it would otherwise frame the body in chunks.
      const socket = req.socket;
      socket.write('HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n');
      socket.end(data.subarray(0, Math.floor(data.length / 2)));
      return true;
    }
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': data.length });
    if (req.method === 'HEAD') { res.end(); return true; }
    if (kind === 'short') {
      res.write(data.subarray(0, Math.floor(data.length / 2)), () => res.socket.destroy());
      return true;
    }
    if (kind === 'stall') {
      res.write(data.subarray(0, Math.min(1024, Math.floor(data.length / 2))));
      const timer = setTimeout(() => res.socket.destroy(), 120000);
      res.on('close', () => clearTimeout(timer));
      return true;
    }
    res.end(data);
    return true;
  };

  return {
    rewrite,
    handle,
    setOrigin: (o) => { origin = o; },
    queueFaults: (list) => { faults().push(...list); return faults().length; },
    publishRelease,
  };
}

module.exports = { ensure, create, makePe, makeZip, PUBLISHER };
