// What every AWS call of a token run shares: the region, the environment it reads its
// settings from, and the endpoints that environment may set.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace token {

// The largest AWS settings file, cached token or token file read.
inline constexpr std::size_t kMaxAWSFileBytes = 1 << 20;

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

// The endpoint the environment sets for an AWS service: AWS_ENDPOINT_URL_<service_id>,
// else AWS_ENDPOINT_URL, unless AWS_IGNORE_CONFIGURED_ENDPOINT_URLS is "true";
// nullopt when none is set.
std::optional<std::string> ConfiguredEndpoint(const AWSSession& session, std::string_view service_id);

}  // namespace token
