// A small HTTP/1.1 server for the browser logins' local callbacks: it listens on
// given addresses and a port, routes requests by path, serves every connection on a
// thread of its own (at most 32 at once: more are refused, as is a connection when no
// thread can be started; a request must arrive within 30 s), and shuts down without
// waiting for connections that sit idle.
//
// Routing follows the usual rules of path routers: a pattern without a trailing "/"
// matches that path only; a pattern ending in "/" matches every path below it too;
// the longest matching pattern wins, so "/" catches every path nothing else claims.
// Requests are answered and the connection is closed; there is no keep-alive, which
// is all a browser round trip through a login needs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/http.h"
#include "platform/url.h"

namespace platform::httpserver {

struct Request {
  std::string method;
  std::string target;  // as sent on the request line
  url::URL url;        // the parsed target: decoded path, raw query
  http::Headers headers;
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

class Server {
 public:
  explicit Server(ServeMux mux);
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
  std::vector<int> listeners_;
  int wake_[2] = {-1, -1};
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
  // Waits for the value and takes it.
  T Take() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return value_.has_value(); });
    return std::move(*value_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

}  // namespace platform::httpserver
