// The two callbacks that end the browser's part of a login: the service's sign-in page
// posts either an authorization code or the AWS region of an AWS sign-in to the local
// server, which answers the browser and hands the one result to the waiting flow.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/net/httpserver.h"

namespace gatehouse {

inline constexpr std::string_view kFlowTypePKCE = "pkce";
inline constexpr std::string_view kFlowTypeAWS = "aws";

// What the front channel yields: an authorization code ("pkce") or an AWS token ("aws").
struct TokenParams {
  std::string flowType;
  std::string value;
};

// Where the callbacks leave their result: the first one put is the flow's, and a later
// callback neither waits nor replaces it.
using CallbackResults = platform::httpserver::OneSlot<platform::Result<TokenParams>>;

// The page a browser shows once its sign-in reached us (149 bytes of HTML).
extern const std::string_view kSuccessPage;
// What a browser is told when its callback failed; the reason is in the flow's error.
inline constexpr std::string_view kUnsuccessfulText =
    "Authentication unsuccessful. Please see terminal output or contact your cluster administrator.\n";

namespace detail {

// At "/aws/token": a POST with a "region" yields an AWS token for `audience` (as the
// cluster name) signed with this machine's AWS credentials.
platform::httpserver::Handler AwsTokenCallbackHandler(std::string audience, std::shared_ptr<CallbackResults> results);

// At "/create_kubeconfig": a POST whose "nonce" is the session's and whose "code" is not
// empty yields the code.
platform::httpserver::Handler FrontChannelCallbackHandler(std::string session_nonce,
                                                          std::shared_ptr<CallbackResults> results);

// At "/aws/token" where the result goes to another machine: an AWS token is bound to
// the credentials of the machine that signs it and is a live credential, not a code
// the other machine could redeem, so a POST fails the flow without signing anything.
platform::httpserver::Handler RefusedAWSTokenCallbackHandler(std::shared_ptr<CallbackResults> results);

}  // namespace detail

}  // namespace gatehouse
