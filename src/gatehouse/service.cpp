/*
 * Turns calls on the Gatehouse service into single HTTP POSTs and their answers into typed results
 * or errors. Requests are built by Post or FormPost against a ServiceURL, sent through the
 * process-wide client, and decoded with tables that tie JSON keys to output fields. The two
 * RC-token calls meet in PostRCTokenCall and the two administrator calls in AdminPost, which runs
 * TokenExchangeFlow first to get its bearer token. NewGatehouseService has to add a private CA
 * before calls to a cluster that needs it. ListAllUserSessions sits on top and works with any
 * TokenAcquirer.
 */
#include "gatehouse/service.h"

#include <array>
#include <set>

#include <nlohmann/json.hpp>

#include "gatehouse/config.h"
#include "gatehouse/redaction.h"
#include "platform/base/base64.h"
#include "platform/base/format.h"
#include "platform/base/strings.h"
#include "platform/base/timefmt.h"
#include "platform/base/vfs.h"
#include "platform/net/http.h"
#include "platform/yaml/json.h"

namespace gatehouse {

using platform::Error;
using platform::Errorf;
using platform::Result;
namespace http = platform::http;
namespace url = platform::url;

// The RC-token and administrator paths put one of these in the %w slot and the underlying cause in
// a %v slot, so callers can test for the class while the cause survives as text.
const Error ErrInternal("internal error");
const Error ErrTokenExchangeFailed("token exchange failed");
const Error ErrRequestWasDenied("request was denied");

namespace {

// Both ends count: 200 and 299 are successes, 199 and 300 are not.
bool IsSuccess(int status) { return status >= 200 && status <= 299; }

// The body of an answer as an error shows it. A failed answer's body explains the
// failure, so it is quoted (token values masked, cut to an excerpt); a successful one
// that did not decode would carry whatever credential it held, so it is only described.
std::string ShownBody(const http::Response& resp) {
  if (IsSuccess(resp.status_code)) {
    return platform::Sprintf("[%s answer of %s]", resp.status, http::DescribeBody(resp));
  }
  // Masking sees the whole body before the cut; an excerpt taken first could split a token field
  // so that it no longer looks like one.
  return platform::Excerpt(MaskTokenFields(resp.body));
}

http::Request Post(std::string url, std::string content_type, std::string body) {
  http::Request req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers.Set("Content-Type", std::move(content_type));
  req.body = std::move(body);
  return req;
}

// Encode escapes keys and values, so a token holding '+', '&' or '=' arrives as it was given.
http::Request FormPost(std::string url, const url::Values& form) {
  return Post(std::move(url), "application/x-www-form-urlencoded", form.Encode());
}

// An empty token leaves the header out altogether, rather than sending a bare "Bearer ", so a call
// without a service account token goes out unauthenticated.
void SetBearer(http::Request& req, const std::string& token) {
  if (!token.empty()) req.headers.Set("Authorization", "Bearer " + token);
}

// Success and failure keys are decoded by one table, since the same function reads both kinds of
// answer; TokenExchangeFlow decides by the HTTP status which half counts.
Result<TokenExchangeResponse> DecodeTokenExchangeResponse(const nlohmann::json& doc) {
  TokenExchangeResponse out;
  // The table holds pointers into `out`, so `out` must stay in place until the decode is done.
  const platform::JSONField fields[] = {{"access_token", &out.AccessToken},
                                        {"issued_token_type", &out.IssuedTokenType},
                                        {"token_type", &out.TokenType},
                                        {"expires_in", &out.ExpiresIn},
                                        {"refresh_token", &out.RefreshToken},
                                        {"error", &out.Error},
                                        {"error_description", &out.ErrorDescription}};
  if (auto r = platform::DecodeJSONObject(doc, fields, "TokenExchangeResponse"); !r) return r.error();
  return out;
}

// The answer of an RC-token call: the token under `token_key`, or the service's error.
struct RCTokenAnswer {
  std::string Token;
  std::int64_t ErrorCode = 0;
  std::string ErrorMessage;
};

// The caller picks the token's key, "deferred_rc_token" for a deferral and "rc_token" for the
// reverse; `type_name` is handed to the decoder and plays no part in choosing fields.
Result<RCTokenAnswer> DecodeRCTokenAnswer(const nlohmann::json& doc, std::string_view token_key,
                                          std::string_view type_name) {
  RCTokenAnswer out;
  const platform::JSONField fields[] = {
      {token_key, &out.Token}, {"code", &out.ErrorCode}, {"message", &out.ErrorMessage}};
  if (auto r = platform::DecodeJSONObject(doc, fields, type_name); !r) return r.error();
  return out;
}

// The RC-token calls share everything but their body and the key of the token they get.
Result<RCTokenAnswer> PostRCTokenCall(std::string url, const nlohmann::ordered_json& body,
                                      const std::string& service_account_token, std::string_view token_key,
                                      std::string_view type_name) {
  http::Request req = Post(std::move(url), "application/json", platform::MarshalJSON(body));
  SetBearer(req, service_account_token);
  Result<http::Response> resp = http::DefaultClient().Do(req);
  if (!resp) {
    // A body that broke off means the server was reached, so it gets its own wording; both cases
    // belong to ErrInternal.
    if (platform::Is(resp.error(), http::ErrReadingBody())) {
      return Errorf("unable to read server's response: %v: %w", resp.error(), ErrInternal);
    }
    return Errorf("unable to reach server: %v: %w", resp.error(), ErrInternal);
  }
  // The body is decoded before the status is looked at, because a failed answer carries its code
  // and message in the same JSON. A 502 with an HTML page therefore ends in the parse error below,
  // not in the "responded with error" one.
  Result<nlohmann::json> doc = platform::ParseJSON(resp->body);
  Result<RCTokenAnswer> answer =
      doc ? DecodeRCTokenAnswer(*doc, token_key, type_name) : Result<RCTokenAnswer>(doc.error());
  if (!answer) {
    return Errorf("unable to parse server's response %q: %v: %w", ShownBody(*resp), answer.error(), ErrInternal);
  }
  // The status alone decides success: a 200 is returned as it is, even with a code or message
  // filled in, and the callers copy those on.
  if (IsSuccess(resp->status_code)) return answer;
  // 401 and 403 become ErrRequestWasDenied; a 400 or 500 becomes ErrInternal. Both branches are
  // namespace-scope objects, so the reference stays valid.
  const Error& kind = resp->status_code == 401 || resp->status_code == 403 ? ErrRequestWasDenied : ErrInternal;
  return Errorf("server responded with error: code=%d, message=%q: %w", answer->ErrorCode,
                platform::Excerpt(answer->ErrorMessage), kind);
}

// Fetches the raw JSON value first and parses it by hand, so that an absent date can become
// kZeroTime while a malformed one is an error that names its key.
Result<Time> DecodeDate(const nlohmann::json& session, std::string_view key) {
  const nlohmann::json* text = nullptr;
  const platform::JSONField fields[] = {{key, &text}};
  if (auto r = platform::DecodeJSONObject(session, fields, "Session"); !r) return r.error();
  if (text == nullptr) return kZeroTime;
  // This check must come before get<std::string>(), which throws on any other JSON type; a number
  // here becomes an ordinary error instead.
  if (!text->is_string()) {
    return Errorf("json: cannot unmarshal %s into field %s of type time", platform::JSONTypeName(*text), key);
  }
  Result<Time> t = platform::ParseRFC3339(text->get<std::string>());
  if (!t) return Errorf("field %s: %v", key, t.error());
  return *t;
}

Result<Session> DecodeSession(const nlohmann::json& doc) {
  Session out;
  const platform::JSONField fields[] = {{"user_id", &out.UserID}, {"identity_provider", &out.IdentityProvider}};
  if (auto r = platform::DecodeJSONObject(doc, fields, "Session"); !r) return r.error();
  // A null that got through the decode above yields a Session with default fields; there is no
  // object left to look dates up in.
  if (doc.is_null()) return out;
  const std::pair<std::string_view, Time*> dates[] = {{"expiration_date", &out.ExpirationDate},
                                                      {"last_active_at", &out.LastActiveAt},
                                                      {"creation_date", &out.CreationDate}};
  // The first bad date ends the decode with its error, so a partly filled session is not returned.
  for (const auto& [key, into] : dates) {
    Result<Time> t = DecodeDate(doc, key);
    if (!t) return t.error();
    *into = *t;
  }
  return out;
}

// Decodes one page. A single session that does not decode fails the whole page, so a caller is not
// given a list with silent gaps.
Result<AdminInitiatedListSessionsResponse> DecodeListSessionsResponse(std::string_view body) {
  Result<nlohmann::json> doc = platform::ParseJSON(body);
  if (!doc) return doc.error();
  AdminInitiatedListSessionsResponse out;
  const nlohmann::json* sessions = nullptr;
  const platform::JSONField fields[] = {{"sessions", &sessions}, {"next_page_token", &out.NextPageToken}};
  if (auto r = platform::DecodeJSONObject(*doc, fields, "AdminInitiatedListSessionsResponse"); !r) return r.error();
  // A page without sessions is valid and keeps its next_page_token, so a listing can go on past an
  // empty page.
  if (sessions == nullptr) return out;
  if (!sessions->is_array()) {
    return Errorf("json: cannot unmarshal %s into field sessions of type []Session", platform::JSONTypeName(*sessions));
  }
  for (const nlohmann::json& item : *sessions) {
    Result<Session> session = DecodeSession(item);
    if (!session) return session.error();
    out.Sessions.push_back(std::move(*session));
  }
  return out;
}

}  // namespace

// Slashes are added freely because CleanPath collapses the doubles, so a suffix may start with one
// or not. A login path "/base/" with "/sts/v1/token" is joined as "//base///sts/v1/token" and
// cleaned to "/base/sts/v1/token".
std::string ServiceURL(const url::URL& login_uri, std::string_view suffix) {
  url::URL u;
  u.scheme = login_uri.scheme;
  u.host = login_uri.host;
  std::string joined = "/";
  joined += login_uri.path;
  joined += '/';
  joined += suffix;
  u.path = platform::vfs::CleanPath(joined);
  return u.String();
}

Result<GatehouseService> NewGatehouseService(std::string_view login_uri, std::string_view ca_data) {
  Result<url::URL> parsed = url::ParseRequestURI(login_uri);
  if (!parsed) return Errorf("unable to parse Gatehouse login URI (%s): %v", login_uri, parsed.error());
  // Without CA data the trusted roots are left alone. Bad base64 or PEM fails the construction, so
  // no service is returned whose CA was not added.
  if (!ca_data.empty()) {
    Result<std::string> pem = platform::base64::StdDecode(ca_data);
    if (!pem) {
      return Errorf("unable to add Gatehouse cluster CA as TLS certificate is not base64 encoded: %w", pem.error());
    }
    if (auto added = platform::http::TrustPEM(*pem, "Gatehouse-certificate"); !added) {
      return Errorf("unable to add Gatehouse cluster CA cert to system cert pool: %v", added.error());
    }
  }
  // Both forms are kept: the parsed URL builds endpoints, while the original text serves as the
  // audience, which printing the parsed URL again might not reproduce exactly. The string is a
  // copy because the service may outlive the caller's view.
  return GatehouseService(std::move(*parsed), std::string(login_uri));
}

Result<TokenExchangeResponse> GatehouseService::TokenExchangeFlow(const TokenExchangeFlowParams& params) const {
  url::Values form;
  form.Set("grant_type", std::string(oauth::kGrantTypeTokenExchange));
  form.Set("audience", params.Audience);
  form.Set("requested_token_type", std::string(oauth::kTokenTypeAccessToken));
  form.Set("subject_token", params.SubjectToken);
  form.Set("subject_token_type", params.SubjectTokenType);
  // The actor is optional. A token without its type is refused before anything is sent; a type
  // without a token is simply left out of the form.
  if (!params.ActorToken.empty()) {
    if (params.ActorTokenType.empty()) {
      return Error("actor token type must be provided when actor token is present in the request");
    }
    form.Set("actor_token", params.ActorToken);
    form.Set("actor_token_type", params.ActorTokenType);
  }
  http::Request req = FormPost(ServiceURL(login_uri_, "/sts/v1/token"), form);
  // Asks for the connection to be closed after this answer instead of being kept for reuse.
  req.headers.Set("Connection", "close");
  Result<http::Response> resp = http::DefaultClient().Do(req);
  if (!resp) {
    if (platform::Is(resp.error(), http::ErrReadingBody())) {
      return Errorf("unable to read token exchange response: %w", resp.error());
    }
    return Errorf("unable to reach server for token exchange: %w", resp.error());
  }
  Result<nlohmann::json> doc = platform::ParseJSON(resp->body);
  Result<TokenExchangeResponse> decoded =
      doc ? DecodeTokenExchangeResponse(*doc) : Result<TokenExchangeResponse>(doc.error());
  // As with the RC-token calls, decoding comes before the status check, so an undecodable body
  // gives this error whatever the status.
  if (!decoded) return Errorf("unable to parse server's response %v: %w", ShownBody(*resp), decoded.error());
  if (IsSuccess(resp->status_code)) return decoded;
  // A 400 with {"error":"invalid_grant"} ends in "Error: invalid_grant: ", the description being
  // empty. No error class is attached here; AdminPost adds ErrTokenExchangeFailed when the
  // exchange was made on its behalf.
  return Errorf("token exchange failed, server responded with %s Error: %s: %s", resp->status,
                platform::Excerpt(decoded->Error), platform::Excerpt(decoded->ErrorDescription));
}

Result<> GatehouseService::TokenRevocationFlow(const TokenRevocationParams& params) const {
  url::Values form;
  form.Set("token", params.Token);
  form.Set("token_type_hint", params.TokenTypeHint);
  Result<http::Response> resp =
      http::DefaultClient().Do(FormPost(ServiceURL(login_uri_, "/oauth/v1alpha1/revoke"), form));
  if (!resp) {
    if (platform::Is(resp.error(), http::ErrReadingBody())) {
      return Errorf("read server response for revocation: %v ", resp.error());
    }
    return Errorf("reach server for revocation: %v", resp.error());
  }
  // Success needs nothing from the body, so it is not parsed; only a failure is decoded, for its
  // error text.
  if (IsSuccess(resp->status_code)) return {};
  std::string error, description;
  Result<nlohmann::json> doc = platform::ParseJSON(resp->body);
  // Carries either the parse error or success, so that the one check further down covers both
  // parsing and decoding.
  Result<> decoded = doc ? Result<>() : Result<>(doc.error());
  if (decoded) {
    const platform::JSONField fields[] = {{"error", &error}, {"error_description", &description}};
    decoded = platform::DecodeJSONObject(*doc, fields, "revocationFailureResponse");
  }
  if (!decoded) return Errorf("parse failure response %q from server: %v", ShownBody(*resp), decoded.error());
  return Errorf("revocation failure: server responded with: \"%s %s\"", platform::Excerpt(error),
                platform::Excerpt(description));
}

Result<DeferRCTokenFlowResponse> GatehouseService::DeferRCToken(const DeferRCTokenFlowParams& params) const {
  // Keys in ascending order, as the service's other clients write them.
  nlohmann::ordered_json body;
  // ordered_json writes keys in the order they are inserted, so the order of these assignments is
  // the order on the wire; a new key has to be inserted at its sorted place.
  body["allow_cap_ttl"] = params.AllowCapTTL;
  if (params.Delegates) {
    // Starts as an explicit object, since a default-constructed value would be written as null
    // when the map is empty.
    nlohmann::ordered_json delegates = nlohmann::ordered_json::object();
    for (const auto& [name, accounts] : *params.Delegates) delegates[name] = accounts;
    body["delegated_kubernetes_service_accounts"] = std::move(delegates);
  } else {
    body["delegated_kubernetes_service_accounts"] = nullptr;
  }
  body["rc_token"] = params.RCToken;
  // The cast drops fractions of a second: 90.9 s is sent as 90, and 900 ms as 0.
  body["ttl_seconds"] = std::chrono::duration_cast<std::chrono::seconds>(params.ExpiryWindow).count();
  Result<RCTokenAnswer> answer =
      PostRCTokenCall(ServiceURL(login_uri_, "/v1/token/rc:defer"), body, params.KubernetesSAToken, "deferred_rc_token",
                      "DeferRCTokenFlowResponse");
  if (!answer) return answer.error();
  return DeferRCTokenFlowResponse{answer->Token, answer->ErrorCode, answer->ErrorMessage};
}

Result<UndeferRCTokenFlowResponse> GatehouseService::UndeferRCToken(const UndeferRCTokenFlowParams& params) const {
  nlohmann::ordered_json body;
  body["deferred_rc_token"] = params.DeferredRCToken;
  Result<RCTokenAnswer> answer = PostRCTokenCall(ServiceURL(login_uri_, "/v1/token/rc:undefer"), body,
                                                 params.KubernetesSAToken, "rc_token", "UndeferRCTokenFlowResponse");
  if (!answer) return answer.error();
  return UndeferRCTokenFlowResponse{answer->Token, answer->ErrorCode, answer->ErrorMessage};
}

Result<std::string> GatehouseService::AdminPost(std::string_view suffix, const std::string& admin_login_token,
                                                const std::string& body) const {
  // The administrator's login token is not sent to the endpoint itself; it is exchanged for an
  // access token whose audience is the login URI as configured.
  TokenExchangeFlowParams exchange;
  exchange.SubjectToken = admin_login_token;
  exchange.SubjectTokenType = oauth::kTokenTypeLoginToken;
  exchange.Audience = login_uri_text_;
  Result<TokenExchangeResponse> exchanged = TokenExchangeFlow(exchange);
  // A refused exchange is reported as ErrTokenExchangeFailed, even if the server answered 401,
  // which sets it apart from a denial by the endpoint below.
  if (!exchanged) return Errorf("%w: %v", ErrTokenExchangeFailed, exchanged.error());
  http::Request req = Post(ServiceURL(login_uri_, suffix), "application/json", body);
  req.headers.Set("Authorization", "Bearer " + exchanged->AccessToken);
  Result<http::Response> resp = http::DefaultClient().Do(req);
  if (!resp) return Errorf("%v: %w", resp.error(), ErrInternal);
  if (IsSuccess(resp->status_code)) return std::move(resp->body);
  // Errors from here on name the status but not the body: a 403 reads "status code: 403: request
  // was denied".
  const std::string status = platform::Sprintf("status code: %d", resp->status_code);
  if (resp->status_code == 401 || resp->status_code == 403) return Errorf("%v: %w", status, ErrRequestWasDenied);
  return Errorf("%v: %w", status, ErrInternal);
}

Result<AdminInitiatedListSessionsResponse> GatehouseService::ListUserSessions(
    const AdminInitiatedListSessionsParams& params) const {
  nlohmann::ordered_json request;
  request["page_size"] = params.PageSize;
  // Sent on the first page too, as an empty string.
  request["page_token"] = params.PageToken;
  Result<std::string> body =
      AdminPost("v1/admin/sessions:list", params.AdminLoginToken, platform::MarshalJSON(request));
  // AdminPost has already set the class, so its error goes up unchanged; a body that does not
  // decode is classed ErrInternal here.
  if (!body) return body.error();
  Result<AdminInitiatedListSessionsResponse> decoded = DecodeListSessionsResponse(*body);
  if (!decoded) return Errorf("%v: %w", decoded.error(), ErrInternal);
  return decoded;
}

Result<AdminInitiatedSessionRevocationResponse> GatehouseService::RevokeUserSessions(
    const AdminInitiatedSessionRevocationParams& params) const {
  nlohmann::ordered_json request;
  request["user"] = params.User;
  Result<std::string> body =
      AdminPost("v1/admin/sessions:revoke", params.AdminLoginToken, platform::MarshalJSON(request));
  if (!body) return body.error();
  AdminInitiatedSessionRevocationResponse out;
  Result<nlohmann::json> doc = platform::ParseJSON(*body);
  Result<> decoded = doc ? Result<>() : Result<>(doc.error());
  if (decoded) {
    const platform::JSONField fields[] = {{"num_sessions_affected", &out.NumSessionsAffected}};
    decoded = platform::DecodeJSONObject(*doc, fields, "AdminInitiatedSessionRevocationResponse");
  }
  if (!decoded) return Errorf("%v: %w", decoded.error(), ErrInternal);
  return out;
}

// Follows next-page tokens until an empty one. An error on any page discards the sessions gathered
// so far, so the caller gets the complete listing or none of it.
Result<std::vector<Session>> ListAllUserSessions(const TokenAcquirer& service, const std::string& admin_login_token,
                                                 std::int64_t page_size, int max_pages) {
  std::vector<Session> sessions;
  std::set<std::string> handed_out;
  std::string page_token;
  // Pages count from 1 and the limit is tested before the request. With max_pages 2, pages 1 and 2
  // are read, and a token on page 2 leads to failure without a third request; with 0, nothing is
  // requested.
  for (int page = 1;; ++page) {
    // A service that hands out a new page token with every page would keep the listing,
    // and its memory, growing forever.
    if (page > max_pages) {
      return Errorf("the session listing stopped after %d pages: the service kept handing out page tokens: %w",
                    max_pages, ErrInternal);
    }
    Result<AdminInitiatedListSessionsResponse> listed = service.ListUserSessions(AdminInitiatedListSessionsParams{
        .AdminLoginToken = admin_login_token, .PageSize = page_size, .PageToken = page_token});
    if (!listed) return listed.error();
    for (Session& s : listed->Sessions) sessions.push_back(std::move(s));
    // Tested before the limit comes round again, so a listing of exactly max_pages pages succeeds.
    if (listed->NextPageToken.empty()) return sessions;
    // A service that hands a page token out twice would keep the listing going forever.
    if (!handed_out.insert(listed->NextPageToken).second) {
      return Errorf(
          "the session listing stopped after page %d: the service handed back a page token it had "
          "already sent: %w",
          page, ErrInternal);
    }
    page_token = std::move(listed->NextPageToken);
  }
}

}  // namespace gatehouse
