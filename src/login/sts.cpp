#include "login/sts.h"
#include "login/oauth.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "login/portforward.h"
#include "platform/base/format.h"
#include "platform/base/strings.h"
#include "platform/yaml/json.h"

namespace login::sts {

using platform::Error;
using platform::Errorf;
using platform::Result;
namespace http = platform::http;

const Error ErrMarshalTokenRequest("failed to marshal STS Token Request to JSON");
const Error ErrCACertNotProvided(
    "certificateAuthorityData is not provided for the cluster in the login configuration file");
const Error ErrSTSTokenNotObtained("could not obtain an STS token");
const Error ErrSTSEndpointUnreachable(
    "STS endpoint is not reachable. Please try again or contact the cluster administrator to resolve the issue");
const Error ErrReadTokenResponse("unable to read STS Token Response");
const Error ErrParseTokenResponse("unable to parse STS Token Response");

namespace {

// A character as JSON decoders name it in their errors: 'x'.
std::string QuoteChar(char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string q = platform::Quote(std::string_view(&c, 1));
  q.front() = '\'';
  q.back() = '\'';
  return q;
}

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Parses a JSON text, with the decoder's error worded as a person reads it.
Result<nlohmann::json> ParseJSON(std::string_view body) {
  Result<nlohmann::json> doc = platform::ParseJSON(body);
  if (doc || platform::Is(doc.error(), platform::ErrJSONTooDeep())) return doc;
  try {
    return nlohmann::json::parse(body);
  } catch (const nlohmann::json::parse_error& e) {
    const std::size_t at = e.byte == 0 ? 0 : e.byte - 1;
    if (at >= body.size()) return Error("unexpected end of JSON input");
    const std::size_t first = std::find_if_not(body.begin(), body.end(), IsJSONSpace) - body.begin();
    if (at == first) return Errorf("invalid character %s looking for beginning of value", QuoteChar(body[at]));
    return Errorf("invalid character %s at offset %d", QuoteChar(body[at]), at);
  } catch (const nlohmann::json::exception&) {
    // A number beyond what a double holds, for one.
    return Error("invalid JSON number");
  }
}

}  // namespace

Result<std::string> MarshalTokenExchangeRequest(const TokenExchangeRequest& req) {
  nlohmann::ordered_json doc = {{"grantType", req.GrantType},
                                {"audience", req.Audience},
                                {"requestedTokenType", req.RequestedTokenType},
                                {"subjectToken", req.SubjectToken},
                                {"subjectTokenType", req.SubjectTokenType}};
  try {
    return doc.dump();
  } catch (const nlohmann::json::type_error&) {
    // The library's text quotes the offending byte, and these values are credentials.
    return Error("a text is not valid UTF-8");
  }
}

Result<TokenExchangeResponse> UnmarshalTokenExchangeResponse(std::string_view body) {
  Result<nlohmann::json> doc = ParseJSON(body);
  if (!doc) return doc.error();
  TokenExchangeResponse out;
  const platform::JSONField fields[] = {{"accessToken", &out.AccessToken},
                                        {"issuedTokenType", &out.IssuedTokenType},
                                        {"tokenType", &out.TokenType},
                                        {"expiresIn", &out.ExpiresIn},
                                        {"refreshToken", &out.RefreshToken},
                                        {"error", &out.Error},
                                        {"errorDescription", &out.ErrorDescription}};
  if (auto decoded = platform::DecodeJSONObject(*doc, fields, "TokenExchangeResponse"); !decoded) {
    return decoded.error();
  }
  return out;
}

Result<STSTokenResult> detail::STSTokenFromResponse(const http::Response& resp) {
  // The body of a 404 is whatever sits in front of the service, not its answer.
  if (resp.status_code == 404) return ErrSTSEndpointUnreachable;
  Result<TokenExchangeResponse> parsed = UnmarshalTokenExchangeResponse(resp.body);
  if (!parsed) return Errorf("%w: %v", ErrParseTokenResponse, parsed.error());
  if (resp.status_code == 200) return STSTokenResult{parsed->AccessToken, parsed->ExpiresIn};
  if (parsed->ErrorDescription.empty()) return ErrSTSTokenNotObtained;
  return Errorf("%w: %v", ErrSTSTokenNotObtained, platform::Excerpt(parsed->ErrorDescription));
}

Result<STSTokenResult> detail::STSTokenUsingDialContext(const STSParams& params, const std::string& url,
                                                        http::Dialer dial) {
  Result<std::string> body = MarshalTokenExchangeRequest(TokenExchangeRequest{
      .GrantType = std::string(oauth::kGrantTypeTokenExchange),
      .Audience = params.Audience,
      .RequestedTokenType = std::string(oauth::kTokenTypeAccessToken),
      .SubjectToken = params.SubjectToken,
      .SubjectTokenType = params.SubjectTokenType,
  });
  if (!body) return Errorf("%w: %v", ErrMarshalTokenRequest, body.error());
  if (params.CACert.empty()) return ErrCACertNotProvided;

  // Only the cluster's CA vouches for the service; the system's roots do not.
  Result<std::shared_ptr<http::TrustPool>> pool = http::NewTrustPool(params.CACert);
  if (!pool) return Errorf("%w: %v", ErrSTSTokenNotObtained, pool.error());
  http::Client client(http::Transport{
      .insecure_skip_verify = false,
      .proxy_from_environment = false,
      .roots = std::move(*pool),
      .dial = std::move(dial),
  });
  http::Request req;
  req.method = "POST";
  req.url = url;
  req.headers.Set("Content-Type", "application/json");
  req.body = std::move(*body);
  Result<http::Response> resp = client.Do(req);
  if (!resp) {
    // A body that could not be read whole is the service's answer cut short.
    if (platform::Is(resp.error(), http::ErrReadingBody())) return Errorf("%w: %v", ErrReadTokenResponse, resp.error());
    return Errorf("%w: %v", ErrSTSTokenNotObtained, resp.error());
  }
  return detail::STSTokenFromResponse(*resp);
}

Result<STSTokenResult> STSToken(const STSParams& params) {
  // The subject token also authenticates the tunnel at the API server.
  Result<portforward::PortForwardDialer> dialer = portforward::PortForwardDialerForConfig(
      portforward::Config{.Host = params.Audience, .CAData = params.CACert, .BearerToken = params.SubjectToken},
      std::string(kIdentityServiceNamespace), std::string(kIdentityServiceEndpoints), kSTSPort);
  if (!dialer) return Errorf("STSToken() failed: %v", dialer.error());
  const portforward::PortForwardDialer& d = *dialer;
  Result<STSTokenResult> token = detail::STSTokenUsingDialContext(
      params, std::string(kSTSURL),
      [&d](const std::string& host, const std::string& port) { return d.DialSocket(host, port); });
  // The tunnel's session and its TLS connection end here, not on a helper thread
  // that could still be at it while the process exits.
  d.CloseConnections();
  return token;
}

}  // namespace login::sts
