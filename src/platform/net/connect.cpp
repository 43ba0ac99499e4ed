/*
 * Has libcurl do the connect step (direct or through a proxy, with TLS for https), then wraps the
 * easy handle and its socket in a Connection. Connect sets the options, performs the handle and
 * asks for the active socket; failures after the handle exists go through fail_cleanup, which
 * frees it. On success the handle passes to CurlConnection, whose Recv and Send go through
 * libcurl, so the caller sees plain bytes even over TLS.
 */
#include "platform/net/connect.h"

#include <optional>

#include "platform/base/format.h"
#include "platform/net/http.h"
#include "platform/net/internal/http_curl.h"
#include "platform/net/internal/libcurl.h"

namespace platform::http {

namespace {

// A connection libcurl made that the caller then drives itself.
class CurlConnection final : public Connection {
 public:
  CurlConnection(const libcurl::Api& api, CURL* h, int fd) : api_(api), h_(h), fd_(fd) {}
  // Cleaning up the handle closes its socket too, so the caller must not close Fd() itself.
  ~CurlConnection() override { api_.easy_cleanup(h_); }
  int Fd() const override { return fd_; }
  Result<std::size_t> Recv(std::span<char> buf) override {
    std::size_t n = 0;
    CURLcode code = api_.easy_recv(h_, buf.data(), buf.size(), &n);
    if (code == CURLE_AGAIN) return std::size_t{0};
    if (code != CURLE_OK) return Error(api_.easy_strerror(code));
    // CURLE_OK with no bytes is the peer's close; 0 already means "would block", so the end needs
    // an error.
    if (n == 0) return ErrEOF;
    return n;
  }
  Result<std::size_t> Send(std::span<const char> data) override {
    std::size_t n = 0;
    CURLcode code = api_.easy_send(h_, data.data(), data.size(), &n);
    if (code == CURLE_AGAIN) return std::size_t{0};
    if (code != CURLE_OK) return Error(api_.easy_strerror(code));
    // May be less than data.size(); the caller sends the rest.
    return n;
  }

 private:
  const libcurl::Api& api_;
  CURL* h_;
  int fd_;
};

}  // namespace

Result<std::unique_ptr<Connection>> Connect(const ConnectOptions& options) {
  Result<const libcurl::Api*> loaded = libcurl::Load();
  if (!loaded) return loaded.error();
  const libcurl::Api& api = **loaded;
  CURL* h = api.easy_init();
  if (h == nullptr) return Error("curl_easy_init failed");
  // From here on the connection owns the handle.
  auto fail_cleanup = [&](Error e) -> Error {
    api.easy_cleanup(h);
    return e;
  };
  char errbuf[CURL_ERROR_SIZE] = {};
  url::URL target = options.target;
  target.user.reset();
  target.fragment.clear();
  const std::string target_url = target.String();
  api.easy_setopt(h, CURLOPT_URL, target_url.c_str());
  api.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // The transfer stops once connected, before any HTTP request is sent to the target.
  api.easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L);
  api.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  api.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.timeout.count()));
  api.easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  std::shared_ptr<TrustPool> pool;
  if (!options.ca_pem.empty()) {
    Result<std::shared_ptr<TrustPool>> made = NewTrustPool(options.ca_pem);
    if (!made) return fail_cleanup(made.error());
    pool = *made;
  }
  std::unique_ptr<TrustCheck> trust = ApplyTrust(api, h, pool.get(), target);
  std::string proxy_url;
  if (options.proxy_from_environment) {
    if (std::optional<url::URL> proxy = ProxyConfig::FromEnvironment().ProxyFor(target)) {
      // With socks5 libcurl would resolve the target's name locally; socks5h leaves that to the
      // proxy.
      if (proxy->scheme == "socks5") proxy->scheme = "socks5h";
      proxy_url = proxy->String();
      // Asks for a CONNECT tunnel for http targets too, as the caller's bytes must reach the
      // target unaltered.
      api.easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, 1L);
    }
  }
  // Set even when no proxy was chosen, since libcurl would otherwise read the proxy variables
  // itself.
  api.easy_setopt(h, CURLOPT_PROXY, proxy_url.c_str());
  api.easy_setopt(h, CURLOPT_NOPROXY, "");
  api.easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  CURLcode code = api.easy_perform(h);
  if (code != CURLE_OK) {
    return fail_cleanup(Error(TransferFailure(api, code, errbuf, trust.get())));
  }
  curl_socket_t sock = CURL_SOCKET_BAD;
  if (api.easy_getinfo(h, CURLINFO_ACTIVESOCKET, &sock) != CURLE_OK || sock == CURL_SOCKET_BAD) {
    return fail_cleanup(Error("no connection after the connect step"));
  }
  return std::unique_ptr<Connection>(new CurlConnection(api, h, static_cast<int>(sock)));
}

}  // namespace platform::http
