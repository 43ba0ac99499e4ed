/*
 * Turns a Kubernetes service name into a live byte stream to a port of one of its pods, over plain
 * HTTPS and then SPDY. PortForwardDialerForConfig checks the configuration and builds the REST
 * client. Each dial then asks for the endpoints, draws a pod, opens the session and creates the
 * error stream before the data stream. While the dial finishes, a watcher thread reads the error
 * stream and hands its outcome to the dialing thread through a shared ErrorReport. The resulting
 * PortForwardConn takes over session, data stream and thread, and its Close ends them in that
 * dependency order. Connections handed out as sockets are also noted in a list shared by copies of
 * the dialer, which CloseConnections drains.
 */
#include "login/portforward.h"

#include <random>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/base/format.h"
#include "platform/base/strings.h"
#include "platform/net/url.h"
#include "platform/yaml/json.h"

namespace login::portforward {

using platform::Error;
using platform::Errorf;
using platform::Result;
namespace http = platform::http;
namespace net = platform::net;
namespace spdy = platform::spdy;

namespace {

// Upper bound on how long a dial listens for a refusal. An error stream that stays open and silent
// makes a successful dial take this whole second.
constexpr auto kErrorWatchWait = std::chrono::seconds(1);

// Treats a non-object, an absent key and an explicit JSON null alike, as nullptr, so callers need
// one check. The pointer refers into obj and is valid while obj lives unchanged.
const nlohmann::json* Member(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() || it->is_null() ? nullptr : &*it;
}

// A value of another type reads as empty text, because get<std::string>() would throw on a number
// or an object.
std::string Text(const nlohmann::json& obj, const char* key) {
  const nlohmann::json* v = Member(obj, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// A missing or non-array list gives no addresses rather than an error. An entry without a
// targetRef object is kept with TargetRef unset, and RandomPodEndpoint passes over it later.
std::vector<EndpointAddress> Addresses(const nlohmann::json& subset, const char* key) {
  std::vector<EndpointAddress> out;
  const nlohmann::json* list = Member(subset, key);
  if (list == nullptr || !list->is_array()) return out;
  for (const nlohmann::json& a : *list) {
    EndpointAddress addr;
    addr.IP = Text(a, "ip");
    if (const nlohmann::json* ref = Member(a, "targetRef"); ref != nullptr && ref->is_object()) {
      addr.TargetRef = ObjectReference{Text(*ref, "kind"), Text(*ref, "namespace"), Text(*ref, "name")};
    }
    out.push_back(std::move(addr));
  }
  return out;
}

// What the API server's failure says, as Kubernetes clients word it: the message of
// a Status body, or a text for the status code when the body is something else.
Error StatusError(const http::Response& resp, std::string_view verb, std::string_view resource, std::string_view name) {
  // A body that does not parse becomes JSON null, which fails the Status test below and leads to
  // the text chosen by status code.
  const nlohmann::json body = platform::ParseJSON(resp.body).value_or(nlohmann::json());
  if (body.is_object() && Text(body, "kind") == "Status") {
    if (std::string msg = Text(body, "message"); !msg.empty()) return Error(platform::Excerpt(msg));
  }
  const int code = resp.status_code;
  // Fallback for codes the switch does not name and that lie below 500: a 418 keeps this text.
  std::string msg =
      platform::Sprintf("the server responded with the status code %d but did not return more information", code);
  switch (code) {
    case 400:
      msg = "the server rejected our request for an unknown reason";
      break;
    case 401:
      msg = "the server has asked for the client to provide credentials";
      break;
    case 403:
      msg = "the server does not allow access to the requested resource";
      break;
    case 404:
      msg = "the server could not find the requested resource";
      break;
    case 405:
      msg = "the server does not allow this method on the requested resource";
      break;
    case 409:
      msg = "the server reported a conflict";
      break;
    case 429:
      msg = "the server has received too many requests and has asked us to try again later";
      break;
    case 503:
      msg = "the server is currently unable to handle the request";
      break;
    case 504:
      msg = "the server was unable to return a response in the time allotted, but may still be processing the request";
      break;
    default:
      // Other server errors quote the body when it is plain text: a 500 carrying "  boom\n" yields
      // the quoted word "boom". Any other content type is quoted as "unknown", which keeps an HTML
      // page out of the message.
      if (code >= 500) {
        std::string served = "unknown";
        if (resp.headers.Get("Content-Type").starts_with("text/plain")) {
          served = resp.body;
          // Trims both ends. For "  boom\n" first is 2 and the last kept index is 5, so the length
          // is 5 - 2 + 1 = 4. A body of nothing but whitespace must be handled apart, since
          // substr(npos) would throw.
          const auto first = served.find_first_not_of(" \t\r\n");
          served =
              first == std::string::npos ? "" : served.substr(first, served.find_last_not_of(" \t\r\n") - first + 1);
        }
        msg = platform::Sprintf("an error on the server (%q) has prevented the request from succeeding", served);
      }
  }
  // The request is appended in parentheses, so a 404 for a service named web ends in "(get
  // endpoints web)".
  return Error(platform::Sprintf("%s (%s %s %s)", msg, verb, resource, name));
}

}  // namespace

// Unparsable text and JSON that is not an object share one error. An object without subsets, such
// as {}, is accepted as empty, and the dial then fails in RandomPodEndpoint with "no endpoints
// found".
Result<Endpoints> ParseEndpoints(std::string_view json) {
  const nlohmann::json doc = platform::ParseJSON(json).value_or(nlohmann::json());
  if (!doc.is_object()) return Error("the server answered with a body that is not an Endpoints resource");
  Endpoints eps;
  if (const nlohmann::json* subsets = Member(doc, "subsets"); subsets != nullptr && subsets->is_array()) {
    for (const nlohmann::json& s : *subsets) {
      eps.Subsets.push_back(EndpointSubset{Addresses(s, "addresses"), Addresses(s, "notReadyAddresses")});
    }
  }
  return eps;
}

RestClient::RestClient(std::string base, std::string token, http::Client client)
    : base_(std::move(base)), token_(std::move(token)), client_(std::move(client)) {}

Result<std::shared_ptr<RestClient>> RestClient::New(const Config& cfg) {
  // A server written as host:port has no scheme; as the Kubernetes client does, it is
  // taken as https (never plain http: the bearer token goes with every request).
  const std::string server = cfg.Host.find("://") == std::string::npos ? "https://" + cfg.Host : cfg.Host;
  Result<platform::url::URL> host = platform::url::Parse(server);
  if (!host) return host.error();
  if ((host->scheme != "https" && host->scheme != "http") || host->host.empty()) {
    return Errorf("host must be a URL or a host:port pair: %q", cfg.Host);
  }
  http::Transport transport;
  transport.proxy_from_environment = true;
  if (!cfg.CAData.empty()) {
    Result<std::shared_ptr<http::TrustPool>> pool = http::NewTrustPool(cfg.CAData);
    if (!pool) return pool.error();
    transport.roots = std::move(*pool);
  }
  std::string base = server;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The constructor is private, which std::make_shared could not call, hence the plain new.
  return std::shared_ptr<RestClient>(
      new RestClient(std::move(base), cfg.BearerToken, http::Client(std::move(transport))));
}

Result<Endpoints> RestClient::GetEndpoints(const std::string& ns, const std::string& name) const {
  http::Request req;
  req.method = "GET";
  // Escaping keeps a slash or question mark in ns or name inside its own path segment, so it
  // cannot change which resource is addressed.
  req.url =
      base_ + "/api/v1/namespaces/" + platform::url::PathEscape(ns) + "/endpoints/" + platform::url::PathEscape(name);
  req.headers.Set("Accept", "application/json");
  if (!token_.empty()) req.headers.Set("Authorization", "Bearer " + token_);
  Result<http::Response> resp = client_.Do(req);
  if (!resp) return resp.error();
  if (resp->status_code < 200 || resp->status_code > 299) return StatusError(*resp, "get", "endpoints", name);
  return ParseEndpoints(resp->body);
}

std::string RestClient::PortForwardURL(const std::string& ns, const std::string& pod) const {
  return base_ + "/api/v1/namespaces/" + platform::url::PathEscape(ns) + "/pods/" + platform::url::PathEscape(pod) +
         "/portforward";
}

// Collects pointers into endpoints and returns a copy of the chosen reference, so the result does
// not depend on the argument's lifetime. Pods from all subsets are drawn with equal chance, and
// NotReadyAddresses is not looked at.
Result<ObjectReference> detail::RandomPodEndpoint(const Endpoints& endpoints) {
  std::vector<const ObjectReference*> pods;
  for (const EndpointSubset& subset : endpoints.Subsets) {
    for (const EndpointAddress& addr : subset.Addresses) {
      if (addr.TargetRef && addr.TargetRef->Kind == "Pod") pods.push_back(&*addr.TargetRef);
    }
  }
  // Must come before the distribution is built: with no pods, size() - 1 would wrap round to the
  // largest size_t and index past the vector.
  if (pods.empty()) return Error("no endpoints found");
  // Seeded once per thread, so concurrent dials share no generator state and need no lock. Both
  // bounds of the distribution are inclusive: three pods give indexes 0 to 2.
  static thread_local std::mt19937 gen{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, pods.size() - 1);
  return *pods[pick(gen)];
}

// A failed request is wrapped with the namespace and name. The error for an empty pod list passes
// through as it is.
Result<ObjectReference> detail::PodEndpoint(const RestClient& client, const std::string& ns, const std::string& name) {
  Result<Endpoints> eps = client.GetEndpoints(ns, name);
  if (!eps) return Errorf("failed to obtain an endpoint for deployment %s/%s: %v", ns, name, eps.error());
  return detail::RandomPodEndpoint(*eps);
}

namespace {
// The error and data streams of one forward carry the same port and requestID, which is how the
// remote side pairs them. The ID can be constant because each session carries a single forward.
// Port 8443 is sent as the text "8443".
spdy::HeaderList StreamHeaders(std::uint32_t port, const char* type) {
  return {{"port", std::to_string(port)}, {"requestID", "1"}, {"streamType", type}};
}
}  // namespace

Result<std::shared_ptr<spdy::Stream>> detail::CreateErrorStream(spdy::Session& conn, std::uint32_t port) {
  return conn.CreateStream(StreamHeaders(port, "error"));
}

Result<std::shared_ptr<spdy::Stream>> detail::CreateDataStream(spdy::Session& conn, std::uint32_t port) {
  return conn.CreateStream(StreamHeaders(port, "data"));
}

// The first report wins. Once Receive has returned, abandoned_ is set and a later error is dropped
// without blocking the watcher.
void ErrorReport::Send(Error err) {
  std::lock_guard lock(mu_);
  if (abandoned_ || err_) return;
  err_ = std::move(err);
  cv_.notify_all();
}

// Lets Receive return early when the error stream ended without text, instead of waiting out its
// time. It does not clear a report already sent.
void ErrorReport::Finish() {
  std::lock_guard lock(mu_);
  finished_ = true;
  cv_.notify_all();
}

// The predicate covers a report that arrived before the wait began as well as spurious wakeups.
// Setting abandoned_ makes this a one-time call: a later error can no longer be stored.
std::optional<Error> ErrorReport::Receive(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, wait, [this] { return err_.has_value() || finished_; });
  abandoned_ = true;
  return err_;
}

// The thread holds its own references to the stream and the report, because it usually goes on
// reading after the dial has returned. Each way out calls Finish, and the caller must join the
// returned thread.
std::thread detail::PollStreamForError(std::shared_ptr<spdy::Stream> errorStream, std::shared_ptr<ErrorReport> report) {
  return std::thread([stream = std::move(errorStream), report = std::move(report)] {
    std::string message;
    char buf[4096];
    for (;;) {
      Result<std::size_t> n = stream->Read(buf);
      if (!n) {
        // End of stream is the normal end. Another read error is reported at once, and any text
        // gathered so far is discarded.
        if (platform::Is(n.error(), platform::ErrEOF)) break;
        report->Send(Errorf("failed to read from error stream: %v", n.error()));
        report->Finish();
        return;
      }
      // Text may arrive in several pieces, so it is gathered until end of stream and reported as
      // one message. An empty message means the remote side had no complaint.
      message.append(buf, *n);
    }
    if (!message.empty()) report->Send(Errorf("failed to connect to the remote port: %s", message));
    report->Finish();
  });
}

PortForwardConn::PortForwardConn(std::shared_ptr<spdy::Session> session, std::shared_ptr<spdy::Stream> data,
                                 std::thread watcher)
    : session_(std::move(session)), data_(std::move(data)), watcher_(std::move(watcher)) {}

// Close joins the watcher, and that must happen before watcher_ is destroyed: destroying a
// joinable std::thread ends the process.
PortForwardConn::~PortForwardConn() {
  // Close always succeeds; it only tears the tunnel down.
  (void)Close();
}

// Reads and writes go to the data stream without taking close_mu_, so a blocked Read does not keep
// another thread from closing the connection.
Result<std::size_t> PortForwardConn::Read(std::span<char> buf) { return data_->Read(buf); }
Result<> PortForwardConn::Write(std::string_view data) { return data_->Write(data); }
Result<> PortForwardConn::Reset() { return data_->Reset(); }
Result<> PortForwardConn::CloseWrite() { return data_->CloseWrite(); }
const spdy::HeaderList& PortForwardConn::Headers() const { return data_->Headers(); }
std::uint32_t PortForwardConn::Id() const { return data_->Id(); }

// The lock is held through the join, so a second caller that arrives meanwhile returns once the
// teardown is complete. It must not run on the watcher thread, which would then join itself.
Result<> PortForwardConn::Close() {
  std::lock_guard lock(close_mu_);
  if (closed_) return {};
  closed_ = true;
  // Whatever closing reports, the tunnel is gone: callers only need to know that.
  (void)data_->Close();
  (void)session_->Close();
  // Closing the session ends the watcher's read.
  if (watcher_.joinable()) watcher_.join();
  return {};
}

Result<PortForwardDialer> PortForwardDialerForConfig(const Config& cfg, const std::string& ns, const std::string& name,
                                                     std::uint32_t port) {
  Result<std::shared_ptr<RestClient>> client = RestClient::New(cfg);
  if (!client) return client.error();
  PortForwardDialer d;
  d.client_ = std::move(*client);
  // Kept beside the client because the upgrade request needs the CA and token again, and
  // RestClient does not hand them out.
  d.config_ = cfg;
  d.port_ = port;
  d.deploymentNamespace_ = ns;
  d.deploymentName_ = name;
  return d;
}

SPDYDialerFactory PortForwardDialer::DialerForGatehousePod() const {
  // Captures a copy of the configuration, so the factory stays usable after the dialer is gone.
  return [cfg = config_](const std::string& url, const std::vector<std::string>& protocols) {
    spdy::DialOptions opts;
    opts.url = url;
    opts.method = "POST";
    opts.ca_pem = cfg.CAData;
    opts.bearer_token = cfg.BearerToken;
    opts.protocols = protocols;
    opts.proxy_from_environment = true;
    return spdy::Session::Dial(opts);
  };
}

Result<std::shared_ptr<PortForwardConn>> PortForwardDialer::Dial() const {
  return DialWithDialer(DialerForGatehousePod());
}

// The factory is a parameter so that the session can come from elsewhere while pod choice, stream
// setup and error handling stay the same. Each failure after the session opens closes it before
// returning.
Result<std::shared_ptr<PortForwardConn>> PortForwardDialer::DialWithDialer(const SPDYDialerFactory& factory) const {
  Result<ObjectReference> pod = detail::PodEndpoint(*client_, deploymentNamespace_, deploymentName_);
  if (!pod) return pod.error();

  // The namespace comes from the chosen pod's reference, not from the dialer's own field.
  Result<std::shared_ptr<spdy::Session>> session =
      factory(client_->PortForwardURL(pod->Namespace, pod->Name), {std::string(kPortForwardProtocol)});
  if (!session) {
    return Errorf("failed to open a connection to the port forwarding endpoint on the pod (%s): %v", pod->Name,
                  session.error());
  }
  std::shared_ptr<spdy::Session> conn = std::move(*session);

  Result<std::shared_ptr<spdy::Stream>> errorStream = detail::CreateErrorStream(*conn, port_);
  if (!errorStream) {
    (void)conn->Close();
    return Errorf("failed to create error stream: %v", errorStream.error());
  }
  // Nothing is ever sent on the error stream.
  (void)(*errorStream)->CloseWrite();

  // Shared with the watcher, which may still send to it after this function has returned.
  auto report = std::make_shared<ErrorReport>();
  std::thread watcher;
  try {
    // std::thread throws std::system_error when no thread can be started. It is turned into an
    // error result here, with the session closed first.
    watcher = detail::PollStreamForError(*errorStream, report);
  } catch (const std::system_error& e) {
    (void)conn->Close();
    return Errorf("failed to start watching the error stream: %s", e.what());
  }
  // From here on the watcher must be joined before returning; closing the session
  // ends its read.
  auto fail = [&](Error err) -> Result<std::shared_ptr<PortForwardConn>> {
    (void)conn->Close();
    watcher.join();
    return err;
  };

  Result<std::shared_ptr<spdy::Stream>> data = detail::CreateDataStream(*conn, port_);
  if (!data) return fail(Errorf("failed to create data stream: %v", data.error()));

  // A pod that does not listen on the port says so on the error stream right away.
  if (std::optional<Error> reported = report->Receive(kErrorWatchWait)) {
    (void)(*data)->Close();
    return fail(std::move(*reported));
  }
  // Reached when the watcher finished without a report or the wait ran out. The connection now
  // owns the watcher, so the fail helper must not be used past this point.
  return std::make_shared<PortForwardConn>(std::move(conn), std::move(*data), std::move(watcher));
}

// Host and port are ignored: the tunnel's target was fixed when the dialer was made. The close
// callback holds a reference to the connection, which keeps it alive for as long as the socket
// keeps the callback.
Result<net::Socket> PortForwardDialer::DialSocket(const std::string&, const std::string&) const {
  Result<std::shared_ptr<PortForwardConn>> conn = Dial();
  if (!conn) return conn.error();
  std::shared_ptr<PortForwardConn> c = std::move(*conn);
  Result<net::Socket> socket = spdy::StreamSocket(c->DataStream(), [c] { (void)c->Close(); });
  if (!socket) {
    (void)c->Close();
    return socket.error();
  }
  std::lock_guard lock(opened_->mu);
  // The list holds weak references so that it does not prolong a connection's life. Dropping
  // expired ones at each dial keeps it from growing over a long run.
  std::erase_if(opened_->conns, [](const std::weak_ptr<PortForwardConn>& w) { return w.expired(); });
  opened_->conns.push_back(c);
  return socket;
}

void PortForwardDialer::CloseConnections() const {
  std::vector<std::weak_ptr<PortForwardConn>> conns;
  {
    std::lock_guard lock(opened_->mu);
    // Takes the list under the lock and closes outside it, because Close waits for a thread to end
    // and would otherwise hold up DialSocket meanwhile. Connections registered after the swap are
    // left for the next call.
    conns.swap(opened_->conns);
  }
  for (const std::weak_ptr<PortForwardConn>& w : conns) {
    if (std::shared_ptr<PortForwardConn> c = w.lock()) (void)c->Close();
  }
}

}  // namespace login::portforward
