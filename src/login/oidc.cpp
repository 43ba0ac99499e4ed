#include "login/oidc.h"

#include <memory>
#include <thread>

#include "clientconfig/load.h"
#include "entries/kubeconfig_entries.h"
#include "oidc/provider.h"
#include "platform/base/base64.h"
#include "platform/base/browser.h"
#include "platform/base/format.h"
#include "platform/base/log.h"
#include "platform/base/random.h"
#include "platform/crypto/pkce.h"
#include "tokencache/session.h"

namespace login {

using entries::OIDCOutConfig;
using entries::ValidateOutConfig;
using oidc::ExchangeCode;
using oidc::IDTokenVerifier;
using oidc::NewProvider;
using oidc::Provider;

using platform::Errorf;
using platform::Result;
namespace hs = platform::httpserver;

namespace {

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t pos = s.find(sep, start);
    out.push_back(s.substr(start, pos - start));
    if (pos == std::string::npos) return out;
    start = pos + 1;
  }
}

// What both handlers share; it lives as long as the handlers do.
struct Session {
  OIDCConfig cfg;
  Provider provider;
  std::vector<std::string> scopes;
  std::string state;
  std::string nonce;
  // Binds the code to this process (when the provider takes S256): a code that another
  // user's or a hostile page's sign-in sends here cannot be redeemed without it.
  std::optional<platform::pkce::Pair> pkce;
  ResultSlot* results;
};

hs::Response Fail(Session& s, int status, platform::Error err, const char* page = kFailurePage) {
  s.results->TryPut(std::move(err));
  return hs::Text(status, page);
}

hs::Response HandleLogin(Session& s) {
  platform::url::Values q;
  q.Set("response_type", "code");
  q.Set("client_id", s.cfg.ClientID);
  q.Set("redirect_uri", s.cfg.KubectlRedirectURI);
  std::string scope;
  for (std::size_t i = 0; i < s.scopes.size(); ++i) scope += (i ? " " : "") + s.scopes[i];
  q.Set("scope", scope);
  q.Set("state", s.state);
  q.Set("nonce", s.nonce);
  if (s.pkce) {
    q.Set("code_challenge", s.pkce->challenge);
    q.Set("code_challenge_method", platform::pkce::kMethodS256);
  }
  const std::string authURL =
      s.provider.AuthURL + (s.provider.AuthURL.find('?') != std::string::npos ? "&" : "?") + q.Encode();
  auto u = platform::url::Parse(authURL);
  if (!u) return Fail(s, 500, Errorf("failed to parse OAuth2 Authorization URL: %v", u.error()));
  platform::url::Values query = u->Query();
  detail::AddParamsToQuery(query, s.cfg.ExtraParams);
  u->raw_query = query.Encode();
  return hs::Redirect(u->String());
}

hs::Response HandleCallback(Session& s, const hs::Request& req) {
  auto query = platform::url::ParseQuery(req.url.raw_query);
  if (!query) return Fail(s, 400, Errorf("unable to parse query parameters: %v", query.error()));
  if (!query->Has("state")) return Fail(s, 400, platform::Error("response parameter 'state' is missing"));
  if (query->Get("state") != s.state) {
    return Fail(s, 400, platform::Error("response parameter 'state' did not match the expected value"));
  }
  if (!query->Has("code")) return Fail(s, 400, platform::Error("response parameter 'code' is missing"));

  auto token = ExchangeCode(s.provider, s.cfg.ClientID, s.cfg.ClientSecret, query->Get("code"),
                            s.cfg.KubectlRedirectURI, s.pkce ? s.pkce->verifier : "");
  if (!token) return Fail(s, 500, Errorf("failed to exchange code for token: %v", token.error()));
  const nlohmann::json& idField = token->Extra("id_token");
  if (!idField.is_string() || idField.get<std::string>().empty()) {
    return Fail(s, 500, platform::Error("no id_token field in oauth2 token"));
  }
  const std::string rawIDToken = idField.get<std::string>();
  auto claims = IDTokenVerifier(s.provider, s.cfg.ClientID).Verify(rawIDToken);
  if (!claims) return Fail(s, 500, Errorf("failed to verify ID token: %v", claims.error()));
  std::string gotNonce;
  if (auto it = claims->find("nonce"); it != claims->end() && it->is_string()) gotNonce = it->get<std::string>();
  if (gotNonce != s.nonce) {
    return Fail(s, 500, Errorf("invalid ID token nonce: got %q, want %q", gotNonce, s.nonce));
  }

  entries::OIDCOutConfig oc;
  oc.KubeConfigPath = s.cfg.KubeConfig;
  oc.User = s.cfg.User;
  oc.ClusterName = s.cfg.ClusterName;
  oc.ClusterServer = s.cfg.ClusterServer;
  oc.ClusterCACert = s.cfg.ClusterCACert;
  oc.UpdateAuthInfoOnly = false;
  oc.CommandName = s.cfg.CommandName;
  oc.CommandArgs = s.cfg.CommandArgs;
  oc.ClientID = s.cfg.ClientID;
  oc.ClientSecret = s.cfg.ClientSecret;
  oc.IssuerURL = s.cfg.IssuerURL;
  oc.RawIDToken = rawIDToken;
  oc.OAuth2Token = *token;
  oc.IDPCACert = s.cfg.IDPCACert;
  oc.EnableAccessToken = s.cfg.EnableAccessToken;
  if (s.cfg.TokenCache && !s.cfg.DryRun) {
    // The record first: an entry never names a session that is not there.
    auto key = detail::CacheSession(oc, s.cfg.Scopes);
    if (!key) return Fail(s, 500, Errorf("failed to cache the login session: %v", key.error()));
    oc.TokenCacheKey = std::move(*key);
  }
  if (s.cfg.DryRun) {
    if (auto r = entries::ValidateOutConfig(oc); !r) return Fail(s, 500, Errorf("Invalid OIDC config: %v", r.error()));
  } else if (auto r = entries::ModifyOIDCKubeConfig(oc); !r) {
    return Fail(s, 500, Errorf("failed to generate kubeconfig file: %v", r.error()),
                "Successful authentication followed by some error. Please see terminal output or contact your "
                "cluster administrator.\n");
  }
  platform::log::Print("OIDC Authentication successful.");
  s.results->TryPut(std::nullopt);
  return hs::Text(200, "Authentication successful. Please close this window.");
}

}  // namespace

Result<std::string> detail::CacheSession(const OIDCOutConfig& oc, const std::string& scopes) {
  if (auto valid = ValidateOutConfig(oc); !valid) return valid.error();
  tokencache::Session session;
  session.ID = {.Issuer = oc.IssuerURL, .ClientID = oc.ClientID, .Scopes = scopes, .User = oc.User};
  session.ClientSecret = oc.ClientSecret;
  session.IDToken = oc.RawIDToken;
  session.AccessToken = oc.OAuth2Token->AccessToken;
  session.AccessTokenExpiry = oc.OAuth2Token->Expiry;
  session.RefreshToken = oc.OAuth2Token->RefreshToken;
  session.IDPCACert = oc.IDPCACert;
  session.ComboToken = oc.EnableAccessToken;
  auto key = tokencache::SessionKey(session.ID);
  if (!key) return key.error();
  auto store = tokencache::DefaultStore();
  if (!store) return store.error();
  if (auto written = (*store)->Write(*key, session); !written) return written.error();
  return key;
}

Result<std::string> detail::GenerateRandomString() {
  auto bytes = platform::random::Bytes(16);
  if (!bytes) return Errorf("failed to generate random number err:%s", bytes.error());
  std::string out = platform::base64::RawURLEncode(*bytes);
  while (out.size() % 4 != 0) out += '=';
  return out;
}

void detail::AddParamsToQuery(platform::url::Values& query, const std::string& extra) {
  if (extra.empty()) return;
  for (const std::string& item : Split(extra, ',')) {
    std::vector<std::string> kv = Split(item, '=');
    if (kv.size() != 2) return;
    query.Set(kv[0], kv[1]);
  }
}

Result<std::string> detail::ParsePort(const std::string& redirectURI) {
  auto u = platform::url::Parse(redirectURI);
  if (!u) return Errorf("failed to parse URL: %v", u.error());
  std::string port = u->Port();
  return port.empty() ? std::string("80") : port;
}

Result<std::string> detail::ParseSubPath(const std::string& redirectURI) {
  auto u = platform::url::Parse(redirectURI);
  if (!u) return Errorf("failed to parse URL: %v", u.error());
  return u->path.empty() ? std::string("/") : u->path;
}

Result<OIDCHandlers> detail::SetUpOIDCClient(ResultSlot& results, const OIDCConfig& cfg, const std::string& state,
                                             const std::string& nonce) {
  auto s = std::make_shared<Session>();
  s->cfg = cfg;
  s->state = state;
  s->nonce = nonce;
  s->results = &results;
  s->scopes.push_back("openid");
  for (std::string& item : Split(cfg.Scopes, ',')) s->scopes.push_back(std::move(item));
  // Fetched anew for the login, and kept for the refreshes that follow it.
  auto discovery = tokencache::DefaultDiscoveryCache();
  auto provider = NewProvider(cfg.IssuerURL, discovery ? &*discovery : nullptr);
  if (!provider) return Errorf("unable to set up new provider: %v", provider.error());
  s->provider = std::move(*provider);
  if (s->provider.SupportsS256()) {
    auto pkce = platform::pkce::New();
    if (!pkce) return pkce.error();
    s->pkce = std::move(*pkce);
  }
  return OIDCHandlers{
      [s](const hs::Request&) { return HandleLogin(*s); },
      [s](const hs::Request& req) { return HandleCallback(*s, req); },
  };
}

Result<> MainOIDC(const OIDCConfig& cfg) {
  if (!cfg.IDPCACert.empty()) {
    if (auto r = clientconfig::AddCertToTrustedRoot(cfg.IDPCACert, "IDP"); !r) {
      return Errorf("unable to set up IDP CA certificate: %v", r.error());
    }
  }
  auto state = detail::GenerateRandomString();
  if (!state) return Errorf("unable to generate random session state : %v", state.error());
  auto nonce = detail::GenerateRandomString();
  if (!nonce) return Errorf("unable to generate random session nonce : %v", nonce.error());
  ResultSlot results;
  auto handlers = detail::SetUpOIDCClient(results, cfg, *state, *nonce);
  if (!handlers) return Errorf("failed to set up OIDC credential exchange handlers: %v", handlers.error());

  hs::ServeMux mux;
  (void)mux.Handle("/login", handlers->login);  // a fixed, first pattern: cannot be refused
  auto sub_path = detail::ParseSubPath(cfg.KubectlRedirectURI);
  if (!sub_path) return Errorf("unable to parse subpath from redirect URL : %v", sub_path.error());
  if (auto r = mux.Handle(*sub_path, handlers->callback); !r) {
    return Errorf("unable to serve the redirect URL's path: %v", r.error());
  }
  auto port = detail::ParsePort(cfg.KubectlRedirectURI);
  if (!port) return Errorf("unable to parse port from redirect URL: %v", port.error());

  // ParsePort succeeded, so the URI parses.
  const std::string host = platform::url::Parse(cfg.KubectlRedirectURI)->Hostname();
  hs::Server server(std::move(mux));
  if (auto r = server.Listen(hs::ListenAddressesFor(host), *port); !r) {
    return Errorf("error in server setup with listen: %v", r.error());
  }
  // A server that stops accepting can deliver no callback, so its error ends the wait.
  std::thread serving([&server, &results] {
    if (auto r = server.Serve(); !r) {
      platform::log::Printf("error during OIDC server serve() : %v", r.error());
      results.TryPut(Errorf("error during OIDC server serve() : %w", r.error()));
    }
  });
  struct Stopper {
    hs::Server& server;
    std::thread& serving;
    ~Stopper() {
      server.Shutdown();
      serving.join();
    }
  } stop{server, serving};

  platform::log::Printf("Started webserver on localhost:%s.", *port);
  const std::string loginURL = platform::Sprintf("http://127.0.0.1:%s/login", *port);
  platform::log::Printf("Attempting to open %s in default browser.", loginURL);
  // Without a browser the person opens the URL logged above by hand.
  (void)platform::browser::OpenURL(loginURL);

  std::optional<platform::Error> outcome = results.Take();
  if (outcome) return *outcome;
  return {};
}

}  // namespace login
