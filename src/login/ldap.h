// The LDAP login: the person's LDAP credentials, packed into a bearer token, are
// exchanged for a cluster access token by the identity service inside the cluster,
// and that token is written into the kubeconfig as a plain bearer token.
#pragma once

#include <cstdint>
#include <string>

#include "login/sts.h"
#include "platform/base/error.h"

namespace login {

// Everything one LDAP login needs.
struct LDAPConfig {
  std::string ClusterName;
  std::string ClusterServer;
  std::string User;  // kubeconfig user entry
  std::string LDAPUserName;
  std::string LDAPPassword;
  std::string Audience;  // also the API server the tunnel goes through
  std::string LDAPHost;
  std::string KubeConfig;     // empty: the standard search
  std::string ClusterCACert;  // PEM
};

inline constexpr const char* kLDAPSubjectTokenType = "urn:halyard:params:oauth:token-type:ldap";

// A token lifetime for people: "1 hr(s) 1 min(s) 1 sec(s)", zero parts left out.
std::string SecondsToHrsMinSecs(std::int32_t seconds);

namespace detail {

// Standard base64 of {"user","password","ldaphost","audience"} as compact JSON.
platform::Result<std::string> CreateLDAPBearerToken(const LDAPConfig& cfg);

// Logs in with `exchange` (sts::STSToken in production).
platform::Result<> MainLDAPWithSTSFunc(const LDAPConfig& cfg, const sts::TokenExchange& exchange);

}  // namespace detail

}  // namespace login
