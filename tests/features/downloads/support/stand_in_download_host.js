// A download host that misbehaves on purpose, for the download service's tests. It serves
// HTTPS on 127.0.0.1 with the reference server's certificate (its state folder is the first
// argument), prints its port as the first line, and ends when its stdin closes.
//
//   /serve?type=<Content-Type>&body=<hex>  that body, with that type (none: no such header)
//   /trickle   a declared megabyte, one byte every 100 ms until the client leaves
//   /hold      a first byte, then "held" on stdout, and the rest only after /release
//   /release   ends every held reply

const fs = require('fs');
const https = require('https');
const path = require('path');

const state = process.argv[2];
let held = [];

const server = https.createServer({
  key: fs.readFileSync(path.join(state, 'tls.key')),
  cert: fs.readFileSync(path.join(state, 'tls.pem')),
  minVersion: 'TLSv1.2',
}, (req, res) => {
  const url = new URL(req.url, 'https://127.0.0.1');
  if (url.pathname === '/serve') {
    const body = Buffer.from(url.searchParams.get('body') || '', 'hex');
    const headers = { 'Content-Length': body.length };
    if (url.searchParams.get('type')) headers['Content-Type'] = url.searchParams.get('type');
    res.writeHead(200, headers);
    res.end(body);
  } else if (url.pathname === '/trickle') {
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': 1000000 });
    let sent = 0;
    // The cap only ends a run whose client never gives up.
    const timer = setInterval(() => {
      if (++sent > 1200) { clearInterval(timer); res.socket.destroy(); return; }
      res.write('x');
    }, 100);
    res.on('close', () => clearInterval(timer));
  } else if (url.pathname === '/hold') {
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': 2 });
    res.write('h', () => process.stdout.write('held\n'));
    held.push(res);
  } else if (url.pathname === '/release') {
    for (const r of held) r.end('d');
    held = [];
    res.writeHead(200, { 'Content-Length': 0 });
    res.end();
  } else {
    res.writeHead(404, { 'Content-Length': 0 });
    res.end();
  }
});
server.keepAliveTimeout = 100;
server.listen(0, '127.0.0.1', () => process.stdout.write(`${server.address().port}\n`));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
