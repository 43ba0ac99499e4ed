#include "token/aws_session.h"

#include <cctype>
#include <cstdlib>

#include "platform/base/environment.h"
#include "platform/base/format.h"
#include "platform/base/strings.h"

namespace token {

using platform::Errorf;
using platform::Result;

std::optional<std::string> ProcessEnv(const std::string& name) { return platform::environment::Get(name); }

Result<> ValidateRegion(const std::string& region) {
  // The region becomes part of the STS host name, so it must be a single DNS label:
  // anything else could point the signed requests at another host.
  bool ok = !region.empty() && region.size() <= 63 && region.front() != '-' && region.back() != '-';
  for (unsigned char c : region) ok = ok && (std::isalnum(c) || c == '-');
  if (!ok) return Errorf("invalid region name %q", region);
  return {};
}

std::optional<std::string> ConfiguredEndpoint(const AWSSession& session, std::string_view service_id) {
  const auto env = [&](const std::string& name) { return session.env(name).value_or(""); };
  if (platform::ToLower(env("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS")) == "true") return std::nullopt;
  if (std::string e = env("AWS_ENDPOINT_URL_" + std::string(service_id)); !e.empty()) return e;
  if (std::string e = env("AWS_ENDPOINT_URL"); !e.empty()) return e;
  return std::nullopt;
}

}  // namespace token
