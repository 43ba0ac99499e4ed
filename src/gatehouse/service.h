// The client side of the Gatehouse service's HTTP interface: the token exchange at its
// STS endpoint, revocation of a login token, deferral of RC tokens and the two
// administrator calls. Every call is one POST and one answer; nothing is cached or
// retried, and a service holds no state after it is built.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gatehouse/token_records.h"
#include "login/oauth.h"
#include "platform/base/error.h"
#include "platform/net/url.h"

namespace gatehouse {

// Which class a failure of the RC-token and administrator calls belongs to.
extern const platform::Error ErrInternal;             // "internal error"
extern const platform::Error ErrTokenExchangeFailed;  // "token exchange failed"
extern const platform::Error ErrRequestWasDenied;     // "request was denied"

namespace oauth = login::oauth;

// What the browser login yields.
struct TokenRecord {
  std::string Token;
  Time ExpiryTime = kZeroTime;
};

struct AuthorizationCodeFlowParams {
  platform::url::URL LoginURI;
  bool NoBrowser = false;
  // With NoBrowser: the other machine's half of a login started elsewhere.
  std::string RemoteBootstrapURL;
  std::string Audience;  // may be empty
  // "quarry" or another CLI's name; it only chooses printed texts.
  std::string CLISurface;
};

// Where the browser login meets the person: the stream answers are read from, the one
// prompts and URLs are printed to, and how a URL is opened in a browser. A member left
// unset stands for the process's own: standard input, standard output, and the
// desktop's default browser.
struct Console {
  std::istream* In = nullptr;
  std::ostream* Out = nullptr;
  std::function<platform::Result<>(const std::string& url)> OpenBrowser;
};

struct TokenExchangeFlowParams {
  std::string SubjectToken;
  std::string SubjectTokenType;
  std::string Audience;
  std::string ActorToken;
  std::string ActorTokenType;
};

struct TokenExchangeResponse {
  std::string AccessToken;
  std::string IssuedTokenType;
  std::string TokenType;
  std::optional<std::int64_t> ExpiresIn;  // seconds; absent when the answer leaves it out
  std::string RefreshToken;
  std::string Error;
  std::string ErrorDescription;
};

struct TokenRevocationParams {
  std::string Token;
  std::string TokenTypeHint;
};

struct DeferRCTokenFlowParams {
  std::string RCToken;
  std::string KubernetesSAToken;
  // nullopt is sent as null; an empty map as {}.
  std::optional<std::map<std::string, std::vector<std::string>>> Delegates;
  std::chrono::nanoseconds ExpiryWindow{0};
  bool AllowCapTTL = false;
};

struct DeferRCTokenFlowResponse {
  std::string DeferredRCToken;
  std::int64_t ErrorCode = 0;
  std::string ErrorMessage;
};

struct UndeferRCTokenFlowParams {
  std::string DeferredRCToken;
  std::string KubernetesSAToken;
};

struct UndeferRCTokenFlowResponse {
  std::string RCToken;
  std::int64_t ErrorCode = 0;
  std::string ErrorMessage;
};

struct Session {
  Time ExpirationDate = kZeroTime;
  Time LastActiveAt = kZeroTime;
  std::string UserID;
  Time CreationDate = kZeroTime;
  std::string IdentityProvider;
};

struct AdminInitiatedListSessionsParams {
  std::string AdminLoginToken;
  std::int64_t PageSize = 0;
  std::string PageToken;
};

struct AdminInitiatedListSessionsResponse {
  std::vector<Session> Sessions;
  std::string NextPageToken;
};

struct AdminInitiatedSessionRevocationParams {
  std::string User;
  std::string AdminLoginToken;
};

struct AdminInitiatedSessionRevocationResponse {
  std::int64_t NumSessionsAffected = 0;
};

// The service's operations as the client uses them; tests put a service of their own
// in its place.
class TokenAcquirer {
 public:
  virtual ~TokenAcquirer() = default;
  // A token for the person at the terminal, or nothing when this machine only started
  // a login that finishes on another one.
  virtual platform::Result<std::optional<TokenRecord>> AuthorizationCodeFlow(
      const AuthorizationCodeFlowParams& params) const = 0;
  virtual platform::Result<DeferRCTokenFlowResponse> DeferRCToken(const DeferRCTokenFlowParams& params) const = 0;
  virtual platform::Result<AdminInitiatedListSessionsResponse> ListUserSessions(
      const AdminInitiatedListSessionsParams& params) const = 0;
  virtual platform::Result<AdminInitiatedSessionRevocationResponse> RevokeUserSessions(
      const AdminInitiatedSessionRevocationParams& params) const = 0;
  virtual platform::Result<TokenExchangeResponse> TokenExchangeFlow(const TokenExchangeFlowParams& params) const = 0;
  virtual platform::Result<> TokenRevocationFlow(const TokenRevocationParams& params) const = 0;
  virtual platform::Result<UndeferRCTokenFlowResponse> UndeferRCToken(const UndeferRCTokenFlowParams& params) const = 0;
};

class GatehouseService : public TokenAcquirer {
 public:
  // `login_uri_text` is the URI exactly as configured, which the administrator calls
  // name as their audience.
  GatehouseService(platform::url::URL login_uri, std::string login_uri_text)
      : login_uri_(std::move(login_uri)), login_uri_text_(std::move(login_uri_text)) {}

  const platform::url::URL& LoginURI() const { return login_uri_; }

  // Where AuthorizationCodeFlow prompts, prints and opens the browser (by default the
  // process's terminal and browser).
  void SetConsole(Console console) { console_ = std::move(console); }

  platform::Result<std::optional<TokenRecord>> AuthorizationCodeFlow(
      const AuthorizationCodeFlowParams& params) const override;
  platform::Result<DeferRCTokenFlowResponse> DeferRCToken(const DeferRCTokenFlowParams& params) const override;
  platform::Result<AdminInitiatedListSessionsResponse> ListUserSessions(
      const AdminInitiatedListSessionsParams& params) const override;
  platform::Result<AdminInitiatedSessionRevocationResponse> RevokeUserSessions(
      const AdminInitiatedSessionRevocationParams& params) const override;
  platform::Result<TokenExchangeResponse> TokenExchangeFlow(const TokenExchangeFlowParams& params) const override;
  platform::Result<> TokenRevocationFlow(const TokenRevocationParams& params) const override;
  platform::Result<UndeferRCTokenFlowResponse> UndeferRCToken(const UndeferRCTokenFlowParams& params) const override;

 private:
  // The token exchange for an administrator's token, then an authenticated JSON post.
  platform::Result<std::string> AdminPost(std::string_view suffix, const std::string& admin_login_token,
                                          const std::string& body) const;

  platform::url::URL login_uri_;
  std::string login_uri_text_;
  Console console_;
};

// Parses the login URI and, when `ca_data` (base64 of PEM) is not empty, adds its
// certificates to the roots the process-wide HTTP client trusts.
platform::Result<GatehouseService> NewGatehouseService(std::string_view login_uri, std::string_view ca_data);

// The URL of one of the service's endpoints: the login URI's scheme and host, with its
// path and `suffix` joined and cleaned; its query, fragment and user information stay
// behind.
std::string ServiceURL(const platform::url::URL& login_uri, std::string_view suffix);

// The most pages a session listing reads, far beyond any real listing.
inline constexpr int kMaxSessionPages = 1000;

// Every session, page after page, in the order the service lists them. A page token the
// service already handed out, or more than `max_pages` pages, fails the listing (with
// ErrInternal) instead of looping.
platform::Result<std::vector<Session>> ListAllUserSessions(const TokenAcquirer& service,
                                                           const std::string& admin_login_token, std::int64_t page_size,
                                                           int max_pages = kMaxSessionPages);

}  // namespace gatehouse
