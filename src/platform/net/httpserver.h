// A small HTTP/1.1 server for the browser logins' local callbacks: it listens on
// given addresses and a port, routes requests by path, serves every connection on a
// thread of its own, and shuts down without waiting for connections that sit idle.
//
// A login's callback belongs to the person who started it, and other users of a shared
// machine can reach every loopback port. So a connection from a loopback address is
// served only when the kernel says that the live socket at its other end belongs to this
// process's user, or to root (relays such as WSL's forward the Windows browser's
// connections); any other, and one whose socket its owner has closed already, is
// answered 403 and closed as it is accepted, before it takes a slot or a thread, and
// logged once for each user. Connections from other addresses (a redirect URI on a
// non-loopback host) are served as before; state, nonce and PKCE guard those. No
// connection can hold a slot: at most 32 at once, 16 of them for one peer user; a new
// connection that finds them taken makes room by dropping the oldest one that has not
// delivered its request yet, and each must deliver its whole request within a deadline
// (10 s), however slowly it trickles in.
//
// Routing follows the usual rules of path routers: a pattern without a trailing "/"
// matches that path only; a pattern ending in "/" matches every path below it too;
// the longest matching pattern wins, so "/" catches every path nothing else claims.
// Requests are answered and the connection is closed; there is no keep-alive, which
// is all a browser round trip through a login needs.
//
// LoopbackServer puts these together for a login's callbacks: a listener on the first
// loopback address that opens, served from a thread of its own, with the preflight a
// browser sends before a public page may post to a private address.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/net/http.h"
#include "platform/net/socket.h"
#include "platform/net/url.h"

namespace platform::httpserver {

struct Request {
  std::string method;
  std::string target;  // as sent on the request line
  url::URL url;        // the parsed target: decoded path, raw query
  http::Headers headers;
  std::string body;  // at most 1 MiB; a larger one is refused with 413
};

struct Response {
  int status = 200;
  http::Headers headers;
  std::string body;
};

// A plain-text answer.
Response Text(int status, std::string body);
// A 302 answer to `location`.
Response Redirect(std::string location);

using Handler = std::function<Response(const Request&)>;

// What a browser is shown at a callback path for a request that is not the waiting
// login's (without its state or nonce: a stale tab, a stray request, a hostile page).
inline constexpr std::string_view kNotThisLoginText =
    "This is not the sign-in the login in your terminal is waiting for, so it was ignored. The login goes on "
    "waiting: sign in from the page it opened.\n";
// What a callback that arrives once the login has its answer is told; it changes nothing.
inline constexpr std::string_view kAlreadyFinishedText =
    "This login has already finished. Please see terminal output and close this window.\n";
// Answers such a request (400, kNotThisLoginText) and says on standard error that it was
// ignored and why (`why`, shown as outside text). The login goes on waiting: only its own
// callback can end it.
Response IgnoredCallback(std::string_view why);

// The request's form: the fields of the URL query and, for a body sent as
// application/x-www-form-urlencoded, those of the body (body fields first). Fails on
// a malformed query or body.
Result<url::Values> ParseForm(const Request& req);

// Whether a cross-origin preflight may go on to `method`: never for an empty method or
// an empty list; otherwise when the method, upper-cased, is OPTIONS or one of `allowed`.
bool IsMethodAllowed(const std::string& method, const std::vector<std::string>& allowed);

// The answer to a browser's private-network preflight (an OPTIONS request) before a
// page of another origin posts to this server: 204 allowing the origin, the requested
// method and private-network access when the request has an Origin, asks for an
// allowed method and carries "Access-Control-Request-Private-Network: true"; otherwise
// 405 "Method not allowed." with no cross-origin fields.
Response PrivateNetworkPreflight(const Request& req, const std::vector<std::string>& allowed);

class ServeMux {
 public:
  // Fails when `pattern` is empty, does not start with "/", or is registered already.
  Result<> Handle(const std::string& pattern, Handler handler);
  // The handler for `path`, or null when no pattern matches (answered with 404).
  const Handler* Match(const std::string& path) const;

 private:
  std::vector<std::pair<std::string, Handler>> routes_;
};

// The addresses a server for a redirect URI's host listens on: for a loopback name or
// address (localhost, 127.0.0.0/8, ::1) the loopback addresses only ("127.0.0.1" and
// "::1"), so the callback cannot be reached from the network; for any other host every
// address ("" stands for all interfaces).
std::vector<std::string> ListenAddressesFor(const std::string& host);

// How much of the server one connection, or one peer, may take.
struct Limits {
  int max_connections = 32;
  int max_per_peer = 16;
  // For the whole request, headers and body.
  std::chrono::milliseconds request_deadline{10'000};
};

class Server {
 public:
  explicit Server(ServeMux mux, Limits limits = {});
  ~Server();  // shuts down if still serving
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening sockets: each of `addresses` ("" for all interfaces, which
  // takes IPv6 and IPv4 together where the system allows) at `port` (a decimal text;
  // "0" lets the system choose). An address family the system lacks is skipped as
  // long as one socket opens.
  Result<> Listen(const std::vector<std::string>& addresses, const std::string& port);
  // The port actually bound (after Listen).
  int Port() const;

  // Serves until Shutdown. Returns an error only when accepting fails for good; the
  // normal end after Shutdown is success.
  Result<> Serve();

  // Stops listening, closes connections that are not inside a handler, and waits
  // for the running handlers to return. Safe to call more than once.
  void Shutdown();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::vector<net::Socket> listeners_;
  net::Socket wake_, wake_up_;  // Shutdown writes to wake_up_, Serve waits on wake_ too
  int port_ = 0;
};

// A queue with room for one value: the first value put is kept and every later one is
// dropped, so a handler never waits to deliver its result.
template <typename T>
class OneSlot {
 public:
  // Whether the value was taken into the slot.
  bool TryPut(T value) {
    std::lock_guard<std::mutex> lock(mu_);
    if (value_) return false;
    value_.emplace(std::move(value));
    cv_.notify_all();
    return true;
  }
  // Whether a value has been put.
  bool Full() const {
    std::lock_guard<std::mutex> lock(mu_);
    return value_.has_value();
  }
  // Waits for the value and takes it.
  T Take() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return value_.has_value(); });
    return std::move(*value_);
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

// The loopback addresses a callback server tries, in order: IPv4 first, IPv6 where
// IPv4 has no loopback.
inline const std::vector<std::string> kLoopbackAddresses = {"127.0.0.1", "::1"};

// A server for one login's callbacks: it listens on the first of `addresses` that
// opens, at a port the system chooses, and serves from a thread of its own until
// Shutdown (or its end).
class LoopbackServer {
 public:
  // Called on the serving thread when serving ends for any reason but Shutdown.
  using ServeFailure = std::function<void(const Error&)>;

  // Fails with the last address's error when none opens.
  static Result<std::unique_ptr<LoopbackServer>> Start(ServeMux mux, ServeFailure on_failure,
                                                       const std::vector<std::string>& addresses = kLoopbackAddresses);
  ~LoopbackServer();  // shuts down
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // The address listened on, as given ("127.0.0.1" or "::1"), and the port.
  const std::string& Address() const { return address_; }
  int Port() const { return server_.Port(); }

  // Stops accepting, closes the connections that have not sent a whole request (a
  // browser's spare connections, or one that sends nothing), and waits for the
  // handlers in progress. Safe to call more than once.
  void Shutdown();

 private:
  explicit LoopbackServer(ServeMux mux) : server_(std::move(mux)) {}

  Server server_;
  std::string address_;
  std::thread serving_;
};

}  // namespace platform::httpserver
