#include "token/aws_token.h"

#include <chrono>

#include "platform/base/base64.h"
#include "platform/base/format.h"
#include "platform/crypto/sigv4.h"
#include "platform/net/url.h"
#include "token/aws_credentials.h"

namespace token {

using platform::Errorf;
using platform::Result;

namespace {

constexpr std::string_view kTokenPrefix = "k8s-aws-v1.";
constexpr std::string_view kClusterHeader = "x-k8s-aws-id";
// The authenticator accepts a token for 15 minutes after signing; a minute less
// leaves room for clock skew and the time kubectl holds on to it.
constexpr std::chrono::seconds kTokenLifetime{14 * 60};

Result<platform::sigv4::Request> CallerIdentityRequest(const AWSSession& session, const std::string& cluster) {
  const std::string endpoint = STSEndpoint(session);
  Result<platform::url::URL> u = platform::url::Parse(endpoint);
  if (!u || u->host.empty() || (u->scheme != "https" && u->scheme != "http")) {
    return Errorf("invalid STS endpoint %q", endpoint);
  }
  platform::sigv4::Request r;
  r.method = "GET";
  r.scheme = u->scheme;
  r.host = u->host;
  r.path = u->path.empty() ? "/" : u->path;
  r.query = {{"Action", "GetCallerIdentity"}, {"Version", "2011-06-15"}};
  r.headers = {{std::string(kClusterHeader), cluster}};
  return r;
}

}  // namespace

Result<ExecCredentialStatus> AWSExecCredentialStatus(const std::string& clusterName, const std::string& region) {
  AWSSession session{region};
  Result<platform::sigv4::Request> request = [&]() -> Result<platform::sigv4::Request> {
    if (Result<> ok = ValidateRegion(region); !ok) return ok.error();
    return CallerIdentityRequest(session, clusterName);
  }();
  if (!request) return Errorf("unable to create a session: %v", request.error());

  Result<platform::sigv4::Credentials> creds = ResolveCredentials(session);
  if (!creds) return Errorf("unable to presign STS request: %v", creds.error());
  const auto now = std::chrono::system_clock::now();
  // X-Amz-Expires=0 is what the authenticator expects of these tokens; it applies
  // its own fixed window from X-Amz-Date.
  Result<std::string> url = platform::sigv4::Presign(*request, *creds, {region, "sts"}, now, std::chrono::seconds(0));
  if (!url) return Errorf("unable to presign STS request: %v", url.error());

  ExecCredentialStatus status;
  status.Token = std::string(kTokenPrefix) + platform::base64::RawURLEncode(*url);
  status.ExpirationTimestamp = std::chrono::time_point_cast<std::chrono::system_clock::duration>(now + kTokenLifetime);
  return status;
}

}  // namespace token
