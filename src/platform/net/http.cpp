// The HTTP client: header fields, requests over libcurl with redirects, and the
// process-wide client.
#include "platform/net/http.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/base/base64.h"
#include "platform/base/format.h"
#include "platform/net/internal/http_common.h"
#include "platform/net/internal/http_curl.h"
#include "platform/net/internal/http_trust.h"
#include "platform/net/internal/libcurl.h"
#include "platform/base/strings.h"

namespace platform::http {

namespace {

bool IsTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool IsToken(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); });
}

// A header value may not end a line early: CR, LF and NUL would let a caller's value
// add fields or requests of its own.
bool IsSafeHeaderValue(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace

// ---- Headers ----

void Headers::Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Headers::Set(std::string name, std::string value) {
  Del(name);
  Add(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (EqualFold(n, name)) return v;
  }
  return "";
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return EqualFold(f.first, name); });
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : fields_) {
    if (EqualFold(n, name)) out.push_back(v);
  }
  return out;
}

std::string CanonicalHeaderKey(std::string_view name) {
  if (!IsToken(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

std::string_view StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

// ---- Client ----

namespace {

struct SList {
  const libcurl::Api& api;
  curl_slist* list = nullptr;
  explicit SList(const libcurl::Api& a) : api(a) {}
  SList(const SList&) = delete;
  SList& operator=(const SList&) = delete;
  ~SList() {
    if (list != nullptr) api.slist_free_all(list);
  }
  bool Append(const std::string& line) {
    curl_slist* next = api.slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

struct Easy {
  const libcurl::Api& api;
  CURL* handle;
  explicit Easy(const libcurl::Api& a) : api(a), handle(a.easy_init()) {}
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;
  ~Easy() {
    if (handle != nullptr) api.easy_cleanup(handle);
  }
};

// What one exchange with one server (one hop of a redirect chain) gathers.
struct Hop {
  std::optional<std::size_t> max_body;
  bool body_too_large = false;
  std::string status_line_reason;
  int status_line_code = 0;
  bool headers_done = false;  // the final response's header block has ended
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
};

size_t OnBody(char* data, size_t size, size_t count, void* userdata) {
  auto* hop = static_cast<Hop*>(userdata);
  size_t n = size * count;
  if (hop->max_body && hop->body.size() + n > *hop->max_body) {
    hop->body_too_large = true;
    return 0;  // aborts the transfer
  }
  hop->body.append(data, n);
  return n;
}

size_t OnHeader(char* data, size_t size, size_t count, void* userdata) {
  auto* hop = static_cast<Hop*>(userdata);
  size_t n = size * count;
  std::string_view line(data, n);
  std::string_view trimmed = TrimFieldSpace(line);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim (1xx) response's fields do not carry over.
    hop->fields.clear();
    hop->status_line_reason.clear();
    hop->status_line_code = 0;
    size_t sp = trimmed.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = TrimFieldSpace(trimmed.substr(sp + 1));
      size_t sp2 = rest.find(' ');
      std::string_view code = rest.substr(0, sp2);
      std::from_chars(code.data(), code.data() + code.size(), hop->status_line_code);
      if (sp2 != std::string_view::npos) hop->status_line_reason = TrimFieldSpace(rest.substr(sp2 + 1));
    }
    return n;
  }
  if (trimmed.empty()) {
    if (hop->status_line_code >= 200) hop->headers_done = true;
    return n;
  }
  if ((line[0] == ' ' || line[0] == '\t') && !hop->fields.empty()) {
    // An obsolete folded continuation of the previous field.
    hop->fields.back().second.append(" ").append(trimmed);
    return n;
  }
  size_t colon = trimmed.find(':');
  if (colon == std::string_view::npos) return n;
  hop->fields.emplace_back(CanonicalHeaderKey(TrimFieldSpace(trimmed.substr(0, colon))),
                           std::string(TrimFieldSpace(trimmed.substr(colon + 1))));
  return n;
}

// Carries bytes between curl's end of a private Unix socket and a dialled
// connection, for one connection. The socket lives in a directory only this user can
// enter, and accepts a single peer.
class DialBridge {
 public:
  static Result<std::unique_ptr<DialBridge>> Start(int dialled) {
    std::unique_ptr<DialBridge> b(new DialBridge(dialled));
    const char* tmp = std::getenv("TMPDIR");
    std::string dir_template = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kestrel-dial-XXXXXX";
    if (::mkdtemp(dir_template.data()) == nullptr) {
      return PathError("mkdtemp", dir_template, ErrnoError(errno));
    }
    b->dir_ = dir_template;
    b->path_ = b->dir_ + "/s";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (b->path_.size() >= sizeof addr.sun_path) return Errorf("socket path %s is too long", b->path_);
    std::memcpy(addr.sun_path, b->path_.c_str(), b->path_.size() + 1);
    b->listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (b->listener_ < 0) return ErrnoError(errno);
    if (::bind(b->listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(b->listener_, 1) != 0) {
      return PathError("listen", b->path_, ErrnoError(errno));
    }
    if (::pipe2(b->wake_, O_CLOEXEC) != 0) return ErrnoError(errno);
    try {
      b->thread_ = std::thread([raw = b.get()] { raw->Pump(); });
    } catch (const std::system_error& e) {
      return Errorf("could not start a connection thread: %s", e.what());
    }
    return b;
  }

  ~DialBridge() {
    if (thread_.joinable()) {
      char c = 0;
      ssize_t ignored = ::write(wake_[1], &c, 1);
      (void)ignored;
      thread_.join();
    }
    for (int fd : {dialled_, listener_, wake_[0], wake_[1]}) {
      if (fd >= 0) ::close(fd);
    }
    if (!path_.empty()) ::unlink(path_.c_str());
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }

  DialBridge(const DialBridge&) = delete;
  DialBridge& operator=(const DialBridge&) = delete;

  const std::string& SocketPath() const { return path_; }

 private:
  explicit DialBridge(int dialled) : dialled_(dialled) {}

  void Pump() {
    pollfd waiting[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    while (::poll(waiting, 2, -1) < 0 && errno == EINTR) {
    }
    if ((waiting[1].revents & POLLIN) != 0) return;
    int peer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) return;
    // Only this process's curl may use the connection.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid != ::getpid()) {
      ::close(peer);
      return;
    }
    char buf[16384];
    bool open = true;
    while (open) {
      pollfd p[3] = {{peer, POLLIN, 0}, {dialled_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(p, 3, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if ((p[2].revents & POLLIN) != 0) break;
      for (int i = 0; i < 2 && open; ++i) {
        if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
        open = n > 0 && SendAll(p[1 - i].fd, std::string_view(buf, static_cast<size_t>(n)));
      }
    }
    // Closing curl's side tells it the server is gone.
    ::close(peer);
  }

  static bool SendAll(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  int dialled_ = -1;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::string dir_;
  std::string path_;
  std::thread thread_;
};

// "GET" -> "Get", as failures name the operation.
std::string OpName(std::string_view method) {
  if (method.empty()) return "Get";
  std::string op = ToLower(method);
  op[0] = method[0];
  return op;
}

// The URL as failures show it: with "***" in place of a password.
std::string URLForMessage(const url::URL& u) {
  if (!u.user || !u.user->password) return u.String();
  url::URL copy = u;
  copy.user->password.reset();
  std::string text = copy.String();
  // The user name is escaped, so the first "@" after "//" ends it.
  size_t at = text.find('@', text.find("//"));
  if (at != std::string::npos) text.insert(at, ":***");
  return text;
}

// Scheme, host and port: what credentials are meant for.
std::string Origin(const url::URL& u) {
  const std::string port = u.Port().empty() ? DefaultPort(u.scheme) : u.Port();
  return u.scheme + "://" + ToLower(u.Hostname()) + ":" + port;
}

// "30s", or "1500ms" when not whole seconds.
std::string DurationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

constexpr long kConnectTimeoutMs = 30'000;
constexpr int kMaxRedirects = 10;

std::atomic<long> default_timeout_ms{kDefaultTimeout.count()};

}  // namespace

struct Client::State {
  Transport transport;
  const libcurl::Api* api = nullptr;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  ~State() {
    if (share != nullptr && api != nullptr) api->share_cleanup(share);
  }

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* userptr) {
    static_cast<State*>(userptr)->locks[static_cast<size_t>(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* userptr) {
    static_cast<State*>(userptr)->locks[static_cast<size_t>(data)].unlock();
  }

  // Loads libcurl and, for clients that reach servers by name, a share of
  // connections, DNS answers and TLS sessions across requests.
  Result<const libcurl::Api*> Ready() {
    std::call_once(once, [this] {
      Result<const libcurl::Api*> loaded = libcurl::Load();
      if (!loaded) {
        load_error = loaded.error();
        return;
      }
      api = *loaded;
      if (transport.dial) return;  // its connections are the dialer's, not reusable by name
      share = api->share_init();
      if (share == nullptr) return;
      api->share_setopt(share, CURLSHOPT_LOCKFUNC, &State::Lock);
      api->share_setopt(share, CURLSHOPT_UNLOCKFUNC, &State::Unlock);
      api->share_setopt(share, CURLSHOPT_USERDATA, this);
      api->share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
      api->share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      api->share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    });
    if (load_error) return *load_error;
    return api;
  }

  std::once_flag once;
  std::optional<Error> load_error;
};

Client::Client(Transport transport) : state_(std::make_unique<State>()) { state_->transport = std::move(transport); }
Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

Result<Response> Client::Get(std::string_view target) const {
  Request request;
  request.url = std::string(target);
  return Do(request);
}

Result<Response> Client::PostForm(std::string_view target, const url::Values& form) const {
  Request request;
  request.method = "POST";
  request.url = std::string(target);
  request.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  request.body = form.Encode();
  return Do(request);
}

Result<Response> Client::Do(const Request& request) const {
  const std::string method = request.method.empty() ? "GET" : request.method;
  if (!IsToken(method)) return Errorf("invalid method %q", method);
  Result<url::URL> first = url::Parse(request.url);
  if (!first) return first.error();
  const std::string op = OpName(method);
  url::URL current = *first;
  auto fail = [&](const url::URL& at, const Error& reason) {
    return Errorf("%s %q: %w", op, URLForMessage(at), reason);
  };

  if (current.scheme != "http" && current.scheme != "https") {
    return fail(current, Errorf("unsupported protocol scheme %q", current.scheme));
  }
  if (current.host.empty()) return fail(current, Error("no Host in request URL"));

  Headers headers = request.headers;
  for (const auto& [name, value] : headers.Fields()) {
    if (!IsToken(name)) return fail(current, Errorf("invalid header field name %q", name));
    if (!IsSafeHeaderValue(value)) {
      return fail(current, Errorf("invalid header field value for %q", name));
    }
  }
  if (request.basic_auth) {
    headers.Set("Authorization",
                "Basic " + base64::StdEncode(request.basic_auth->username + ":" + request.basic_auth->password));
  }

  Result<const libcurl::Api*> loaded = state_->Ready();
  if (!loaded) return fail(current, loaded.error());
  const libcurl::Api& api = **loaded;
  const Transport& transport = state_->transport;
  const std::string first_origin = Origin(*first);
  const std::chrono::milliseconds timeout =
      request.timeout.value_or(std::chrono::milliseconds(default_timeout_ms.load()));
  const std::size_t max_body = request.max_body_bytes.value_or(kDefaultMaxBodyBytes);

  Easy easy(api);
  if (easy.handle == nullptr) return fail(current, Error("curl_easy_init failed"));

  std::string hop_method = method;
  std::string hop_body = request.body;
  bool send_body = !request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";

  for (int redirects = 0;; ++redirects) {
    CURL* h = easy.handle;
    api.easy_reset(h);
    Hop hop;
    hop.max_body = max_body;
    char errbuf[CURL_ERROR_SIZE] = {};

    url::URL wire = current;
    wire.user.reset();
    wire.fragment.clear();
    const std::string wire_url = wire.String();

    Headers hop_headers = headers;
    if (current.user && !hop_headers.Has("Authorization")) {
      hop_headers.Set("Authorization",
                      "Basic " + base64::StdEncode(current.user->username + ":" + current.user->password.value_or("")));
    }
    SList header_list(api);
    bool list_ok = true;
    for (const auto& [name, value] : hop_headers.Fields()) {
      // "Name;" is curl's way to send a field with an empty value.
      list_ok &= header_list.Append(value.empty() ? name + ";" : name + ": " + value);
    }
    // curl would add these on its own; a request carries only what its caller asked
    // for (a form body must not be labelled as one unless the caller says so).
    for (const char* name : {"Accept", "Content-Type", "Expect"}) {
      if (!hop_headers.Has(name)) list_ok &= header_list.Append(std::string(name) + ":");
    }
    if (!list_ok) return fail(current, Error("out of memory building the request"));

    api.easy_setopt(h, CURLOPT_URL, wire_url.c_str());
    api.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // The path goes out as the caller wrote it; curl would fold "/../" on its own.
    api.easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    api.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    api.easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    api.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    // A server that answers nothing, or a byte now and then, must not hold the caller.
    api.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    api.easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    api.easy_setopt(h, CURLOPT_HTTPHEADER, header_list.list);
    api.easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (!hop_headers.Has("User-Agent")) api.easy_setopt(h, CURLOPT_USERAGENT, "kubectl-kestrel");
    api.easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
    api.easy_setopt(h, CURLOPT_WRITEDATA, &hop);
    api.easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
    api.easy_setopt(h, CURLOPT_HEADERDATA, &hop);
    if (state_->share != nullptr) api.easy_setopt(h, CURLOPT_SHARE, state_->share);

    if (hop_method == "GET" && !send_body) {
      api.easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (hop_method == "HEAD") {
      api.easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      if (send_body) {
        api.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop_body.size()));
        api.easy_setopt(h, CURLOPT_POSTFIELDS, hop_body.c_str());
      }
      if (hop_method != "POST") api.easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop_method.c_str());
    }

    if (transport.insecure_skip_verify) {
      api.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
      api.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    if (transport.roots) ApplyTrustPool(api, h, *transport.roots);

    // Proxies are chosen here, per hop, and never by curl's own reading of the
    // environment, whose rules differ; an empty value turns curl's off.
    std::string proxy_url;
    if (transport.proxy_from_environment && !transport.dial) {
      if (std::optional<url::URL> proxy = ProxyConfig::FromEnvironment().ProxyFor(current)) {
        if (proxy->scheme == "socks5") proxy->scheme = "socks5h";
        proxy_url = proxy->String();
      }
    }
    api.easy_setopt(h, CURLOPT_PROXY, proxy_url.c_str());
    api.easy_setopt(h, CURLOPT_NOPROXY, "");

    // Connections through a dialer: curl connects to a private socket whose other
    // side is pumped to the dialled connection (this libcurl cannot be handed an
    // already-connected socket).
    std::unique_ptr<DialBridge> bridge;
    if (transport.dial) {
      std::string port = current.Port().empty() ? DefaultPort(current.scheme) : current.Port();
      Result<int> dialled = transport.dial(current.Hostname(), port);
      if (!dialled) return fail(current, dialled.error());
      Result<std::unique_ptr<DialBridge>> started = DialBridge::Start(*dialled);
      if (!started) return fail(current, started.error());
      bridge = std::move(*started);
      api.easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, bridge->SocketPath().c_str());
      api.easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
      api.easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    }

    CURLcode code = api.easy_perform(h);
    long status = 0;
    api.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    if (code != CURLE_OK) {
      std::string why = errbuf[0] != '\0' ? errbuf : api.easy_strerror(code);
      if (hop.body_too_large) why = Sprintf("response body is larger than the limit of %d bytes", max_body);
      if (code == CURLE_OPERATION_TIMEDOUT) why = "no complete answer within " + DurationText(timeout);
      if (!hop.headers_done) return fail(current, Error(why));
      // A redirect's own body is not needed; any other response failed while its
      // body was read.
      bool followable = redirect && std::any_of(hop.fields.begin(), hop.fields.end(), [](const auto& f) {
                          return f.first == "Location" && !f.second.empty();
                        });
      if (!followable) {
        return Error::WithCondition(Sprintf("%s %q: %s", op, URLForMessage(current), why), ErrReadingBody());
      }
    }
    Response response;
    response.status_code = static_cast<int>(status);
    std::string reason = hop.status_line_reason;
    if (reason.empty()) reason = std::string(StatusText(response.status_code));
    response.status = std::to_string(status) + (reason.empty() ? "" : " " + reason);
    for (auto& [name, value] : hop.fields) response.headers.Add(std::move(name), std::move(value));
    response.body = std::move(hop.body);
    response.url = URLForMessage(current);

    std::string location = response.headers.Get("Location");
    if (!redirect || location.empty()) return response;

    Result<url::URL> ref = url::Parse(location);
    if (!ref) {
      return fail(current, Errorf("failed to parse Location header %q: %v", location, ref.error()));
    }
    if (redirects + 1 > kMaxRedirects) return fail(current, Errorf("stopped after %d redirects", kMaxRedirects));
    url::URL next = current.ResolveReference(*ref);
    if (next.scheme != "http" && next.scheme != "https") {
      return fail(next, Errorf("unsupported protocol scheme %q", next.scheme));
    }
    // What was asked over TLS is never continued in the clear.
    if (current.scheme == "https" && next.scheme == "http") {
      return fail(current, Errorf("refusing to follow a redirect from https to plain http (%s)", URLForMessage(next)));
    }
    if (status != 307 && status != 308) {
      // The body goes; a POST becomes a GET.
      if (hop_method != "GET" && hop_method != "HEAD") hop_method = "GET";
      hop_body.clear();
      send_body = false;
      headers.Del("Content-Type");
      headers.Del("Content-Length");
    }
    // Credentials are meant for one origin (scheme, host and port). At another, the
    // request goes on without the caller's header fields, which may carry them, and
    // never re-sends a body, which may carry them too (a form with a client secret or
    // a refresh token); nor do they come back later in the chain.
    if (Origin(next) != first_origin) {
      if (send_body && !hop_body.empty()) {
        return fail(current,
                    Errorf("refusing to send the request body on to another origin (%s)", URLForMessage(next)));
      }
      Headers kept;
      for (const char* name : {"Accept", "User-Agent"}) {
        if (headers.Has(name)) kept.Set(name, headers.Get(name));
      }
      headers = std::move(kept);
    }
    current = std::move(next);
  }
}

// ---- The process-wide client ----

namespace {

struct Default {
  std::shared_ptr<TrustPool> pool = std::make_shared<TrustPool>(true);
  Client client;

  Default()
      : client(
            Transport{.insecure_skip_verify = false, .proxy_from_environment = true, .roots = pool, .dial = nullptr}) {}
};

Default& TheDefault() {
  // Never destroyed: at exit OpenSSL may already have cleaned up after itself, and
  // closing the idle TLS connections the client keeps would then touch freed state.
  static Default* d = new Default();
  return *d;
}

}  // namespace

const Client& DefaultClient() { return TheDefault().client; }

Result<> LoadSystemRoots() { return TheDefault().pool->LoadSystemRoots(); }

Result<int> AddTrustedCertificates(std::string_view pem) { return TheDefault().pool->Add(pem); }

void SetDefaultTimeout(std::chrono::milliseconds timeout) { default_timeout_ms.store(timeout.count()); }

const Error& ErrReadingBody() {
  static const Error err("error reading the response body");
  return err;
}

Client NewInsecureClient() {
  return Client(
      Transport{.insecure_skip_verify = true, .proxy_from_environment = false, .roots = nullptr, .dial = nullptr});
}

}  // namespace platform::http
