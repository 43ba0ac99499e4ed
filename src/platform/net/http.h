// The HTTP client: requests over libcurl (loaded on first use), with the behaviour
// the rest of the program relies on:
//   - DefaultClient(), one per process: trusts the system's roots, and from the first
//     AddTrustedCertificates on an explicit pool (a copy of the system's roots plus
//     every certificate added; it only grows and lives until the process ends); takes
//     its proxies from HTTP_PROXY, HTTPS_PROXY and NO_PROXY (or their lower-case forms),
//     never for localhost or loopback addresses; follows up to 10 redirects.
//   - NewInsecureClient(): a client of its own that skips certificate verification and
//     never uses a proxy, for callers that were explicitly asked to skip verification.
// Connecting gives up after 30 seconds, and every request has an overall limit (its
// own, else the process's default: 30 seconds unless SetDefaultTimeout says
// otherwise), so a server that answers nothing or drips cannot hold the caller; a
// response body has a size cap (the request's own, else 1 MiB).
//
// Redirects are followed up to 10 times, never from https to plain http. Credentials
// are meant for one origin (scheme, host and port): at another the caller's header
// fields (Authorization and any other) are dropped, and a request whose body would be
// re-sent there (307, 308) fails instead.
//
// Failures read "<Method> \"<url>\": <reason>", e.g.
//   Get "https://127.0.0.1:8443/cfg": SSL certificate problem: unable to get local issuer certificate
//   Get "https://127.0.0.1:8443/cfg": no complete answer within 30s
// and any status the server answered, 404 included, is a Response, not an error.
// A failure after the status and headers arrived, while the body was read (a
// connection cut short, a body over the cap), has ErrReadingBody() as its condition.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/net/socket.h"
#include "platform/net/url.h"

namespace platform::http {

inline constexpr std::size_t kDefaultMaxBodyBytes = 1 << 20;
inline constexpr std::chrono::milliseconds kDefaultTimeout{30'000};

// The overall limit of requests that set none, from now on, in this process (a command
// that someone waits on, such as the one kubectl runs, sets a shorter one).
void SetDefaultTimeout(std::chrono::milliseconds timeout);

// Header fields in order; names compare without regard to case. Received names are
// stored in canonical form ("Content-Type").
class Headers {
 public:
  void Add(std::string name, std::string value);
  void Set(std::string name, std::string value);  // replaces every field of that name
  void Del(std::string_view name);
  // The first value of name, or "" when there is none.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// "content-type" -> "Content-Type"; names with characters outside a header token are
// returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// The standard reason phrase of a status code ("Not Found"), or "" for unknown codes.
std::string_view StatusText(int code);

struct BasicAuth {
  std::string username;
  std::string password;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // Sent as "Authorization: Basic base64(username:password)".
  std::optional<BasicAuth> basic_auth;
  // A response body longer than this fails the request instead of being read whole
  // (unset: kDefaultMaxBodyBytes).
  std::optional<std::size_t> max_body_bytes;
  // The whole exchange, connection included, must end within this, or it fails
  // (unset: the process's default).
  std::optional<std::chrono::milliseconds> timeout;
};

struct Response {
  int status_code = 0;
  std::string status;  // "404 Not Found": the code and the server's reason phrase
  Headers headers;
  std::string body;
  std::string url;  // the URL that answered, after redirects
};

// The body of `resp` described without its content: "46 bytes, application/json" ("no
// content type" when the server named none). What an error may show of a successful
// answer that did not decode, which would still carry whatever credential it held.
std::string DescribeBody(const Response& resp);

// Which proxy a request goes through, decided from HTTP_PROXY/http_proxy (http
// requests), HTTPS_PROXY/https_proxy (https requests) and NO_PROXY/no_proxy, the
// upper-case name winning when both are set. NO_PROXY holds comma-separated entries:
// "*" (no proxy at all), an IP address or CIDR range, or a domain name that also
// covers its subdomains ("example.com", ".example.com" and "*.example.com" for
// subdomains only); any entry may carry a ":port". A proxy given without a scheme is
// an http proxy; socks5 proxies resolve names at the proxy.
struct ProxyConfig {
  std::string http_proxy;
  std::string https_proxy;
  std::string no_proxy;

  static ProxyConfig FromEnvironment();

  // The proxy for a request to `target`, or nullopt for a direct connection (also
  // for localhost and loopback addresses, whatever the variables say).
  std::optional<url::URL> ProxyFor(const url::URL& target) const;
};

// Opens a connection to host:port by the caller's own means (a tunnel, say) and
// returns its connected socket, which the client then owns and closes. It is called
// on the requesting thread, once for every connection: such connections are never
// reused, and each redirect hop dials again. host is the URL's host (brackets
// removed), port its port or the scheme's default; TLS is checked for that host.
using Dialer = std::function<Result<net::Socket>(const std::string& host, const std::string& port)>;

class TrustPool;

// How a client makes its connections.
struct Transport {
  // Skip the check of the server's certificate chain and host name.
  bool insecure_skip_verify = false;
  // Take proxies from the environment (ProxyConfig::FromEnvironment) per request.
  bool proxy_from_environment = false;
  // The trusted roots (DefaultClient's pool, or NewTrustPool); null means the system's.
  std::shared_ptr<TrustPool> roots;
  // When set, every connection is made through it, never through a proxy.
  Dialer dial;
};

class Client {
 public:
  explicit Client(Transport transport);
  ~Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;

  // Sends the request, following redirects, and reads the whole response. Safe to
  // call from several threads at once.
  Result<Response> Do(const Request& request) const;
  Result<Response> Get(std::string_view url) const;
  // POST of an application/x-www-form-urlencoded form.
  Result<Response> PostForm(std::string_view url, const url::Values& form) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The condition of failures while a response body was read: Is(err, ErrReadingBody()).
const Error& ErrReadingBody();

// The process-wide client (created on first use).
const Client& DefaultClient();

// Turns the default client's trust into an explicit pool that starts as a copy of the
// system's roots, unless that happened before. Fails when the system's roots cannot
// be loaded.
Result<> LoadSystemRoots();

// Adds every PEM block of type CERTIFICATE in `pem` that parses as an X.509
// certificate to the default client's pool (LoadSystemRoots first); other blocks are
// skipped. Returns how many were added, duplicates included: 0 means none.
Result<int> AddTrustedCertificates(std::string_view pem);

// Adds the certificates of `pem` to the default client's roots: the one way this program
// comes to trust more than the system's roots. The system's roots are loaded first
// ("could not get system cert pool: ..."); PEM that holds no certificate fails with
// "could not append LABEL CA certificate to certificate pool". Empty text adds nothing.
Result<> TrustPEM(std::string_view pem, std::string_view label);

// A pool for a client of its own that trusts only the CERTIFICATE blocks of `pem`
// that parse, not the system's roots; with none, every TLS handshake fails.
Result<std::shared_ptr<TrustPool>> NewTrustPool(std::string_view pem);

// A client of its own that skips certificate verification and uses no proxy.
Client NewInsecureClient();

}  // namespace platform::http
