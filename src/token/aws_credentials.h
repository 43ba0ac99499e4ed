// Finding the workstation's AWS credentials the way the AWS tools do, in their order:
//
//   1. AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY (/ AWS_SESSION_TOKEN);
//   2. a profile that assumes a role (role_arn with source_profile or
//      credential_source), chained through further profiles as configured;
//   3. web identity: role_arn + web_identity_token_file of the profile, or
//      AWS_ROLE_ARN + AWS_WEB_IDENTITY_TOKEN_FILE (AssumeRoleWithWebIdentity);
//   4. the profile's keys in the shared credentials file;
//   5. the profile's credential_process;
//   6. the profile's keys in the config file;
//   7. container credentials (AWS_CONTAINER_CREDENTIALS_RELATIVE_URI / _FULL_URI);
//   8. instance metadata (IMDSv2), unless AWS_EC2_METADATA_DISABLED=true.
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

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/sigv4.h"

namespace token {

// Reads one environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

// The process environment.
std::optional<std::string> ProcessEnv(const std::string& name);

struct AWSSession {
  std::string region;  // region of STS calls and of the signature scope
  EnvLookup env = ProcessEnv;
};

// Fails with "invalid region name %q" for a region that cannot be part of a host name.
platform::Result<> ValidateRegion(const std::string& region);

// The STS endpoint the session talks to: "https://sts.<region>.amazonaws.com" (".com.cn"
// in the China regions) unless the environment names another.
std::string STSEndpoint(const AWSSession& session);

// The credentials of the first source in the chain that has them.
platform::Result<platform::sigv4::Credentials> ResolveCredentials(const AWSSession& session);

}  // namespace token
