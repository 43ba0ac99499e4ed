#include "platform/net/httpserver.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <system_error>
#include <thread>

#include "platform/base/format.h"
#include "platform/base/log.h"
#include "platform/base/strings.h"
#include "platform/net/internal/listener.h"
#include "platform/net/internal/peer_owner.h"
#include "platform/net/socket.h"

namespace platform::httpserver {

namespace {

// Far beyond what a browser sends for a callback; a peer that sends more is not one.
constexpr std::size_t kMaxHeaderBytes = 1 << 20;
constexpr std::size_t kMaxBodyBytes = 1 << 20;
// The per-peer count of connections from addresses that are not the loopback's (no
// account's id is empty).
const std::string kRemotePeer;

using Conn = net::Socket::Native;

void CloseConn(Conn conn) { net::Socket(conn).Close(); }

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
    std::string peer;  // the account's id, or kRemotePeer
    std::uint64_t order;
    bool busy = false;
  };
  std::map<Conn, Slot> slots;
  std::map<std::string, int> per_peer;  // slots held, by peer user
  std::uint64_t accepted = 0;
  // The users whose refusal has been logged; nullopt for one that could not be told.
  std::set<std::optional<std::string>> refusals_told;

  // Gives a new connection of `peer` a slot, making room by dropping the oldest
  // connection that has not yet delivered its request (of the same peer when its share
  // is taken): a flood of idle connections cannot keep a fresh one out. False when every
  // slot is serving a request.
  bool takeSlot(Conn conn, const std::string& peer);
  // Refuses a connection from another user: a short answer, never a slot or a thread.
  void refuse(Conn conn, const std::optional<detail::Account>& account);
  void serveConnection(Conn conn);
  std::optional<Request> readRequest(Conn conn, Response& early);
};

Server::Server(ServeMux mux, Limits limits) : shared_(std::make_shared<Shared>(std::move(mux), limits)) {}

Server::~Server() { Shutdown(); }

int Server::Port() const { return port_; }

Result<> Server::Listen(const std::vector<std::string>& addresses, const std::string& port) {
  std::string bind_port = port;
  std::optional<Error> firstErr;
  for (const std::string& address : addresses) {
    const std::string shown = (address.find(':') != std::string::npos ? "[" + address + "]" : address) + ":" + port;
    bool family_missing = false;
    Result<detail::Listening> opened = detail::OpenListener(address, bind_port, family_missing);
    if (!opened && address.empty() && family_missing) {
      // No IPv6 on this system: all IPv4 interfaces then.
      return Listen({"0.0.0.0"}, port);
    }
    if (!opened) {
      // A family the system lacks (no ::1 configured) is skipped, a busy port is not.
      if (family_missing) {
        if (!firstErr) firstErr = Errorf("listen tcp %s: %v", shown, opened.error());
        continue;
      }
      listeners_.clear();
      return Errorf("listen tcp %s: %v", shown, opened.error());
    }
    port_ = opened->port;
    // With port 0 the later addresses take the port the first one was given.
    bind_port = std::to_string(port_);
    listeners_.push_back(std::move(opened->socket));
  }
  if (listeners_.empty()) return firstErr ? *firstErr : Error("no address to listen on");
  Result<std::pair<net::Socket, net::Socket>> wake = net::SocketPair();
  if (!wake) {
    listeners_.clear();
    return Errorf("listen: %v", wake.error());
  }
  wake_ = std::move(wake->first);
  wake_up_ = std::move(wake->second);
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
  std::vector<net::PollEntry> waits;
  for (const net::Socket& l : listeners_) waits.push_back({l.Get(), net::kReadable, 0});
  waits.push_back({wake_.Get(), net::kReadable, 0});
  for (;;) {
    if (Result<int> polled = net::Poll(waits, -1); !polled) {
      done();
      return Errorf("poll: %v", polled.error());
    }
    if (waits.back().got != 0) {
      done();
      return {};
    }
    for (std::size_t i = 0; i + 1 < waits.size(); ++i) {
      if (waits[i].got == 0) continue;
      Result<net::Socket> accepted = detail::Accept(waits[i].socket);
      if (!accepted) {
        done();
        return accepted.error();
      }
      if (!accepted->Valid()) {
        // Out of descriptors or a connection that went away: try again shortly.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      const Conn conn = accepted->Release();
      std::shared_ptr<Shared> shared = shared_;
      // The owner is known before the connection is given anything: another user's is
      // answered and closed here, so that no flood of theirs takes a slot.
      const detail::PeerOwner owner = detail::OwnerOfPeer(conn);
      if (owner.loopback && !(owner.trusted && owner.account)) {
        shared->refuse(conn, owner.account);
        continue;
      }
      {
        std::lock_guard<std::mutex> lock(shared->mu);
        if (!shared->takeSlot(conn, owner.loopback ? owner.account->id : kRemotePeer)) {
          CloseConn(conn);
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
        CloseConn(conn);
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
      if (wake_up_.Valid()) {
        const char c = 0;
        (void)net::Send(wake_up_.Get(), std::span(&c, 1));
      }
    }
    shared_->cv.wait(lock, [&] { return !shared_->serving; });
    // Idle connections are woken by shutting them down; their threads close them.
    for (const auto& [conn, slot] : shared_->slots) {
      if (!slot.busy) net::ShutdownBoth(conn);
    }
  }
  listeners_.clear();
  std::unique_lock<std::mutex> lock(shared_->mu);
  shared_->cv.wait(lock, [&] { return shared_->threads == 0; });
}

std::optional<Request> Server::Shared::readRequest(Conn conn, Response& early) {
  std::string buf;
  std::size_t headerEnd;
  char chunk[4096];
  // One deadline for the whole request: a peer that trickles a byte at a time gives
  // its slot back as surely as one that sends nothing.
  const auto deadline = std::chrono::steady_clock::now() + limits.request_deadline;
  // The bytes read, 0 at the end of the peer's data, -1 past the deadline or on an error.
  const auto recv_by_deadline = [&](std::size_t want) -> std::ptrdiff_t {
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return -1;
      net::PollEntry wait{conn, net::kReadable, 0};
      Result<int> ready = net::Poll(std::span(&wait, 1), static_cast<int>(left.count()));
      if (!ready || *ready == 0) return -1;
      Result<std::size_t> n = net::Recv(conn, std::span(chunk, want));
      if (!n) return Is(n.error(), ErrEOF) ? 0 : -1;
      if (*n > 0) return static_cast<std::ptrdiff_t>(*n);
    }
  };
  while ((headerEnd = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > kMaxHeaderBytes) {
      early = Text(431, "431 Request Header Fields Too Large");
      return std::nullopt;
    }
    const std::ptrdiff_t n = recv_by_deadline(sizeof chunk);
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
      const std::ptrdiff_t n = recv_by_deadline(std::min(sizeof chunk, want - req.body.size()));
      if (n <= 0) return std::nullopt;
      req.body.append(chunk, static_cast<std::size_t>(n));
    }
  }
  return req;
}

bool Server::Shared::takeSlot(Conn conn, const std::string& peer) {
  const bool share_taken = per_peer[peer] >= limits.max_per_peer;
  if (share_taken || static_cast<int>(slots.size()) >= limits.max_connections) {
    auto oldest = slots.end();
    for (auto it = slots.begin(); it != slots.end(); ++it) {
      if (it->second.busy || (share_taken && it->second.peer != peer)) continue;
      if (oldest == slots.end() || it->second.order < oldest->second.order) oldest = it;
    }
    if (oldest == slots.end()) return false;
    // Its thread wakes, finds its slot gone and closes the connection.
    net::ShutdownBoth(oldest->first);
    per_peer[oldest->second.peer]--;
    slots.erase(oldest);
  }
  slots.emplace(conn, Slot{peer, accepted++});
  per_peer[peer]++;
  return true;
}

void Server::Shared::refuse(Conn conn, const std::optional<detail::Account>& account) {
  // Once for each user, however many times it tries: a flood must not flood the terminal.
  if (refusals_told.insert(account ? std::optional(account->id) : std::nullopt).second) {
    if (account) {
      log::Printf("Refused a connection to the login's callback server from another user of this machine (%s).",
                  account->shown);
    } else {
      log::Print("Refused a connection to the login's callback server: its user could not be told.");
    }
  }
  // The answer is small and goes into an empty send buffer; the peer need not read it,
  // and nothing here waits for the peer.
  constexpr std::string_view kForbidden =
      "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 52\r\n"
      "Connection: close\r\n\r\nThis login belongs to another user of this machine.\n";
  (void)net::SetNonBlocking(conn);
  (void)net::Send(conn, kForbidden);
  net::ShutdownWrite(conn);
  // What the peer sent already is taken in, so that the close does not reset the
  // connection before the answer is read.
  char drain[4096];
  for (int i = 0; i < 16; ++i) {
    Result<std::size_t> n = net::Recv(conn, drain);
    if (!n || *n == 0) break;
  }
  CloseConn(conn);
}

void Server::Shared::serveConnection(Conn conn) {
  Response early;
  early.status = 0;
  std::optional<Request> req = readRequest(conn, early);
  bool run = false;
  {
    std::lock_guard<std::mutex> lock(mu);
    auto held = slots.find(conn);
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
    net::SendAll(conn, out);
    net::ShutdownWrite(conn);
  }
  std::lock_guard<std::mutex> lock(mu);
  // The slot goes before the socket, so that a new connection given the same handle is
  // never taken for this one.
  if (auto held = slots.find(conn); held != slots.end()) {
    per_peer[held->second.peer]--;
    slots.erase(held);
  }
  CloseConn(conn);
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
