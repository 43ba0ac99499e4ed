// A SPDY/3.1 server on spdy-transport, over plain TCP on 127.0.0.1, that answers
// streams the way a kubelet's port-forward does: an empty SYN_REPLY header block,
// then the stream's bytes. What it does with a stream is chosen by its "mode" header:
//   echo      sends every byte back, and ends when the client ends
//   refuse    answers the SYN_STREAM with RST_STREAM REFUSED_STREAM
//   reset     replies, then resets the stream once it has received a byte
//   goaway    replies, then ends the session with GOAWAY once it has received a byte
//   die       replies, sends "partial", then drops the TCP connection
//   ping      replies, pings the client and writes "pong" once the answer arrives
//   size      counts the bytes until the client ends, then writes the count and ends
// With --tls CERT KEY it listens with TLS; with --upgrade TOKEN it first expects the
// HTTP/1.1 upgrade a port-forward client sends, and answers as an API server would:
//   101 Switching Protocols when the bearer token is TOKEN, "portforward.k8s.io" is
//       offered and the path ends in /portforward (a path under /noproto/ gets a 101
//       that picks no protocol);
//   401 with a Status object for another token, 404 with a Status object for the pod
//   "missing", 500 with a plain-text body for the pod "plain", 503 with a chunked
//   body for the pod "chunked", and for the pod "endless" a head that never ends.
// After a 101 the first bytes of the session's first frame (an empty SETTINGS) go out
// in the same write as the answer, as the client must keep bytes read past it.
// With --proxy PORT it is an HTTP CONNECT proxy instead that sends every tunnel, to
// whatever host, to 127.0.0.1:PORT, and prints "CONNECT <target>" for each.
// Prints "PORT <n>" when it listens; exits when stdin closes.
'use strict'

const fs = require('fs')
const net = require('net')
const tls = require('tls')
const path = require('path')
const transportDir = path.join(__dirname, '..', 'node_modules', 'spdy-transport', 'lib', 'spdy-transport')
const transport = require(path.join(transportDir, '..', 'spdy-transport.js'))
const Window = require(path.join(transportDir, 'window.js'))

// Port-forward streams carry no ":method"/":path": give the parser's check the
// values it wants so such streams are accepted.
let parserPatched = false
function patchParser (parser) {
  if (parserPatched) return
  parserPatched = true
  const proto = Object.getPrototypeOf(parser)
  const parseKVs = proto.parseKVs
  proto.parseKVs = function (buffer, callback) {
    return parseKVs.call(this, buffer, function (err, headers) {
      if (!err && headers) {
        if (!headers[':method']) headers[':method'] = 'POST'
        if (!headers[':path']) headers[':path'] = '/'
      }
      callback(err, headers)
    })
  }
}

// The Kubernetes side keeps no flow-control windows and sends no WINDOW_UPDATE, so a
// sender must never wait for one: make every send window endless.
function endlessSend (window) {
  window.send.current = Infinity
  window.send.max = Infinity
  window.send.limit = Infinity
  return window
}
const clone = Window.prototype.clone
Window.prototype.clone = function (id) { return endlessSend(clone.call(this, id)) }

function replyEmpty (conn, stream) {
  const id = stream.id
  conn._spdyState.framer._frame({ id: id, type: 'SYN_REPLY', flags: 0 }, function (buf) {
    buf.writeUInt32BE(id & 0x7fffffff)
  })
}

function handle (conn, stream) {
  const mode = stream.headers.mode || 'echo'
  stream.on('error', function () {})
  if (mode === 'refuse') {
    conn._spdyState.framer.rstFrame({ id: stream.id, code: 'REFUSED_STREAM' })
    return
  }
  replyEmpty(conn, stream)
  switch (mode) {
    case 'echo':
      stream.on('data', function (d) { stream.write(d) })
      stream.on('end', function () { stream.end() })
      break
    case 'reset':
      stream.once('data', function () { stream.abort('CANCEL') })
      break
    case 'goaway':
      stream.once('data', function () {
        conn._spdyState.framer.goawayFrame({ lastId: stream.id, code: 'OK' }, function () {})
      })
      break
    case 'die':
      stream.write('partial', function () { setTimeout(function () { conn.socket.destroy() }, 50) })
      break
    case 'ping':
      conn.ping(function () { stream.write('pong') })
      stream.resume()
      break
    case 'size': {
      let n = 0
      stream.on('data', function (d) { n += d.length })
      stream.on('end', function () { stream.end(String(n)) })
      break
    }
  }
}

function startSpdy (socket) {
  const conn = transport.connection.create(socket, { protocol: 'spdy', isServer: true })
  endlessSend(conn._spdyState.window)
  patchParser(conn._spdyState.parser)
  conn.start(3.1)
  conn.on('error', function () {})
  conn.on('stream', function (stream) { handle(conn, stream) })
}

const args = process.argv.slice(2)
const opt = { tls: null, token: null, proxy: false }
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--tls') { opt.tls = { cert: fs.readFileSync(args[++i]), key: fs.readFileSync(args[++i]) } }
  else if (args[i] === '--upgrade') { opt.token = args[++i] }
  else if (args[i] === '--proxy') { opt.proxy = Number(args[++i]) }
}

function status (code, reason, message) {
  const body = JSON.stringify({ kind: 'Status', apiVersion: 'v1', metadata: {}, status: 'Failure', message: message, reason: reason, code: code })
  return 'HTTP/1.1 ' + code + ' ' + reason + '\r\nContent-Type: application/json\r\nContent-Length: ' + Buffer.byteLength(body) + '\r\n\r\n' + body
}

// Reads an HTTP head off the socket; calls back with the head and the bytes after it.
function readHead (socket, callback) {
  let buf = Buffer.alloc(0)
  function onData (d) {
    buf = Buffer.concat([buf, d])
    const end = buf.indexOf('\r\n\r\n')
    if (end < 0) return
    socket.removeListener('data', onData)
    socket.pause()
    callback(buf.slice(0, end).toString('latin1'), buf.slice(end + 4))
  }
  socket.on('data', onData)
}

function upgrade (socket) {
  readHead(socket, function (head, rest) {
    const lines = head.split('\r\n')
    const [method, path] = lines[0].split(' ')
    const fields = {}
    for (const line of lines.slice(1)) {
      const i = line.indexOf(':')
      const name = line.slice(0, i).trim().toLowerCase()
      fields[name] = (fields[name] ? fields[name] + ',' : '') + line.slice(i + 1).trim()
    }
    const protocols = (fields['x-stream-protocol-version'] || '').split(',').map(function (p) { return p.trim() })
    if (fields.authorization !== 'Bearer ' + opt.token) {
      socket.end(status(401, 'Unauthorized', 'Unauthorized'))
      return
    }
    if (path.indexOf('/pods/missing/') >= 0) {
      socket.end(status(404, 'NotFound', 'pods "missing" not found'))
      return
    }
    if (path.indexOf('/pods/plain/') >= 0) {
      socket.end('HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain\r\nContent-Length: 22\r\n\r\n  upgrade exploded  \n\n')
      return
    }
    if (path.indexOf('/pods/chunked/') >= 0) {
      socket.end('HTTP/1.1 503 Service Unavailable\r\nTransfer-Encoding: chunked\r\n\r\n' +
        '9\r\n  chunked\r\n' + 'a;x=y\r\n failure  \r\n' + '0\r\n\r\n')
      return
    }
    if (path.indexOf('/pods/endless/') >= 0) {
      socket.write('HTTP/1.1 200 OK\r\n')
      const line = 'X-Filler: ' + 'f'.repeat(1000) + '\r\n'
      let n = 0
      const more = function () { while (n++ < 200 && socket.write(line)) {} if (n < 200) socket.once('drain', more) }
      more()
      return
    }
    if (method !== 'POST' || !path.endsWith('/portforward') || (fields.upgrade || '').toLowerCase() !== 'spdy/3.1' ||
        (fields.connection || '').toLowerCase() !== 'upgrade' || protocols.indexOf('portforward.k8s.io') < 0) {
      socket.end(status(400, 'BadRequest', 'not a port-forward upgrade: ' + lines[0]))
      return
    }
    const picked = path.indexOf('/noproto/') >= 0 ? '' : 'X-Stream-Protocol-Version: portforward.k8s.io\r\n'
    const settings = Buffer.from([0x80, 0x03, 0x00, 0x04, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00])
    socket.write(Buffer.concat([
      Buffer.from('HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: SPDY/3.1\r\n' + picked + '\r\n'),
      settings.slice(0, 6)]))
    setTimeout(function () {
      socket.write(settings.slice(6))
      if (rest.length) socket.unshift(rest)
      startSpdy(socket)
      socket.resume()
    }, 20)
  })
}

function proxy (socket) {
  readHead(socket, function (head, rest) {
    const [method, target] = head.split('\r\n')[0].split(' ')
    if (method !== 'CONNECT') { socket.end('HTTP/1.1 405 Method Not Allowed\r\n\r\n'); return }
    process.stdout.write('CONNECT ' + target + '\n')
    const upstream = net.connect(opt.proxy, '127.0.0.1', function () {
      socket.write('HTTP/1.1 200 Connection established\r\n\r\n')
      if (rest.length) upstream.write(rest)
      socket.pipe(upstream)
      upstream.pipe(socket)
      socket.resume()
    })
    upstream.on('error', function () { socket.destroy() })
  })
}

function onConnection (socket) {
  socket.on('error', function () {})
  if (opt.proxy) proxy(socket)
  else if (opt.token !== null) upgrade(socket)
  else startSpdy(socket)
}

const server = opt.tls ? tls.createServer(opt.tls, onConnection) : net.createServer(onConnection)
server.listen(0, '127.0.0.1', function () {
  process.stdout.write('PORT ' + server.address().port + '\n')
})
process.stdin.on('end', function () { process.exit(0) })
process.stdin.resume()
