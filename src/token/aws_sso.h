// Credentials of a profile that signs in through IAM Identity Center (SSO), the way the
// AWS tools get them: the access token that "aws sso login" left in the token cache
// (<home>/.aws/sso/cache/<SHA-1 of the session name, or of the start URL in the
// legacy form>.json) is exchanged at the SSO portal's GetRoleCredentials for the
// role's short-lived keys. Refreshing the access token itself is the AWS CLI's job:
// a missing or expired one fails with a message that says to run "aws sso login".
#pragma once

#include <string>

#include "platform/base/error.h"
#include "platform/crypto/sigv4.h"
#include "token/aws_session.h"

namespace token {

struct SSOProfile {
  std::string profile;       // the profile's name, for messages
  std::string session_name;  // sso_session; empty in the legacy form
  std::string start_url;
  std::string region;  // sso_region: where the portal is
  std::string account_id;
  std::string role_name;
};

// The portal is AWS_ENDPOINT_URL_SSO, else AWS_ENDPOINT_URL, else
// "https://portal.sso.<sso_region>.amazonaws.com". No error carries a token.
platform::Result<platform::sigv4::Credentials> SSORoleCredentials(const SSOProfile& profile, const AWSSession& session);

}  // namespace token
