#include "gatehouse/server_login.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "login/dispatch.h"
#include "platform/base/base64.h"
#include "platform/base/format.h"
#include "platform/base/osfile.h"
#include "platform/base/strings.h"
#include "platform/net/http.h"
#include "platform/net/url.h"
#include "platform/yaml/json.h"

namespace gatehouse {

using platform::Error;
using platform::Errorf;
using platform::Result;
namespace http = platform::http;
namespace url = platform::url;

namespace {

// A well-known answer is a few fields and two certificates; far more is not one.
constexpr std::size_t kMaxWellKnownBytes = 1 << 20;

class ClientForLogin : public LoginClient {
 public:
  explicit ClientForLogin(std::unique_ptr<GatehouseClient> client) : client_(std::move(client)) {}
  Result<platform::kubeconfig::Config> GenerateKubeConfig(KubeConfigParams& params, bool useLocalStore,
                                                          bool noBrowser) override {
    return client_->GenerateKubeConfig(params, useLocalStore, noBrowser);
  }
  Result<> RemoteBootstrap(const std::string& remoteBootstrapURL) override {
    return client_->RemoteBootstrap(remoteBootstrapURL);
  }

 private:
  std::unique_ptr<GatehouseClient> client_;
};

Result<LoginConfigResponse> DecodeLoginConfigResponse(std::string_view body) {
  auto doc = platform::ParseJSON(body);
  if (!doc) return doc.error();
  LoginConfigResponse out;
  const nlohmann::json* gatehouse = nullptr;
  const nlohmann::json* cluster = nullptr;
  const platform::JSONField top[] = {{"gatehouse", &gatehouse}, {"cluster", &cluster}};
  if (auto r = platform::DecodeJSONObject(*doc, top, "LoginConfigResponse"); !r) return r.error();
  if (gatehouse != nullptr) {
    auto& g = out.Gatehouse;
    const platform::JSONField fields[] = {{"loginEndpoint", &g.LoginEndpoint},
                                          {"oauthTokenEndpoint", &g.OAuthTokenEndpoint},
                                          {"stsTokenExchangeEndpoint", &g.STSTokenExchangeEndpoint},
                                          {"certificateAuthorityData", &g.CertificateAuthorityData}};
    if (auto r = platform::DecodeJSONObject(*gatehouse, fields, "GatehouseConfig"); !r) return r.error();
  }
  if (cluster != nullptr) {
    auto& c = out.Cluster;
    const platform::JSONField fields[] = {
        {"name", &c.Name}, {"server", &c.Server}, {"certificateAuthorityData", &c.CertificateAuthorityData}};
    if (auto r = platform::DecodeJSONObject(*cluster, fields, "ClusterInfo"); !r) return r.error();
  }
  return out;
}

Result<> MakeClientAndLogin(std::ostream& out, const LoginOptions& opts, const CentralizedLoginConfig& cfg,
                            const std::string& clusterName, const std::string& cliSurface) {
  auto client = NewGatehouseClientFromCentralizedLoginConfigForAPI(cfg, cliSurface);
  if (!client) return Errorf("unable to create Gatehouse client: %v", client.error());
  auto login_client = AsLoginClient(std::move(*client));
  return detail::LoginCentralized(out, opts, clusterName, *login_client);
}

}  // namespace

std::unique_ptr<LoginClient> AsLoginClient(std::unique_ptr<GatehouseClient> client) {
  return std::make_unique<ClientForLogin>(std::move(client));
}

std::optional<Result<>> LoginIfCentralizedConfig(std::ostream& out, const LoginOptions& opts,
                                                 const clientconfig::LoginConfigSource& source) {
  std::optional<CentralizedLoginConfig> config = detail::CheckIfCentralizedLoginConfig(opts, source);
  if (!config) return std::nullopt;
  return detail::LoginWithCentralizedConfig(out, opts, *config);
}

std::optional<CentralizedLoginConfig> detail::CheckIfCentralizedLoginConfig(
    const LoginOptions& opts, const clientconfig::LoginConfigSource& source) {
  // Whatever cannot be read as one is left to the direct login, which takes the same
  // text and says what is wrong with it.
  auto cfg = Parse(source, opts.InsecureSkipTLSVerify);
  if (!cfg || cfg->Kind != "CentralizedLoginConfig") return std::nullopt;
  return std::move(*cfg);
}

Result<WellKnownEndpoints> detail::ValidateReturnWellknownEndpoints(std::string_view server) {
  std::string u(server);
  if (!u.starts_with("https://")) u = "https://" + u;
  auto parsed = url::Parse(u);
  // The endpoints are the text with a port and a path appended, so anything that would
  // change what that text means (user information, a fragment, even a bare "?") is
  // refused along with paths and query parameters.
  const bool acceptable = parsed && parsed->scheme == "https" && !parsed->host.empty() && parsed->path.empty() &&
                          parsed->raw_path.empty() && std::count(parsed->host.begin(), parsed->host.end(), ':') <= 1 &&
                          parsed->raw_query.empty() && !parsed->force_query && !parsed->user &&
                          parsed->fragment.empty() && parsed->opaque.empty() && u.find('#') == std::string::npos;
  if (!acceptable) {
    const std::string cause = parsed ? std::string("<nil>") : parsed.error().Message();
    return Errorf("invalid URL: %q. Use HTTPS scheme without path (including '/') or query. error: %v", server, cause);
  }
  if (parsed->host.find(':') != std::string::npos) return WellKnownEndpoints{u + std::string(kWellKnownPath), ""};
  return WellKnownEndpoints{platform::Sprintf("%s:%d%s", u, kWellKnownPort, kWellKnownPath),
                            platform::Sprintf("%s:%d%s", u, kWellKnownFallbackPort, kWellKnownPath)};
}

Result<LoginConfigResponse> detail::FetchLoginConfig(const std::string& primary, const std::string& fallback,
                                                     const std::string& certPath, bool insecure) {
  std::optional<http::Client> own;
  const http::Client& client = insecure ? own.emplace(http::NewInsecureClient()) : http::DefaultClient();
  const auto get = [&](const std::string& target) {
    http::Request req;
    req.url = target;
    req.max_body_bytes = kMaxWellKnownBytes;
    return client.Do(req);
  };
  Result<http::Response> resp = get(primary);
  // Only a request that got no answer at all moves on to the other port; an answer
  // whose body broke off is that server's answer.
  if (!resp && !platform::Is(resp.error(), http::ErrReadingBody()) && !fallback.empty()) resp = get(fallback);
  if (!resp) {
    if (platform::Is(resp.error(), http::ErrReadingBody())) return Errorf("failed to read body: %v", resp.error());
    return Errorf("failed to ping well-known endpoint: %v", resp.error());
  }
  // Any status: a server that explains itself in JSON is taken at its word.
  auto decoded = DecodeLoginConfigResponse(resp->body);
  if (!decoded)
    return Errorf("unable to parse server's response %v: %w", platform::Excerpt(resp->body), decoded.error());
  if (!certPath.empty()) {
    // The file was read once already, when it was added to the trusted roots.
    auto data = platform::osfile::ReadFile(certPath, login::kMaxCertificateFileBytes);
    decoded->Cluster.CertificateAuthorityData = platform::base64::StdEncode(data ? *data : std::string());
  } else if (!insecure) {
    // The answer came over a connection the system's roots vouched for; a CA it names
    // is not trusted on its word.
    decoded->Cluster.CertificateAuthorityData.clear();
  }
  return decoded;
}

Result<CentralizedLoginConfig> detail::ParseToCentralizedLoginConfig(std::string_view loginEndpoint,
                                                                     const std::string& clusterName,
                                                                     const std::string& clusterCAData) {
  auto parsed = url::Parse(loginEndpoint);
  if (!parsed || parsed->scheme != "https" || parsed->host.empty()) {
    const std::string cause = parsed ? std::string("<nil>") : parsed.error().Message();
    return Errorf("failed to parse loginEndpoint in response from server: %v", cause);
  }
  // The API server is the login endpoint's host on the standard port; an IPv6 literal
  // keeps its brackets so that the port stays apart from it.
  std::string host = parsed->Hostname();
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  CentralizedLoginConfig cfg;
  cfg.ConfigVersion = "v1";
  cfg.Kind = "CentralizedLoginConfig";
  cfg.Spec.GatehouseLoginURI = parsed->scheme + "://" + parsed->host;
  cfg.Spec.GatehouseCertificateAuthorityData = clusterCAData;
  cfg.Spec.Cluster.push_back({.Name = clusterName,
                              .Server = platform::Sprintf("https://%s:%d", host, kAPIServerPort),
                              .CertificateAuthorityData = clusterCAData});
  return cfg;
}

Result<> detail::LoginCentralized(std::ostream& out, const LoginOptions& opts, const std::string& clusterName,
                                  LoginClient& client) {
  if (!opts.RemoteBootstrap.empty()) return client.RemoteBootstrap(opts.RemoteBootstrap);
  if (clusterName.empty()) return Error("cluster name not found");
  KubeConfigParams params;
  params.User =
      opts.User.empty() ? platform::Sprintf("%s-%s", clusterName, std::string("default-cli-user")) : opts.User;
  params.ClusterName = clusterName;
  params.KubeConfigPath = opts.KubeConfig;
  // A login from the command line always starts a new browser login.
  auto config = client.GenerateKubeConfig(params, /*useLocalStore=*/false, /*noBrowser=*/opts.RemoteLogin);
  if (!config) return Errorf("unable to generate kubeconfig: %v", config.error());
  // The cluster's name may come from its server.
  out << platform::Sprintf("\nYou are logged in!\nContext is stored under the name '%v'\n",
                           platform::Printable(config->CurrentContext()));
  return {};
}

Result<> LoginWithServer(std::ostream& out, const LoginOptions& opts) {
  auto endpoints = detail::ValidateReturnWellknownEndpoints(opts.Server);
  if (!endpoints) return endpoints.error();
  auto response = detail::FetchLoginConfig(endpoints->Primary, endpoints->Fallback, opts.LoginConfigCert,
                                           opts.InsecureSkipTLSVerify);
  if (!response) {
    return Errorf("could not start login. Please check if cluster supports server side authentication. Details: %v",
                  response.error());
  }
  auto cfg = detail::ParseToCentralizedLoginConfig(response->Gatehouse.LoginEndpoint, response->Cluster.Name,
                                                   response->Cluster.CertificateAuthorityData);
  if (!cfg) return Errorf("unable to create loginConfig using server response: %v", cfg.error());
  // The server names its own cluster; --cluster plays no part here.
  return MakeClientAndLogin(out, opts, *cfg, cfg->Spec.Cluster.front().Name, "bramble");
}

Result<> detail::LoginWithCentralizedConfig(std::ostream& out, const LoginOptions& opts,
                                            const CentralizedLoginConfig& config) {
  if (opts.Cluster.empty()) {
    out << platform::Sprintf("Please use the --%s flag to specify a cluster from the list below:\n\n%s",
                             std::string("cluster"), config.ListClusters());
    return {};
  }
  auto cluster = config.ReadCluster(opts.Cluster);
  if (!cluster) {
    return Errorf("invoke the login command without the --%s flag to see available cluster options: %v",
                  std::string("cluster"), cluster.error());
  }
  return MakeClientAndLogin(out, opts, config, cluster->Name, "quarry");
}

}  // namespace gatehouse
