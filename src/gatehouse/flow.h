// The browser login against the Gatehouse service: an authorization-code flow with
// PKCE (S256). The person's browser signs in at the service's pages (the front
// channel), which post the code, or the region of an AWS sign-in, to a short-lived
// server on this machine's loopback interface; the code and the PKCE verifier are then
// traded for a token at the service (the back channel).
//
// Three ways through the front channel:
//   - browser: open the sign-in page here and wait for its callback;
//   - no browser: print a command for a machine that has a browser, then read the code
//     it prints from the terminal;
//   - remote bootstrap: that command, on the machine with the browser: after a
//     confirmation, sign in with the other machine's PKCE challenge and print the code
//     for the person to copy back. The token endpoint is never called there.
//
// The remote-bootstrap variant runs when NoBrowser is set and a remote-bootstrap URL
// is given; a URL without NoBrowser is not read.
#pragma once

#include <cstddef>
#include <istream>
#include <optional>
#include <string>

#include "gatehouse/callback.h"
#include "gatehouse/service.h"
#include "platform/base/error.h"
#include "platform/net/url.h"

namespace gatehouse {

// The whole flow for `service` (whose TokenExchangeFlow trades an AWS token).
platform::Result<std::optional<TokenRecord>> RunAuthorizationCodeFlow(const TokenAcquirer& service,
                                                                      const AuthorizationCodeFlowParams& params,
                                                                      const Console& console);

// --- The flow's steps, declared for its tests. ---

struct CodeChallengeRecord {
  std::string codeVerifier;         // 43 characters of base64url
  std::string codeChallenge;        // base64url of the verifier's SHA-256
  std::string codeChallengeMethod;  // "S256"
};

struct FrontChannelParams {
  std::string loginURI;  // the URL the front-channel URL is built on
  std::string sessionNonce;
  std::string audience;
  std::string codeChallenge;
  std::string codeChallengeMethod;
};

namespace detail {

// The sign-in page's URL: the base URL with "/select-provider" joined to its path
// unless the path has it already, and the query set for this login (keys sorted).
platform::Result<std::string> BuildFrontChannelLoginURL(const FrontChannelParams& params, const std::string& address,
                                                        int port);

// The URL the no-browser variant hands to the other machine: the login URI with
// "/select-provider" joined to its path and the challenge (and audience) in its query.
std::string BuildRemoteBootstrapURL(const platform::url::URL& login_uri, const std::string& audience,
                                    const CodeChallengeRecord& challenge);

platform::Result<TokenRecord> ExchangeAuthorizationCodeForToken(const std::string& code,
                                                                const std::string& login_uri_text,
                                                                const std::string& code_verifier);

// 16 random bytes in padded base64url: 24 characters ending in "==".
platform::Result<std::string> GenerateRandomString();

platform::Result<CodeChallengeRecord> NewCodeChallengeRecord();

platform::Result<FrontChannelParams> NewFrontChannelParams(std::string base_url, std::string audience,
                                                           const CodeChallengeRecord& challenge);

// The front-channel parameters for a remote-bootstrap URL, which must name the login
// URI's scheme and host and carry a challenge.
platform::Result<FrontChannelParams> NewFrontChannelParamsFromRemoteBootstrap(const std::string& remote_bootstrap_url,
                                                                              const platform::url::URL& login_uri);

// Asks until the answer is yes or no; the end of the input counts as no.
bool PromptForYesOrNo(const Console& console, const std::string& message);

}  // namespace detail

}  // namespace gatehouse
