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
// Prints "PORT <n>" when it listens; exits when stdin closes.
'use strict'

const net = require('net')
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

const server = net.createServer(function (socket) {
  socket.on('error', function () {})
  const conn = transport.connection.create(socket, { protocol: 'spdy', isServer: true })
  endlessSend(conn._spdyState.window)
  patchParser(conn._spdyState.parser)
  conn.start(3.1)
  conn.on('error', function () {})
  conn.on('stream', function (stream) { handle(conn, stream) })
})
server.listen(0, '127.0.0.1', function () {
  process.stdout.write('PORT ' + server.address().port + '\n')
})
process.stdin.on('end', function () { process.exit(0) })
process.stdin.resume()
