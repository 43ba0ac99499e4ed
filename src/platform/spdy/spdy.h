// SPDY/3.1 client sessions, as the Kubernetes API server and kubelets speak them for
// port-forwarding: an HTTP/1.1 upgrade, then streams multiplexed over one connection.
//
// One I/O thread per session owns the transport: it reads and dispatches frames and
// writes what callers queue. Sends never wait for a flow-control window (the
// Kubernetes side sends no WINDOW_UPDATE), so a stream's Write only queues its data.
// A malformed frame from the peer ends the session with an error that every waiting
// Read and CreateStream then returns. Errors read "spdy: ..." and never carry the
// bearer token.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/net/socket.h"

namespace platform::spdy {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// What the session's I/O thread reads and writes: a TLS connection in production, a
// plain socket in tests. Non-blocking; the I/O thread polls Handle().
class Transport {
 public:
  virtual ~Transport() = default;
  virtual net::Socket::Native Handle() const = 0;
  // 0 = would block; an error with ErrEOF at the end of the connection.
  virtual Result<std::size_t> Recv(std::span<char> buf) = 0;
  // 0 = would block.
  virtual Result<std::size_t> Send(std::span<const char> data) = 0;
};

// A Transport over a connected socket, which it owns, closes and makes non-blocking.
std::unique_ptr<Transport> SocketTransport(net::Socket socket);

struct DialOptions {
  std::string url;  // https://host:port/api/v1/namespaces/NS/pods/P/portforward
  std::string method = "POST";
  std::string ca_pem;                  // roots to trust; empty = the system's
  std::string bearer_token;            // "Authorization: Bearer ..." when not empty
  std::vector<std::string> protocols;  // offered as X-Stream-Protocol-Version headers
  bool proxy_from_environment = true;  // HTTPS_PROXY/NO_PROXY as the http layer reads them
};

class Session;

class Stream {
 public:
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  uint32_t Id() const;
  const HeaderList& Headers() const;  // the headers it was created with
  // Blocks until data arrives; data that arrived is returned before any end. ErrEOF
  // after the peer's FIN or a local Close; an error after an RST_STREAM ("spdy:
  // stream 3 reset by the peer: CANCEL"), a local Reset or the session's end.
  Result<std::size_t> Read(std::span<char> buf);
  // Queues the data; never waits for a flow-control window, only, while more than a
  // few MiB wait for the connection, for the connection to take them.
  Result<> Write(std::string_view data);
  Result<> CloseWrite();  // DATA with FIN (half close)
  Result<> Reset();       // RST_STREAM CANCEL
  Result<> Close();       // CloseWrite; blocked and later readers get ErrEOF

 private:
  friend class Session;
  struct State;
  explicit Stream(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // HTTP/1.1 upgrade to SPDY/3.1, returns the session with its I/O thread running.
  // A non-101 answer fails with "unable to upgrade connection: <the server's message>".
  static Result<std::shared_ptr<Session>> Dial(const DialOptions& options);
  // Over an already-connected transport; `buffered` = bytes read past the upgrade answer.
  static std::shared_ptr<Session> Start(std::unique_ptr<Transport> transport, std::string buffered = {});

  // SYN_STREAM with these headers (names sent lower-case), then waits for SYN_REPLY
  // (an empty header block is normal) or RST_STREAM, at most reply_timeout.
  Result<std::shared_ptr<Stream>> CreateStream(const HeaderList& headers,
                                               std::chrono::milliseconds reply_timeout = std::chrono::seconds(30));

  std::string Protocol() const;  // the negotiated X-Stream-Protocol-Version
  // Round trip of a PING to the peer; fails when the session ends first or no
  // answer comes within timeout.
  Result<> Ping(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // GOAWAY, ends every stream, stops the I/O thread, closes the transport.
  // Idempotent and safe from any thread.
  Result<> Close();
  // Blocks until the session has ended (Close, GOAWAY, the connection's end or a bad
  // frame) and returns why, e.g. "spdy: session closed".
  Error Wait();

  struct State;

 private:
  explicit Session(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// For a caller that needs a socket (platform::http::Transport::dial): returns one end
// of a connected pair (net::SocketPair) whose bytes are carried to and from the stream;
// when the caller closes that end (or the stream ends), on_close runs once.
Result<net::Socket> StreamSocket(std::shared_ptr<Stream> stream, std::function<void()> on_close);

}  // namespace platform::spdy
