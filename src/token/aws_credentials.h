// Finding the workstation's AWS credentials the way the AWS tools do, in their order:
//
//   1. AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY (/ AWS_SESSION_TOKEN);
//   2. a profile that assumes a role (role_arn with source_profile or
//      credential_source), chained through further profiles as configured;
//   3. web identity: role_arn + web_identity_token_file of the profile, or
//      AWS_ROLE_ARN + AWS_WEB_IDENTITY_TOKEN_FILE (AssumeRoleWithWebIdentity);
//   4. IAM Identity Center: sso_account_id + sso_role_name of the profile, with the
//      start URL and region of its [sso-session NAME] section or of the profile itself
//      (aws_sso.h);
//   5. the profile's keys in the shared credentials file;
//   6. the profile's credential_process;
//   7. the profile's keys in the config file;
//   8. container credentials (AWS_CONTAINER_CREDENTIALS_RELATIVE_URI / _FULL_URI);
//   9. instance metadata (IMDSv2), unless AWS_EC2_METADATA_DISABLED=true.
//
// The profile is AWS_PROFILE, else AWS_DEFAULT_PROFILE, else "default"; the files are
// AWS_SHARED_CREDENTIALS_FILE and AWS_CONFIG_FILE, else ~/.aws/credentials and
// ~/.aws/config. STS is reached at AWS_ENDPOINT_URL_STS, else AWS_ENDPOINT_URL, else
// the regional endpoint; instance metadata at AWS_EC2_METADATA_SERVICE_ENDPOINT.
//
// A source that is configured but fails stops the search with its error; sources that
// are not configured are skipped, and when none yields credentials the error names
// every source and why it gave nothing. No error text carries a secret.
#pragma once

#include <string>

#include "platform/base/error.h"
#include "platform/crypto/sigv4.h"
#include "token/aws_session.h"

namespace token {

// The STS endpoint the session talks to: "https://sts.<region>.amazonaws.com" (".com.cn"
// in the China regions) unless the environment names another.
std::string STSEndpoint(const AWSSession& session);

// The credentials of the first source in the chain that has them.
platform::Result<platform::sigv4::Credentials> ResolveCredentials(const AWSSession& session);

}  // namespace token
