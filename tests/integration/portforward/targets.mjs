// What the identity service's pod listens on, as seen through the tunnel: the token
// exchange (STS) endpoint over HTTPS, and a plain echo port for bulk transfers.
//
// usage: node targets.mjs CERT KEY WORKDIR
//
// The STS answers POST /sts/v1beta/token as WORKDIR/scenario.json says (read on every
// request): "sts" is "ok" (the default), "noexpiry", "404", "401" or "500";
// "accessToken" is the token an "ok" answer carries; "stsDelayMs" holds every answer
// back that long (a slow service keeps the tunnel in use). Each request is appended to
// WORKDIR/sts.log as one JSON line (method, path, content type, raw body), except a
// POST /echo, which is answered 200 with its own body and not logged (bulk transfers
// through the HTTP client). The echo port sends back every byte it receives and ends
// when its client ends.
// Writes WORKDIR/sts_port and WORKDIR/echo_port once listening on 127.0.0.1; ends on
// SIGTERM, when its parent goes away, or after 15 minutes.
import fs from 'node:fs';
import https from 'node:https';
import net from 'node:net';
import path from 'node:path';

const [cert, key, workdir] = process.argv.slice(2);
const scenario = () => {
  try { return JSON.parse(fs.readFileSync(path.join(workdir, 'scenario.json'), 'utf8')); } catch { return {}; }
};
const writePort = (name, port) => {
  const file = path.join(workdir, name);
  fs.writeFileSync(file + '.tmp', String(port));
  fs.renameSync(file + '.tmp', file);
};

function answer(res, sc) {
  const json = (code, obj) => {
    const data = JSON.stringify(obj);
    res.writeHead(code, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(data) });
    res.end(data);
  };
  const accessToken = sc.accessToken || 'sts-access-token';
  switch (sc.sts || 'ok') {
    case 'ok':
      return json(200, {
        accessToken, issuedTokenType: 'urn:ietf:params:oauth:token-type:access_token',
        tokenType: 'Bearer', expiresIn: 3600,
      });
    case 'noexpiry':
      return json(200, { accessToken, tokenType: 'Bearer' });
    case '404':
      return json(404, { errorDescription: 'this body must not be read' });
    case '401':
      return json(401, { error: 'invalid_grant', errorDescription: 'bad credentials' });
    case '500': {
      const html = '<html><head><title>500 Internal Server Error</title></head><body>oops</body></html>';
      res.writeHead(500, { 'Content-Type': 'text/html', 'Content-Length': Buffer.byteLength(html) });
      return res.end(html);
    }
    default:
      return json(500, { errorDescription: `unknown scenario ${sc.sts}` });
  }
}

const sts = https.createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(key) }, (req, res) => {
  if (req.method === 'POST' && req.url === '/echo') {
    const length = req.headers['content-length'];
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', ...(length ? { 'Content-Length': length } : {}) });
    req.pipe(res);
    return;
  }
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const body = Buffer.concat(chunks).toString('utf8');
    fs.appendFileSync(path.join(workdir, 'sts.log'), JSON.stringify({
      method: req.method, path: req.url, contentType: req.headers['content-type'] || '', body,
    }) + '\n');
    if (req.method !== 'POST' || req.url !== '/sts/v1beta/token') {
      return answer(res, { sts: '404' });
    }
    const sc = scenario();
    if (sc.stsDelayMs) setTimeout(() => answer(res, sc), sc.stsDelayMs);
    else answer(res, sc);
  });
});
sts.listen(0, '127.0.0.1', () => writePort('sts_port', sts.address().port));

const echo = net.createServer({ allowHalfOpen: true }, (socket) => {
  socket.on('error', () => socket.destroy());
  socket.pipe(socket);
});
echo.listen(0, '127.0.0.1', () => writePort('echo_port', echo.address().port));

const parent = process.ppid;
setInterval(() => { if (process.ppid !== parent) process.exit(0); }, 500).unref();
process.on('SIGTERM', () => process.exit(0));
setTimeout(() => process.exit(0), 15 * 60_000).unref();
