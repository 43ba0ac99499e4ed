// Test driver: writes one kubeconfig entry through the direct-login writer, as a
// login flow would, so integration tests can run it from several processes at once
// and hand the result to kubectl.
//
//   kubeconfig_tool <ldap|oidc> key=value...
// keys: kubeconfig user cluster server ca-file user-only token command args (comma
// separated) id-token refresh-token access-token expiry client-id client-secret
// issuer idp-ca exec(=1 for the exec form)
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "entries/kubeconfig_entries.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <ldap|oidc> key=value...\n", argv[0]);
    return 2;
  }
  const std::string kind = argv[1];
  std::map<std::string, std::string> kv;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    const auto eq = a.find('=');
    if (eq == std::string::npos) {
      std::fprintf(stderr, "bad argument %s\n", argv[i]);
      return 2;
    }
    kv[a.substr(0, eq)] = a.substr(eq + 1);
  }
  auto get = [&](const std::string& k) { return kv.count(k) ? kv[k] : std::string(); };

  auto fillHead = [&](platform::kubeconfig::KubeConfigInfo& h) {
    h.KubeConfigPath = get("kubeconfig");
    h.User = get("user");
    h.ClusterName = get("cluster");
    h.ClusterServer = get("server");
    if (!get("ca-file").empty()) {
      std::ifstream in(get("ca-file"), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      h.ClusterCACert = ss.str();
    }
    h.UpdateAuthInfoOnly = get("user-only") == "1";
  };
  auto splitArgs = [&]() {
    std::vector<std::string> v;
    std::stringstream ss(get("args"));
    for (std::string item; std::getline(ss, item, ',');) v.push_back(item);
    return v;
  };

  platform::Result<> r;
  if (kind == "ldap") {
    entries::LDAPUserCreds c;
    fillHead(c);
    c.BearerToken = get("token");
    r = entries::ModifyLDAPKubeConfig(c);
  } else if (kind == "oidc") {
    entries::OIDCOutConfig c;
    fillHead(c);
    c.CommandName = get("command");
    c.CommandArgs = splitArgs();
    c.ClientID = get("client-id");
    c.ClientSecret = get("client-secret");
    c.IssuerURL = get("issuer");
    c.RawIDToken = get("id-token");
    oidc::Token t;
    t.AccessToken = get("access-token");
    t.RefreshToken = get("refresh-token");
    if (!get("expiry").empty()) t.Expiry = platform::Time(std::chrono::seconds(std::stoll(get("expiry"))));
    c.OAuth2Token = t;
    c.IDPCACert = get("idp-ca");
    c.EnableAccessToken = get("exec") == "1";
    r = entries::ModifyOIDCKubeConfig(c);
  } else {
    std::fprintf(stderr, "unknown kind %s\n", kind.c_str());
    return 2;
  }
  if (!r) {
    std::printf("%s\n", r.error().Message().c_str());
    return 1;
  }
  return 0;
}
