// One hop of a request over libcurl: the handle set up for it, and the response read
// back through curl's callbacks.
#include "platform/net/internal/http_hop.h"

#include <charconv>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/base/base64.h"
#include "platform/net/internal/http_common.h"
#include "platform/net/internal/http_curl.h"
#include "platform/net/internal/http_dial.h"

namespace platform::http {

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

size_t OnBody(char* data, size_t size, size_t count, void* userdata) {
  auto* hop = static_cast<Hop*>(userdata);
  size_t n = size * count;
  if (hop->body.size() + n > hop->max_body) {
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

// The hop's header fields as curl sends them; false when out of memory.
bool AppendFields(SList& list, const HopRequest& request) {
  Headers fields = request.headers;
  if (request.url.user && !fields.Has("Authorization")) {
    fields.Set("Authorization", "Basic " + base64::StdEncode(request.url.user->username + ":" +
                                                             request.url.user->password.value_or("")));
  }
  bool ok = true;
  for (const auto& [name, value] : fields.Fields()) {
    // "Name;" is curl's way to send a field with an empty value.
    ok &= list.Append(value.empty() ? name + ";" : name + ": " + value);
  }
  // curl would add these on its own; a request carries only what its caller asked
  // for (a form body must not be labelled as one unless the caller says so).
  for (const char* name : {"Accept", "Content-Type", "Expect"}) {
    if (!fields.Has(name)) ok &= list.Append(std::string(name) + ":");
  }
  return ok;
}

constexpr long kConnectTimeoutMs = 30'000;

void SetTransfer(const libcurl::Api& api, CURL* h, const HopRequest& request, const std::string& wire_url, char* errbuf,
                 const SList& header_list, Hop& hop) {
  api.easy_setopt(h, CURLOPT_URL, wire_url.c_str());
  api.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // The path goes out as the caller wrote it; curl would fold "/../" on its own.
  api.easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  api.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  api.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  // A server that answers nothing, or a byte now and then, must not hold the caller.
  api.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  api.easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  api.easy_setopt(h, CURLOPT_HTTPHEADER, header_list.list);
  api.easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (!request.headers.Has("User-Agent")) api.easy_setopt(h, CURLOPT_USERAGENT, "kubectl-kestrel");
  api.easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  api.easy_setopt(h, CURLOPT_WRITEDATA, &hop);
  api.easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  api.easy_setopt(h, CURLOPT_HEADERDATA, &hop);
}

void SetMethod(const libcurl::Api& api, CURL* h, const HopRequest& request) {
  if (request.method == "GET" && !request.send_body) {
    api.easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    api.easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (request.send_body) {
      api.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      api.easy_setopt(h, CURLOPT_POSTFIELDS, request.body.c_str());
    }
    if (request.method != "POST") api.easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
}

std::unique_ptr<TrustCheck> SetTrust(const libcurl::Api& api, CURL* h, const Transport& transport,
                                     const url::URL& target) {
  if (transport.insecure_skip_verify) {
    api.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    api.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    return nullptr;
  }
  return ApplyTrust(api, h, transport.roots.get(), target);
}

// Proxies are chosen here, per hop, and never by curl's own reading of the
// environment, whose rules differ; an empty value turns curl's off.
void SetProxy(const libcurl::Api& api, CURL* h, const Transport& transport, const url::URL& target) {
  std::string proxy_url;
  if (transport.proxy_from_environment && !transport.dial) {
    if (std::optional<url::URL> proxy = ProxyConfig::FromEnvironment().ProxyFor(target)) {
      if (proxy->scheme == "socks5") proxy->scheme = "socks5h";
      proxy_url = proxy->String();
    }
  }
  api.easy_setopt(h, CURLOPT_PROXY, proxy_url.c_str());
  api.easy_setopt(h, CURLOPT_NOPROXY, "");
}

// Connections through a dialer: curl connects to the private socket of a relay to the
// dialled connection (see DialBridge), one connection per hop. Null without a dialer.
Result<std::unique_ptr<DialBridge>> SetDialled(const libcurl::Api& api, CURL* h, const Transport& transport,
                                               const url::URL& target) {
  if (!transport.dial) return std::unique_ptr<DialBridge>();
  std::string port = target.Port().empty() ? DefaultPort(target.scheme) : target.Port();
  Result<int> dialled = transport.dial(target.Hostname(), port);
  if (!dialled) return dialled.error();
  Result<std::unique_ptr<DialBridge>> bridge = DialBridge::Start(*dialled);
  if (!bridge) return bridge.error();
  (*bridge)->Apply(api, h);
  api.easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  api.easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  return bridge;
}

}  // namespace

Result<Hop> PerformHop(const libcurl::Api& api, CURL* h, const Transport& transport, CURLSH* share,
                       const HopRequest& request) {
  api.easy_reset(h);
  Hop hop;
  hop.max_body = request.max_body;
  char errbuf[CURL_ERROR_SIZE] = {};

  url::URL wire = request.url;
  wire.user.reset();
  wire.fragment.clear();
  const std::string wire_url = wire.String();
  SList header_list(api);
  if (!AppendFields(header_list, request)) return Error("out of memory building the request");

  SetTransfer(api, h, request, wire_url, errbuf, header_list, hop);
  if (share != nullptr) api.easy_setopt(h, CURLOPT_SHARE, share);
  SetMethod(api, h, request);
  std::unique_ptr<TrustCheck> trust = SetTrust(api, h, transport, request.url);
  SetProxy(api, h, transport, request.url);
  Result<std::unique_ptr<DialBridge>> bridge = SetDialled(api, h, transport, request.url);
  if (!bridge) return bridge.error();

  hop.code = api.easy_perform(h);
  api.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &hop.status);
  if (hop.code != CURLE_OK) hop.error = TransferFailure(api, hop.code, errbuf, trust.get());
  return hop;
}

}  // namespace platform::http
