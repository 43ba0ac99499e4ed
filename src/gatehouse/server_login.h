// The server-side logins: the person names the cluster's API server (`--server`), whose
// well-known endpoint says where its Gatehouse service runs, or a centralized login
// configuration (`--login-config`) that lists the clusters one service logs in to.
// Either way the Gatehouse client runs the browser login and writes the kubeconfig.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "gatehouse/client.h"
#include "gatehouse/config.h"
#include "login/options.h"
#include "platform/base/error.h"
#include "platform/kubeconfig/kubeconfig.h"

namespace gatehouse {

using login::LoginOptions;

// What a cluster's well-known endpoint answers: JSON whose keys match without regard
// to case; every value is a string.
struct LoginConfigResponse {
  struct GatehouseConfig {
    std::string LoginEndpoint;
    std::string OAuthTokenEndpoint;
    std::string STSTokenExchangeEndpoint;
    std::string CertificateAuthorityData;
  };
  struct ClusterInfo {
    std::string Name;
    std::string Server;
    std::string CertificateAuthorityData;
  };
  GatehouseConfig Gatehouse;
  ClusterInfo Cluster;
};

// The two operations the login command needs of the Gatehouse client.
class LoginClient {
 public:
  virtual ~LoginClient() = default;
  virtual platform::Result<platform::kubeconfig::Config> GenerateKubeConfig(gatehouse::KubeConfigParams& params,
                                                                            bool useLocalStore, bool noBrowser) = 0;
  virtual platform::Result<> RemoteBootstrap(const std::string& remoteBootstrapURL) = 0;
};

// The login command's view of a Gatehouse client.
std::unique_ptr<LoginClient> AsLoginClient(std::unique_ptr<GatehouseClient> client);

inline constexpr std::string_view kWellKnownPath = "/.well-known/configuration";
inline constexpr int kWellKnownPort = 11001;
inline constexpr int kWellKnownFallbackPort = 8443;
inline constexpr int kAPIServerPort = 443;

// `login --server`.
platform::Result<> LoginWithServer(std::ostream& out, const LoginOptions& opts);
// `login --login-config` naming a centralized configuration: the cluster list without
// --cluster, else the login to that cluster; nullopt when it names anything else.
// `source` is --login-config's location, read at most once between this and the direct
// login.
std::optional<platform::Result<>> LoginIfCentralizedConfig(std::ostream& out, const LoginOptions& opts,
                                                           const clientconfig::LoginConfigSource& source);
// The internal steps, declared here for their tests.

struct WellKnownEndpoints {
  std::string Primary;
  std::string Fallback;  // empty: none
};
namespace detail {

// The configuration --login-config names when it is a centralized one; nothing for any
// other document and for any failure to read it (the direct login reports those).
std::optional<gatehouse::CentralizedLoginConfig> CheckIfCentralizedLoginConfig(
    const LoginOptions& opts, const clientconfig::LoginConfigSource& source);

platform::Result<LoginConfigResponse> FetchLoginConfig(const std::string& primary, const std::string& fallback,
                                                       const std::string& certPath, bool insecure);

platform::Result<> LoginCentralized(std::ostream& out, const LoginOptions& opts, const std::string& clusterName,
                                    LoginClient& client);

platform::Result<> LoginWithCentralizedConfig(std::ostream& out, const LoginOptions& opts,
                                              const gatehouse::CentralizedLoginConfig& config);

platform::Result<gatehouse::CentralizedLoginConfig> ParseToCentralizedLoginConfig(std::string_view loginEndpoint,
                                                                                  const std::string& clusterName,
                                                                                  const std::string& clusterCAData);

platform::Result<WellKnownEndpoints> ValidateReturnWellknownEndpoints(std::string_view server);

}  // namespace detail

}  // namespace gatehouse
