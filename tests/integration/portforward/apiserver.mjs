// A fake Kubernetes API server with a kubelet behind it, for port-forward tests: the
// Endpoints and Pod reads, and the pods/portforward upgrade to SPDY/3.1. The SPDY side
// is spdy-transport from npm, so the tunnel is checked against a framing and header
// compression that nobody here wrote.
//
// usage: node apiserver.mjs CERT KEY WORKDIR
//
// Reads WORKDIR/scenario.json on every request (a test changes it between cases):
//   token          the bearer token every request must carry; absent: any bearer token
//   endpoints      {"NS/NAME": Endpoints object without kind/metadata}
//   endpointsError {"code": 500, "reason": "InternalError", "message": "..."}: every
//                  Endpoints read fails with that Status
//   ports          {"POD_PORT": LOCAL_PORT}: where a pod's port leads on 127.0.0.1;
//                  a port not listed refuses, as a pod that does not listen on it
//   refuseUpgrade  true: the SPDY upgrade is answered 403 with a Status
//   lateError      text the error stream carries 1.5 s after the data stream opened
// Appends one JSON line per event to WORKDIR/apiserver.log. Writes WORKDIR/apiserver_port
// once listening on 127.0.0.1. Ends on SIGTERM, when its parent goes away, or after
// 15 minutes, so a test that dies leaves nothing behind.
import fs from 'node:fs';
import https from 'node:https';
import net from 'node:net';
import path from 'node:path';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const transport = require('spdy-transport');

const [cert, key, workdir] = process.argv.slice(2);
const scenarioFile = path.join(workdir, 'scenario.json');
const logFile = path.join(workdir, 'apiserver.log');

const scenario = () => {
  try { return JSON.parse(fs.readFileSync(scenarioFile, 'utf8')); } catch { return {}; }
};
const log = (entry) => fs.appendFileSync(logFile, JSON.stringify(entry) + '\n');

// --- spdy-transport as the Kubernetes side speaks SPDY ---------------------------------
//
// spdy-transport is an HTTP-over-SPDY library: as a server it refuses a SYN_STREAM
// without ":method" and ":path". Port-forward streams carry only "port", "requestid"
// and "streamtype", so fill the two in for the parser's check and drop them again
// before the stream is handed over. The parser also lower-cases header names, so the
// names as they came on the wire are kept aside for the tests to look at.
const FILLED = 'x-filled-for-parser';
const WIRE_NAMES = Symbol('wire names');
const baseUtils = transport.protocol.base.utils;
const addHeaderLine = baseUtils.addHeaderLine;
const wireNames = new WeakMap();
baseUtils.addHeaderLine = function (field, value, dest) {
  if (!wireNames.has(dest)) wireNames.set(dest, []);
  wireNames.get(dest).push(field);
  return addHeaderLine.call(this, field, value, dest);
};
const parserProto = Object.getPrototypeOf(transport.protocol.spdy.parser.create({ isServer: true, window: null }));
const onSynHeadFrame = parserProto.onSynHeadFrame;
parserProto.onSynHeadFrame = function (type, flags, body, callback) {
  if (type !== 0x01) return onSynHeadFrame.call(this, type, flags, body, callback);
  const parseKVs = this.parseKVs;
  this.parseKVs = (buffer, done) => parseKVs.call(this, buffer, (err, headers) => {
    if (!err && headers) {
      Object.defineProperty(headers, WIRE_NAMES, { value: wireNames.get(headers) || [] });
      if (!headers[':method'] && !headers[':path']) {
        headers[':method'] = 'POST';
        headers[':path'] = '/';
        headers[FILLED] = '1';
      }
    }
    done(err, headers);
  });
  try {
    return onSynHeadFrame.call(this, type, flags, body, callback);
  } finally {
    delete this.parseKVs;
  }
};

function portForwardHeaders(stream) {
  const headers = { ...stream.headers };
  if (headers[FILLED]) {
    delete headers[':method'];
    delete headers[':path'];
    delete headers[FILLED];
  }
  return headers;
}

// The Kubernetes SPDY stack neither sends WINDOW_UPDATE nor honours it, so a stream's
// 64 KiB send window would run dry after the first 64 KiB and stall the transfer for
// good. A kubelet never waits for a window; neither does this server.
function neverWaitForWindow(stream) {
  stream._spdyState.window.send.isEmpty = () => false;
}

// A kubelet answers each new stream with a SYN_REPLY whose header block is empty;
// spdy-transport's respond() always adds ":status" and ":version".
function replyEmpty(stream) {
  const state = stream._spdyState;
  stream._hardCork();
  state.framer.headersToDict({}, null, (err, chunks) => {
    if (err) {
      stream._hardUncork();
      stream.emit('error', err);
      return;
    }
    state.framer._frame({ type: 'SYN_REPLY', id: stream.id, flags: 0 }, (buf) => {
      buf.reserve(4);
      buf.writeUInt32BE(stream.id & 0x7fffffff);
      for (const chunk of chunks) buf.copyFrom(chunk);
    }, () => stream._hardUncork());
  });
}

// --- the kubelet's port-forward ---------------------------------------------------------

// Streams come in pairs, error and data, bound by "requestid"; the forward starts
// once both are there.
function serveSession(conn, pod) {
  const pairs = new Map();
  conn.on('error', (err) => log({ kind: 'session-error', pod, error: String(err.message || err) }));
  conn.on('stream', (stream) => {
    const headers = portForwardHeaders(stream);
    log({ kind: 'stream', pod, id: stream.id, headers, wireNames: stream.headers[WIRE_NAMES] || [] });
    neverWaitForWindow(stream);
    replyEmpty(stream);
    stream.on('error', (err) => log({ kind: 'stream-error', pod, id: stream.id, error: String(err.message || err) }));
    const requestId = headers.requestid;
    const type = headers.streamtype;
    if (requestId === undefined || (type !== 'error' && type !== 'data')) {
      stream.abort('PROTOCOL_ERROR');
      return;
    }
    const pair = pairs.get(requestId) || {};
    pair[type] = stream;
    pair.port = headers.port;
    pairs.set(requestId, pair);
    if (pair.error && pair.data) {
      pairs.delete(requestId);
      forward(pod, Number(pair.port), pair.error, pair.data);
    }
  });
}

function forward(pod, port, errorStream, dataStream) {
  // A client writes nothing on the error stream and closes its side at once.
  let errorBytes = 0;
  errorStream.on('data', (d) => { errorBytes += d.length; });
  errorStream.on('end', () => log({ kind: 'error-stream-closed', pod, port, bytes: errorBytes }));
  const target = scenario().ports?.[String(port)];
  const refuse = (reason) => {
    log({ kind: 'forward', pod, port, result: 'refused' });
    errorStream.end(`error forwarding port ${port} to pod ${pod}, uid : dial tcp4 127.0.0.1:${port}: connect: ${reason}`);
    dataStream.resume();
    dataStream.end();
  };
  if (target === undefined) {
    refuse('connection refused');
    return;
  }
  const socket = net.connect(Number(target), '127.0.0.1');
  let connected = false;
  socket.on('error', (err) => {
    if (!connected) refuse(err.code === 'ECONNREFUSED' ? 'connection refused' : err.message);
    else dataStream.destroy();
  });
  socket.on('connect', () => {
    connected = true;
    log({ kind: 'forward', pod, port, result: 'connected' });
    const late = scenario().lateError;
    let lateTimer = null;
    if (late) {
      lateTimer = setTimeout(() => {
        log({ kind: 'late-error', pod, port });
        errorStream.end(late);
      }, 1500);
    }
    socket.pipe(dataStream);
    dataStream.pipe(socket);
    // The kubelet ends the error stream only when the forward is over.
    socket.on('close', () => {
      if (lateTimer) clearTimeout(lateTimer);
      if (!errorStream.writableEnded) errorStream.end();
    });
  });
  dataStream.on('close', () => socket.destroy());
}

// --- HTTP -------------------------------------------------------------------------------

function status(code, reason, message) {
  return { kind: 'Status', apiVersion: 'v1', metadata: {}, status: 'Failure', message, reason, code };
}

function authorized(req) {
  const auth = req.headers.authorization || '';
  if (!auth.startsWith('Bearer ') || auth.length === 'Bearer '.length) return false;
  const want = scenario().token;
  return want === undefined || auth === `Bearer ${want}`;
}

const DISCOVERY = {
  '/version': { major: '1', minor: '32', gitVersion: 'v1.32.0', platform: 'linux/amd64' },
  '/api': { kind: 'APIVersions', versions: ['v1'], serverAddressByClientCIDRs: [{ clientCIDR: '0.0.0.0/0', serverAddress: '127.0.0.1' }] },
  '/apis': { kind: 'APIGroupList', apiVersion: 'v1', groups: [] },
  '/api/v1': {
    kind: 'APIResourceList', groupVersion: 'v1', resources: [
      { name: 'pods', singularName: 'pod', namespaced: true, kind: 'Pod', verbs: ['get', 'list'], shortNames: ['po'] },
      { name: 'pods/portforward', singularName: '', namespaced: true, kind: 'PodPortForwardOptions', verbs: ['create', 'get'] },
      { name: 'endpoints', singularName: 'endpoints', namespaced: true, kind: 'Endpoints', verbs: ['get', 'list'], shortNames: ['ep'] },
    ],
  },
};

function route(pathname) {
  let m = pathname.match(/^\/api\/v1\/namespaces\/([^/]+)\/endpoints\/([^/]+)$/);
  if (m) return { kind: 'endpoints', ns: m[1], name: m[2] };
  m = pathname.match(/^\/api\/v1\/namespaces\/([^/]+)\/pods\/([^/]+)$/);
  if (m) return { kind: 'pod', ns: m[1], name: m[2] };
  m = pathname.match(/^\/api\/v1\/namespaces\/([^/]+)\/pods\/([^/]+)\/portforward$/);
  if (m) return { kind: 'portforward', ns: m[1], name: m[2] };
  return { kind: DISCOVERY[pathname] ? 'discovery' : 'unknown' };
}

function sendJSON(res, code, body) {
  const data = JSON.stringify(body);
  res.writeHead(code, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(data) });
  res.end(data);
}

function onRequest(req, res) {
  const { pathname } = new URL(req.url, 'https://x');
  const r = route(pathname);
  const entry = { kind: 'request', method: req.method, path: pathname, authorization: req.headers.authorization || '' };
  const answer = (code, body) => { log({ ...entry, status: code }); sendJSON(res, code, body); };
  if (!authorized(req)) return answer(401, status(401, 'Unauthorized', 'Unauthorized'));
  if (req.method !== 'GET') return answer(405, status(405, 'MethodNotAllowed', `the server does not allow this method on the requested resource`));
  const sc = scenario();
  switch (r.kind) {
    case 'discovery':
      return answer(200, DISCOVERY[pathname]);
    case 'endpoints': {
      if (sc.endpointsError) {
        const e = sc.endpointsError;
        return answer(e.code, status(e.code, e.reason, e.message));
      }
      const ep = sc.endpoints?.[`${r.ns}/${r.name}`];
      if (!ep) return answer(404, status(404, 'NotFound', `endpoints "${r.name}" not found`));
      return answer(200, { kind: 'Endpoints', apiVersion: 'v1', metadata: { name: r.name, namespace: r.ns }, ...ep });
    }
    case 'pod':
      return answer(200, {
        kind: 'Pod', apiVersion: 'v1',
        metadata: { name: r.name, namespace: r.ns, uid: `uid-${r.name}` },
        spec: { containers: [{ name: 'main', image: 'none' }] },
        status: { phase: 'Running' },
      });
    default:
      return answer(404, status(404, 'NotFound', 'the server could not find the requested resource'));
  }
}

function rawResponse(socket, code, text, body) {
  const data = JSON.stringify(body);
  socket.end(`HTTP/1.1 ${code} ${text}\r\nContent-Type: application/json\r\nContent-Length: ${Buffer.byteLength(data)}\r\nConnection: close\r\n\r\n${data}`);
}

function onUpgrade(req, socket, head) {
  socket.on('error', () => {});
  const { pathname } = new URL(req.url, 'https://x');
  const r = route(pathname);
  const upgrade = req.headers.upgrade || '';
  const protocols = (req.headers['x-stream-protocol-version'] || '').split(',').map((s) => s.trim()).filter(Boolean);
  const entry = {
    kind: 'upgrade', method: req.method, path: pathname, upgrade, protocols,
    authorization: req.headers.authorization || '',
  };
  const refuse = (code, text, reason, message) => {
    log({ ...entry, status: code });
    rawResponse(socket, code, text, status(code, reason, message));
  };
  if (!authorized(req)) return refuse(401, 'Unauthorized', 'Unauthorized', 'Unauthorized');
  if (r.kind !== 'portforward') return refuse(404, 'Not Found', 'NotFound', 'the server could not find the requested resource');
  // kubectl tries a websocket tunnel first; an API server without one answers with an
  // error status, after which kubectl falls back to SPDY.
  if (upgrade.toLowerCase() === 'websocket') {
    return refuse(400, 'Bad Request', 'BadRequest', 'websocket port-forward is not served here');
  }
  if (req.method !== 'POST') return refuse(405, 'Method Not Allowed', 'MethodNotAllowed', 'port-forward takes POST');
  if (upgrade !== 'SPDY/3.1') return refuse(400, 'Bad Request', 'BadRequest', `unsupported upgrade protocol ${upgrade}`);
  if (!protocols.includes('portforward.k8s.io')) {
    return refuse(403, 'Forbidden', 'Forbidden', `unable to upgrade: no common protocol in [${protocols.join(' ')}]`);
  }
  if (scenario().refuseUpgrade) {
    return refuse(403, 'Forbidden', 'Forbidden',
      `pods "${r.name}" is forbidden: User "ldap" cannot create resource "pods/portforward" in API group "" in the namespace "${r.ns}"`);
  }
  log({ ...entry, status: 101 });
  socket.write('HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: SPDY/3.1\r\n' +
    'X-Stream-Protocol-Version: portforward.k8s.io\r\n\r\n');
  if (head && head.length) socket.unshift(head);
  const conn = transport.connection.create(socket, { protocol: 'spdy', isServer: true });
  serveSession(conn, r.name);
}

const server = https.createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(key) }, onRequest);
server.on('upgrade', onUpgrade);
server.listen(0, '127.0.0.1', () => {
  const portFile = path.join(workdir, 'apiserver_port');
  fs.writeFileSync(portFile + '.tmp', String(server.address().port));
  fs.renameSync(portFile + '.tmp', portFile);
});

const parent = process.ppid;
setInterval(() => { if (process.ppid !== parent) process.exit(0); }, 500).unref();
process.on('SIGTERM', () => process.exit(0));
setTimeout(() => process.exit(0), 15 * 60_000).unref();
