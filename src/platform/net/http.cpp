// The HTTP client's requests: checked, then sent hop by hop along redirects under the
// rules for bodies and credentials that a change of origin brings.
#include "platform/net/http.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>

#include "platform/base/base64.h"
#include "platform/base/format.h"
#include "platform/base/strings.h"
#include "platform/net/internal/http_common.h"
#include "platform/net/internal/http_hop.h"
#include "platform/net/internal/libcurl.h"

namespace platform::http {

namespace {

// "GET" -> "Get", as failures name the operation.
std::string OpName(std::string_view method) {
  if (method.empty()) return "Get";
  std::string op = ToLower(method);
  op[0] = method[0];
  return op;
}

// The URL as the client's failures show it: with "***" in place of a password.
std::string URLForMessage(const url::URL& u) { return u.Redacted("***"); }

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

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

constexpr int kMaxRedirects = 10;

std::atomic<long> default_timeout_ms{kDefaultTimeout.count()};

// A request on its way along redirects: what each hop sends, and what the chain keeps.
class Chain {
 public:
  // Checks the request and readies its first hop.
  static Result<Chain> Start(const Request& request);

  HopRequest NextHop() const {
    return HopRequest{.url = current_,
                      .method = method_,
                      .headers = headers_,
                      .body = body_,
                      .send_body = send_body_,
                      .timeout = timeout_,
                      .max_body = max_body_};
  }

  // The hop's response, or why there is none: curl failed before the header block
  // ended, or while it read a body that was not a followable redirect's.
  Result<Response> Answer(Hop& hop) const;

  // Moves the chain to a redirect's Location, or fails where the rules forbid it.
  Result<> Follow(long status, const std::string& location, int redirects);

  // "<Method> \"<url>\": <reason>".
  Error Fail(const url::URL& at, const Error& reason) const {
    return Errorf("%s %q: %w", op_, URLForMessage(at), reason);
  }
  Error Fail(const Error& reason) const { return Fail(current_, reason); }

 private:
  std::string op_;
  std::string first_origin_;
  std::chrono::milliseconds timeout_{};
  std::size_t max_body_ = 0;
  // What a redirect may change.
  url::URL current_;
  std::string method_;
  std::string body_;
  bool send_body_ = false;
  Headers headers_;
};

Result<Chain> Chain::Start(const Request& request) {
  const std::string method = request.method.empty() ? "GET" : request.method;
  if (!IsToken(method)) return Errorf("invalid method %q", method);
  Result<url::URL> first = url::Parse(request.url);
  if (!first) return first.error();
  Chain chain;
  chain.op_ = OpName(method);
  chain.current_ = *first;
  if (first->scheme != "http" && first->scheme != "https") {
    return chain.Fail(Errorf("unsupported protocol scheme %q", first->scheme));
  }
  if (first->host.empty()) return chain.Fail(Error("no Host in request URL"));

  chain.headers_ = request.headers;
  for (const auto& [name, value] : chain.headers_.Fields()) {
    if (!IsToken(name)) return chain.Fail(Errorf("invalid header field name %q", name));
    if (!IsSafeHeaderValue(value)) {
      return chain.Fail(Errorf("invalid header field value for %q", name));
    }
  }
  if (request.basic_auth) {
    chain.headers_.Set("Authorization",
                       "Basic " + base64::StdEncode(request.basic_auth->username + ":" + request.basic_auth->password));
  }
  chain.first_origin_ = Origin(*first);
  chain.timeout_ = request.timeout.value_or(std::chrono::milliseconds(default_timeout_ms.load()));
  chain.max_body_ = request.max_body_bytes.value_or(kDefaultMaxBodyBytes);
  chain.method_ = method;
  chain.body_ = request.body;
  chain.send_body_ = !request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  return chain;
}

Result<Response> Chain::Answer(Hop& hop) const {
  if (hop.code != CURLE_OK) {
    std::string why = hop.error;
    if (hop.body_too_large) why = Sprintf("response body is larger than the limit of %d bytes", max_body_);
    if (hop.code == CURLE_OPERATION_TIMEDOUT) why = "no complete answer within " + DurationText(timeout_);
    if (!hop.headers_done) return Fail(Error(why));
    // A redirect's own body is not needed; any other response failed while its
    // body was read.
    bool followable = IsRedirect(hop.status) && std::any_of(hop.fields.begin(), hop.fields.end(), [](const auto& f) {
                        return f.first == "Location" && !f.second.empty();
                      });
    if (!followable) {
      return Error::WithCondition(Sprintf("%s %q: %s", op_, URLForMessage(current_), why), ErrReadingBody());
    }
  }
  Response response;
  response.status_code = static_cast<int>(hop.status);
  std::string reason = hop.status_line_reason;
  if (reason.empty()) reason = std::string(StatusText(response.status_code));
  response.status = std::to_string(hop.status) + (reason.empty() ? "" : " " + reason);
  for (auto& [name, value] : hop.fields) response.headers.Add(std::move(name), std::move(value));
  response.body = std::move(hop.body);
  response.url = URLForMessage(current_);
  return response;
}

Result<> Chain::Follow(long status, const std::string& location, int redirects) {
  Result<url::URL> ref = url::Parse(location);
  if (!ref) {
    return Fail(Errorf("failed to parse Location header %q: %v", location, ref.error()));
  }
  if (redirects + 1 > kMaxRedirects) return Fail(Errorf("stopped after %d redirects", kMaxRedirects));
  url::URL next = current_.ResolveReference(*ref);
  if (next.scheme != "http" && next.scheme != "https") {
    return Fail(next, Errorf("unsupported protocol scheme %q", next.scheme));
  }
  // What was asked over TLS is never continued in the clear.
  if (current_.scheme == "https" && next.scheme == "http") {
    return Fail(Errorf("refusing to follow a redirect from https to plain http (%s)", URLForMessage(next)));
  }
  if (status != 307 && status != 308) {
    // The body goes; a POST becomes a GET.
    if (method_ != "GET" && method_ != "HEAD") method_ = "GET";
    body_.clear();
    send_body_ = false;
    headers_.Del("Content-Type");
    headers_.Del("Content-Length");
  }
  // Credentials are meant for one origin (scheme, host and port). At another, the
  // request goes on without the caller's header fields, which may carry them, and
  // never re-sends a body, which may carry them too (a form with a client secret or
  // a refresh token); nor do they come back later in the chain.
  if (Origin(next) != first_origin_) {
    if (send_body_ && !body_.empty()) {
      return Fail(Errorf("refusing to send the request body on to another origin (%s)", URLForMessage(next)));
    }
    Headers kept;
    for (const char* name : {"Accept", "User-Agent"}) {
      if (headers_.Has(name)) kept.Set(name, headers_.Get(name));
    }
    headers_ = std::move(kept);
  }
  current_ = std::move(next);
  return {};
}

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
  Result<Chain> started = Chain::Start(request);
  if (!started) return started.error();
  Chain& chain = *started;
  Result<const libcurl::Api*> loaded = state_->Ready();
  if (!loaded) return chain.Fail(loaded.error());
  const libcurl::Api& api = **loaded;
  Easy easy(api);
  if (easy.handle == nullptr) return chain.Fail(Error("curl_easy_init failed"));

  for (int redirects = 0;; ++redirects) {
    Result<Hop> hop = PerformHop(api, easy.handle, state_->transport, state_->share, chain.NextHop());
    if (!hop) return chain.Fail(hop.error());
    Result<Response> response = chain.Answer(*hop);
    if (!response) return response.error();
    std::string location = response->headers.Get("Location");
    if (!IsRedirect(hop->status) || location.empty()) return response;
    if (Result<> followed = chain.Follow(hop->status, location, redirects); !followed) return followed.error();
  }
}

void SetDefaultTimeout(std::chrono::milliseconds timeout) { default_timeout_ms.store(timeout.count()); }

const Error& ErrReadingBody() {
  static const Error err("error reading the response body");
  return err;
}

std::string DescribeBody(const Response& resp) {
  const std::string type = resp.headers.Get("Content-Type");
  return Sprintf("%d bytes, %s", resp.body.size(), type.empty() ? "no content type" : Excerpt(type, 100));
}

}  // namespace platform::http
