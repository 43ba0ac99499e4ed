#include "platform/net/httpserver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <system_error>
#include <thread>

#include "platform/base/format.h"
#include "platform/base/log.h"
#include "platform/base/osfile.h"
#include "platform/base/strings.h"
#include "platform/net/internal/peer_owner.h"

namespace platform::httpserver {

namespace {

// Far beyond what a browser sends for a callback; a peer that sends more is not one.
constexpr std::size_t kMaxHeaderBytes = 1 << 20;
constexpr std::size_t kMaxBodyBytes = 1 << 20;
// The per-peer count of connections from addresses that are not the loopback's.
constexpr uid_t kRemotePeer = static_cast<uid_t>(-1);

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

Response Text(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers.Set("Content-Type", "text/plain; charset=utf-8");
  r.headers.Set("X-Content-Type-Options", "nosniff");
  r.body = std::move(body);
  return r;
}

Response IgnoredCallback(std::string_view why) {
  log::Printf("Ignored a request to the login's callback that is not this login's (%s); still waiting for the sign-in.",
              Printable(why));
  return Text(400, std::string(kNotThisLoginText));
}

Response Redirect(std::string location) {
  Response r;
  r.status = 302;
  r.headers.Set("Content-Type", "text/html; charset=utf-8");
  std::string escaped;
  for (char c : location) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&#34;";
        break;
      case '\'':
        escaped += "&#39;";
        break;
      default:
        escaped += c;
    }
  }
  r.body = "<a href=\"" + escaped + "\">Found</a>.\n";
  r.headers.Set("Location", std::move(location));
  return r;
}

Result<> ServeMux::Handle(const std::string& pattern, Handler handler) {
  if (pattern.empty() || pattern.front() != '/') return Errorf("invalid pattern %q", pattern);
  for (const auto& [p, h] : routes_) {
    if (p == pattern) return Errorf("multiple registrations for %s", pattern);
  }
  routes_.emplace_back(pattern, std::move(handler));
  return {};
}

const Handler* ServeMux::Match(const std::string& path) const {
  const Handler* best = nullptr;
  std::size_t best_len = 0;
  for (const auto& [pattern, handler] : routes_) {
    bool matches = pattern.back() == '/' ? path.starts_with(pattern) : path == pattern;
    if (matches && (best == nullptr || pattern.size() > best_len)) {
      best = &handler;
      best_len = pattern.size();
    }
  }
  return best;
}

Result<url::Values> ParseForm(const Request& req) {
  url::Values form;
  const bool has_body = req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  std::string type = req.headers.Get("Content-Type");
  type = ToLower(TrimSpace(std::string_view(type).substr(0, type.find(';'))));
  if (has_body && type == "application/x-www-form-urlencoded") {
    Result<url::Values> body = url::ParseQuery(req.body);
    if (!body) return body.error();
    form = std::move(*body);
  }
  Result<url::Values> query = url::ParseQuery(req.url.raw_query);
  if (!query) return query.error();
  for (const auto& [key, values] : query->Map()) {
    for (const std::string& value : values) form.Add(key, value);
  }
  return form;
}

bool IsMethodAllowed(const std::string& method, const std::vector<std::string>& allowed) {
  if (method.empty() || allowed.empty()) return false;
  const std::string upper = ToUpper(method);
  if (upper == "OPTIONS") return true;
  return std::find(allowed.begin(), allowed.end(), upper) != allowed.end();
}

Response PrivateNetworkPreflight(const Request& req, const std::vector<std::string>& allowed) {
  const std::string origin = req.headers.Get("Origin");
  const std::string method = req.headers.Get("Access-Control-Request-Method");
  if (origin.empty() || !IsMethodAllowed(method, allowed) ||
      req.headers.Get("Access-Control-Request-Private-Network") != "true") {
    return Text(405, "Method not allowed.\n");
  }
  Response r;
  r.status = 204;
  r.headers.Set("Access-Control-Allow-Origin", origin);
  r.headers.Set("Access-Control-Allow-Methods", ToUpper(method));
  r.headers.Set("Access-Control-Allow-Private-Network", "true");
  return r;
}

std::vector<std::string> ListenAddressesFor(const std::string& host) {
  if (url::IsLoopbackHost(host)) return {"127.0.0.1", "::1"};
  return {""};
}

struct Server::Shared {
  Shared(ServeMux m, Limits l) : mux(std::move(m)), limits(l) {}
  ServeMux mux;
  const Limits limits;
  std::mutex mu;
  std::condition_variable cv;
  bool closing = false;
  bool serving = false;
  int threads = 0;  // connection threads still running
  // The connections that hold a slot, by descriptor: whose they are, in which order they
  // came, and whether their request is in (only those still waiting for it can be dropped).
  struct Slot {
    uid_t peer;
    std::uint64_t order;
    bool busy = false;
  };
  std::map<int, Slot> slots;
  std::map<uid_t, int> per_peer;  // slots held, by peer user
  std::uint64_t accepted = 0;
  std::set<uid_t> refusals_told;  // the users whose refusal has been logged

  // Gives a new connection of `peer` a slot, making room by dropping the oldest
  // connection that has not yet delivered its request (of the same peer when its share
  // is taken): a flood of idle connections cannot keep a fresh one out. False when every
  // slot is serving a request.
  bool takeSlot(int fd, uid_t peer);
  // Refuses a connection from another user: a short answer, never a slot or a thread.
  void refuse(int fd, std::optional<uid_t> uid);
  void serveConnection(int fd);
  std::optional<Request> readRequest(int fd, Response& early);
};

Server::Server(ServeMux mux, Limits limits) : shared_(std::make_shared<Shared>(std::move(mux), limits)) {}

Server::~Server() {
  Shutdown();
  CloseFd(wake_[0]);
  CloseFd(wake_[1]);
}

int Server::Port() const { return port_; }

Result<> Server::Listen(const std::vector<std::string>& addresses, const std::string& port) {
  std::string bind_port = port;
  std::optional<Error> firstErr;
  for (const std::string& address : addresses) {
    const std::string shown = (address.find(':') != std::string::npos ? "[" + address + "]" : address) + ":" + port;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_family = address.empty() ? AF_INET6 : AF_UNSPEC;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(address.empty() ? nullptr : address.c_str(), bind_port.c_str(), &hints, &res);
    if (rc != 0 && address.empty()) {
      hints.ai_family = AF_INET;
      rc = ::getaddrinfo(nullptr, bind_port.c_str(), &hints, &res);
    }
    if (rc != 0) return Errorf("listen tcp %s: %s", shown, std::string(::gai_strerror(rc)));
    int fd = -1;
    int err = 0;
    for (addrinfo* ai = res; ai != nullptr && fd < 0; ai = ai->ai_next) {
      fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
      if (fd < 0) {
        err = errno;
        continue;
      }
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (ai->ai_family == AF_INET6) {
        // All interfaces means IPv4 too; a single address means that address only.
        int v6only = address.empty() ? 0 : 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
      }
      if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        err = errno;
        CloseFd(fd);
      }
    }
    ::freeaddrinfo(res);
    if (fd < 0 && address.empty() && (err == EAFNOSUPPORT || err == EADDRNOTAVAIL)) {
      // No IPv6 on this system: all IPv4 interfaces then.
      return Listen({"0.0.0.0"}, port);
    }
    if (fd < 0) {
      // A family the system lacks (no ::1 configured) is skipped, a busy port is not.
      if (err == EAFNOSUPPORT || err == EADDRNOTAVAIL) {
        if (!firstErr) firstErr = Errorf("listen tcp %s: bind: %v", shown, ErrnoError(err));
        continue;
      }
      for (int& l : listeners_) CloseFd(l);
      listeners_.clear();
      return Errorf("listen tcp %s: bind: %v", shown, ErrnoError(err));
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                     : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    // With port 0 the later addresses take the port the first one was given.
    bind_port = std::to_string(port_);
    listeners_.push_back(fd);
  }
  if (listeners_.empty()) return firstErr ? *firstErr : Error("no address to listen on");
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    for (int& l : listeners_) CloseFd(l);
    listeners_.clear();
    return Errorf("listen: %v", ErrnoError(errno));
  }
  return {};
}

Result<> Server::Serve() {
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    if (shared_->closing) return {};
    shared_->serving = true;
  }
  auto done = [&] {
    std::lock_guard<std::mutex> lock(shared_->mu);
    shared_->serving = false;
    shared_->cv.notify_all();
  };
  std::vector<pollfd> fds;
  for (int l : listeners_) fds.push_back({l, POLLIN, 0});
  fds.push_back({wake_[0], POLLIN, 0});
  for (;;) {
    for (auto& p : fds) p.revents = 0;
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      done();
      return Errorf("poll: %v", ErrnoError(e));
    }
    if (fds.back().revents != 0) {
      done();
      return {};
    }
    for (std::size_t i = 0; i + 1 < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      int conn = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) {
        int e = errno;
        // Out of descriptors or a connection that went away: try again shortly.
        if (e == EINTR || e == EAGAIN || e == ECONNABORTED || e == EMFILE || e == ENFILE || e == ENOBUFS ||
            e == ENOMEM || e == EPROTO || e == EPERM) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          continue;
        }
        done();
        return Errorf("accept: %v", ErrnoError(e));
      }
      std::shared_ptr<Shared> shared = shared_;
      // The owner is known before the connection is given anything: another user's is
      // answered and closed here, so that no flood of theirs takes a slot.
      const detail::PeerOwner owner = detail::OwnerOfPeer(conn);
      if (owner.loopback && !(owner.uid && (*owner.uid == ::geteuid() || *owner.uid == 0))) {
        shared->refuse(conn, owner.uid);
        continue;
      }
      {
        std::lock_guard<std::mutex> lock(shared->mu);
        if (!shared->takeSlot(conn, owner.loopback ? *owner.uid : kRemotePeer)) {
          CloseFd(conn);
          continue;
        }
        shared->threads++;
      }
      try {
        std::thread([shared, conn] { shared->serveConnection(conn); }).detach();
      } catch (const std::system_error&) {
        // No thread to spare right now: this connection is refused, the login goes on.
        std::lock_guard<std::mutex> lock(shared->mu);
        shared->threads--;
        if (auto held = shared->slots.find(conn); held != shared->slots.end()) {
          shared->per_peer[held->second.peer]--;
          shared->slots.erase(held);
        }
        CloseFd(conn);
        shared->cv.notify_all();
      }
    }
  }
}

void Server::Shutdown() {
  {
    std::unique_lock<std::mutex> lock(shared_->mu);
    if (!shared_->closing) {
      shared_->closing = true;
      if (wake_[1] >= 0) {
        char c = 0;
        (void)!::write(wake_[1], &c, 1);
      }
    }
    shared_->cv.wait(lock, [&] { return !shared_->serving; });
    // Idle connections are woken by shutting them down; their threads close them.
    for (const auto& [fd, slot] : shared_->slots) {
      if (!slot.busy) ::shutdown(fd, SHUT_RDWR);
    }
  }
  for (int& l : listeners_) CloseFd(l);
  listeners_.clear();
  std::unique_lock<std::mutex> lock(shared_->mu);
  shared_->cv.wait(lock, [&] { return shared_->threads == 0; });
}

std::optional<Request> Server::Shared::readRequest(int fd, Response& early) {
  std::string buf;
  std::size_t headerEnd;
  char chunk[4096];
  // One deadline for the whole request: a peer that trickles a byte at a time gives
  // its slot back as surely as one that sends nothing.
  const auto deadline = std::chrono::steady_clock::now() + limits.request_deadline;
  const auto recv_by_deadline = [&](std::size_t want) -> ssize_t {
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return -1;
      pollfd p{fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return -1;
      const ssize_t n = ::recv(fd, chunk, want, 0);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  };
  while ((headerEnd = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > kMaxHeaderBytes) {
      early = Text(431, "431 Request Header Fields Too Large");
      return std::nullopt;
    }
    ssize_t n = recv_by_deadline(sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  auto bad = [&]() -> std::optional<Request> {
    early = Text(400, "400 Bad Request");
    return std::nullopt;
  };
  std::string_view head(buf.data(), headerEnd);
  std::size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  std::size_t s1 = line.find(' ');
  std::size_t s2 = s1 == std::string_view::npos ? s1 : line.find(' ', s1 + 1);
  if (s2 == std::string_view::npos) return bad();
  Request req;
  req.method = std::string(line.substr(0, s1));
  req.target = std::string(line.substr(s1 + 1, s2 - s1 - 1));
  if (!line.substr(s2 + 1).starts_with("HTTP/1.")) return bad();
  auto parsed = url::ParseRequestURI(req.target);
  if (!parsed) return bad();
  req.url = std::move(*parsed);
  std::string_view rest = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
  while (!rest.empty()) {
    std::size_t e = rest.find("\r\n");
    std::string_view h = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
    std::size_t colon = h.find(':');
    if (colon == std::string_view::npos || colon == 0) return bad();
    // Space and tab around the value, and a CR left before the line's end.
    std::string_view value = TrimRight(TrimLeft(h.substr(colon + 1), " \t"), " \t\r");
    req.headers.Add(std::string(h.substr(0, colon)), std::string(value));
  }
  if (req.headers.Has("Transfer-Encoding")) {
    early = Text(501, "501 Not Implemented");
    return std::nullopt;
  }
  // The whole body is read, also when no handler wants it, so that closing after the
  // answer does not reset the connection before the peer has read it.
  if (std::string cl = req.headers.Get("Content-Length"); !cl.empty()) {
    std::size_t want = 0;
    for (char c : cl) {
      if (c < '0' || c > '9' || want > kMaxBodyBytes) return bad();
      want = want * 10 + static_cast<std::size_t>(c - '0');
    }
    if (want > kMaxBodyBytes) {
      early = Text(413, "413 Request Entity Too Large");
      return std::nullopt;
    }
    req.body = buf.substr(headerEnd + 4, want);
    while (req.body.size() < want) {
      ssize_t n = recv_by_deadline(std::min(sizeof chunk, want - req.body.size()));
      if (n <= 0) return std::nullopt;
      req.body.append(chunk, static_cast<std::size_t>(n));
    }
  }
  return req;
}

bool Server::Shared::takeSlot(int fd, uid_t peer) {
  const bool share_taken = per_peer[peer] >= limits.max_per_peer;
  if (share_taken || static_cast<int>(slots.size()) >= limits.max_connections) {
    auto oldest = slots.end();
    for (auto it = slots.begin(); it != slots.end(); ++it) {
      if (it->second.busy || (share_taken && it->second.peer != peer)) continue;
      if (oldest == slots.end() || it->second.order < oldest->second.order) oldest = it;
    }
    if (oldest == slots.end()) return false;
    // Its thread wakes, finds its slot gone and closes the connection.
    ::shutdown(oldest->first, SHUT_RDWR);
    per_peer[oldest->second.peer]--;
    slots.erase(oldest);
  }
  slots.emplace(fd, Slot{peer, accepted++});
  per_peer[peer]++;
  return true;
}

void Server::Shared::refuse(int fd, std::optional<uid_t> uid) {
  // Once for each user, however many times it tries: a flood must not flood the terminal.
  constexpr uid_t kUnknown = static_cast<uid_t>(-2);
  if (refusals_told.insert(uid.value_or(kUnknown)).second) {
    if (uid) {
      log::Printf("Refused a connection to the login's callback server from another user of this machine (uid %d).",
                  *uid);
    } else {
      log::Print("Refused a connection to the login's callback server: its user could not be told.");
    }
  }
  // The answer is small and goes into an empty send buffer; the peer need not read it.
  constexpr std::string_view kForbidden =
      "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 52\r\n"
      "Connection: close\r\n\r\nThis login belongs to another user of this machine.\n";
  (void)::send(fd, kForbidden.data(), kForbidden.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
  // What the peer sent already is taken in, so that the close does not reset the
  // connection before the answer is read.
  char drain[4096];
  for (int i = 0; i < 16 && ::recv(fd, drain, sizeof drain, MSG_DONTWAIT) > 0; ++i) {
  }
  ::close(fd);
}

void Server::Shared::serveConnection(int fd) {
  Response early;
  early.status = 0;
  std::optional<Request> req = readRequest(fd, early);
  bool run = false;
  {
    std::lock_guard<std::mutex> lock(mu);
    auto held = slots.find(fd);
    // A connection that was dropped to make room is not served, request or not.
    if (held != slots.end()) {
      held->second.busy = true;
      run = !closing && (req.has_value() || early.status != 0);
    }
  }
  if (run) {
    Response resp;
    if (!req) {
      resp = std::move(early);
    } else if (const Handler* h = mux.Match(req->url.path)) {
      resp = (*h)(*req);
    } else {
      resp = Text(404, "404 page not found\n");
    }
    std::string out = Sprintf("HTTP/1.1 %d %s\r\n", resp.status, std::string(http::StatusText(resp.status)));
    if (!resp.headers.Has("Content-Type")) resp.headers.Set("Content-Type", "text/plain; charset=utf-8");
    resp.headers.Set("Content-Length", std::to_string(resp.body.size()));
    resp.headers.Set("Connection", "close");
    for (const auto& [k, v] : resp.headers.Fields()) out += k + ": " + v + "\r\n";
    out += "\r\n";
    if (!req || req->method != "HEAD") out += resp.body;
    WriteAll(fd, out);
    ::shutdown(fd, SHUT_WR);
  }
  std::lock_guard<std::mutex> lock(mu);
  // The slot goes before the descriptor, so that a new connection given the same number
  // is never taken for this one.
  if (auto held = slots.find(fd); held != slots.end()) {
    per_peer[held->second.peer]--;
    slots.erase(held);
  }
  ::close(fd);
  threads--;
  cv.notify_all();
}

Result<std::unique_ptr<LoopbackServer>> LoopbackServer::Start(ServeMux mux, ServeFailure on_failure,
                                                              const std::vector<std::string>& addresses) {
  std::unique_ptr<LoopbackServer> s(new LoopbackServer(std::move(mux)));
  std::optional<Error> last;
  for (const std::string& address : addresses) {
    Result<> listening = s->server_.Listen({address}, "0");
    if (listening) {
      s->address_ = address;
      break;
    }
    last = listening.error();
  }
  if (s->address_.empty()) return last ? *last : Error("no address to listen on");
  LoopbackServer* self = s.get();
  s->serving_ = std::thread([self, failed = std::move(on_failure)] {
    if (Result<> served = self->server_.Serve(); !served && failed) failed(served.error());
  });
  return s;
}

void LoopbackServer::Shutdown() {
  server_.Shutdown();
  if (serving_.joinable()) serving_.join();
}

LoopbackServer::~LoopbackServer() { Shutdown(); }

}  // namespace platform::httpserver
