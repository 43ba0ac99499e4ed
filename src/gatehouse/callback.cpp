#include "gatehouse/callback.h"

#include <functional>
#include <utility>
#include <vector>

#include "platform/base/format.h"
#include "platform/base/strings.h"
#include "token/aws_token.h"

namespace gatehouse {

namespace hs = platform::httpserver;
using platform::Error;
using platform::Errorf;

const std::string_view kSuccessPage =
    "<!DOCTYPE html>\n"
    "<html lang=\"en\">\n"
    "<title>Authentication successful</title>\n"
    "<body>\n"
    "Authentication successful. Please close this window.\n"
    "</body>\n"
    "</html>";

namespace {

const std::vector<std::string> kAllowedMethods = {"POST"};

hs::Response SuccessPage() {
  hs::Response r;
  r.status = 200;
  r.headers.Set("Content-Type", "text/html; charset=utf-8");
  r.body = std::string(kSuccessPage);
  return r;
}

// Ends the flow with `err` and tells the browser that the sign-in failed.
hs::Response Fail(CallbackResults& results, int status, Error err) {
  (void)results.TryPut(std::move(err));
  return hs::Text(status, std::string(kUnsuccessfulText));
}

hs::Response Deliver(CallbackResults& results, std::string_view flow_type, std::string value) {
  if (!results.TryPut(TokenParams{std::string(flow_type), std::move(value)})) {
    return hs::Text(409, std::string(hs::kAlreadyFinishedText));
  }
  return SuccessPage();
}

// What both callbacks share: the preflight, POST only, and nothing more once the flow
// has its result (an AWS callback would otherwise sign a token nobody takes).
hs::Handler PostOnly(std::shared_ptr<CallbackResults> results, std::function<hs::Response(const hs::Request&)> post) {
  return [results = std::move(results), post = std::move(post)](const hs::Request& req) {
    if (req.method == "OPTIONS") return hs::PrivateNetworkPreflight(req, kAllowedMethods);
    if (req.method != "POST") return hs::Text(405, "Method not allowed.\n");
    if (results->Full()) return hs::Text(409, std::string(hs::kAlreadyFinishedText));
    return post(req);
  };
}

}  // namespace

hs::Handler detail::FrontChannelCallbackHandler(std::string session_nonce, std::shared_ptr<CallbackResults> results) {
  return PostOnly(results, [results, session_nonce = std::move(session_nonce)](const hs::Request& req) {
    // Only a post with this session's nonce is the sign-in's answer; any other (a stale
    // tab, a page that did not start this login) is told so and changes nothing.
    platform::Result<platform::url::Values> form = hs::ParseForm(req);
    if (!form) return hs::IgnoredCallback(Errorf("unable to parse the request form: %v", form.error()).Message());
    if (form->Get("nonce") != session_nonce) return hs::IgnoredCallback("invalid session nonce");
    std::string code = form->Get("code");
    if (code.empty()) return Fail(*results, 500, Error("no authorization code present in form data"));
    return Deliver(*results, kFlowTypePKCE, std::move(code));
  });
}

hs::Handler detail::AwsTokenCallbackHandler(std::string audience, std::shared_ptr<CallbackResults> results) {
  return PostOnly(results, [results, audience = std::move(audience)](const hs::Request& req) {
    platform::Result<platform::url::Values> form = hs::ParseForm(req);
    if (!form) return Fail(*results, 400, Errorf("unable to parse the AWS token request form: %v", form.error()));
    const std::string region = form->Get("region");
    if (region.empty()) return Fail(*results, 500, Error("no sts region present in form data"));
    platform::Result<token::ExecCredentialStatus> status = token::AWSExecCredentialStatus(audience, region);
    if (!status) return Fail(*results, 500, Errorf("unable to obtain AWS token: %v", status.error()));
    return Deliver(*results, kFlowTypeAWS, std::move(status->Token));
  });
}

hs::Handler detail::RefusedAWSTokenCallbackHandler(std::shared_ptr<CallbackResults> results) {
  return PostOnly(results, [results](const hs::Request&) {
    return Fail(*results, 500,
                Error("the sign-in used an AWS identity, which cannot finish a login on another machine: its token "
                      "is a credential of this machine, not a code; sign in another way"));
  });
}

}  // namespace gatehouse
