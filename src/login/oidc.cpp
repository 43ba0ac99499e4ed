#include "login/oidc.h"

#include <atomic>
#include <chrono>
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
#include "platform/base/stdio.h"
#include "platform/base/strings.h"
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
  // Set by the first callback that carries this login's state: it alone goes on to the
  // provider, and every later one (a reload, a replayed address) changes nothing.
  std::atomic<bool> answered{false};
};

std::string ScopeText(const Session& s) {
  std::string scope;
  for (std::size_t i = 0; i < s.scopes.size(); ++i) scope += (i ? " " : "") + s.scopes[i];
  return scope;
}

hs::Response Fail(Session& s, int status, platform::Error err, const char* page = kFailurePage) {
  s.results->TryPut(std::move(err));
  return hs::Text(status, page);
}

// The provider's authorization URL for this login: state, nonce, the PKCE challenge
// and the configured extra parameters.
Result<std::string> AuthorizationURL(const Session& s) {
  platform::url::Values q;
  q.Set("response_type", "code");
  q.Set("client_id", s.cfg.ClientID);
  q.Set("redirect_uri", s.cfg.KubectlRedirectURI);
  q.Set("scope", ScopeText(s));
  q.Set("state", s.state);
  q.Set("nonce", s.nonce);
  if (s.pkce) {
    q.Set("code_challenge", s.pkce->challenge);
    q.Set("code_challenge_method", platform::pkce::kMethodS256);
  }
  const std::string authURL =
      s.provider.AuthURL + (s.provider.AuthURL.find('?') != std::string::npos ? "&" : "?") + q.Encode();
  auto u = platform::url::Parse(authURL);
  if (!u) return Errorf("failed to parse OAuth2 Authorization URL: %v", u.error());
  platform::url::Values query = u->Query();
  detail::AddParamsToQuery(query, s.cfg.ExtraParams);
  u->raw_query = query.Encode();
  return u->String();
}

hs::Response HandleLogin(Session& s) {
  auto url = AuthorizationURL(s);
  if (!url) return Fail(s, 500, url.error());
  return hs::Redirect(*url);
}

// Whether a callback's query is this login's: it carries the login's state. Anything else
// (a stale tab, a stray request, a page that did not start this login) must not end it.
Result<> IsThisLogins(const Session& s, const platform::url::Values& query) {
  if (!query.Has("state")) return platform::Error("response parameter 'state' is missing");
  if (query.Get("state") != s.state)
    return platform::Error("response parameter 'state' did not match the expected value");
  return {};
}

// The answer the provider sent the browser back with, checked against this login: the
// code it carries.
Result<std::string> CodeOf(const Session& s, const platform::url::Values& query) {
  if (auto ours = IsThisLogins(s, query); !ours) return ours.error();
  if (!query.Has("code")) return platform::Error("response parameter 'code' is missing");
  return query.Get("code");
}

// The tokens of a finished sign-in, checked and written: the ID token verified (its
// nonce too, where the provider had to put it there), then the kubeconfig (or only the
// check, for a dry run). A failure to write is marked kNotWritten.
const platform::Error kNotWritten("the login's kubeconfig entries were not written");

Result<> CompleteLogin(const Session& s, const oidc::Token& token, bool nonce_required) {
  const nlohmann::json& idField = token.Extra("id_token");
  if (!idField.is_string() || idField.get<std::string>().empty()) {
    return platform::Error("no id_token field in oauth2 token");
  }
  const std::string rawIDToken = idField.get<std::string>();
  auto claims = IDTokenVerifier(s.provider, s.cfg.ClientID).Verify(rawIDToken);
  if (!claims) return Errorf("failed to verify ID token: %v", claims.error());
  std::string gotNonce;
  bool hasNonce = false;
  if (auto it = claims->find("nonce"); it != claims->end() && it->is_string()) {
    gotNonce = it->get<std::string>();
    hasNonce = true;
  }
  if ((nonce_required || hasNonce) && gotNonce != s.nonce) {
    return Errorf("invalid ID token nonce: got %q, want %q", gotNonce, s.nonce);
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
  oc.OAuth2Token = token;
  oc.IDPCACert = s.cfg.IDPCACert;
  oc.EnableAccessToken = s.cfg.EnableAccessToken;
  if (s.cfg.TokenCache && !s.cfg.DryRun) {
    // The record first: an entry never names a session that is not there.
    auto key = detail::CacheSession(oc, s.cfg.Scopes, s.cfg.Source, s.cfg.OnlySession);
    if (!key) return Errorf("failed to cache the login session: %v", key.error());
    oc.TokenCacheKey = std::move(*key);
  }
  if (s.cfg.DryRun) {
    if (auto r = entries::ValidateOutConfig(oc); !r) return Errorf("Invalid OIDC config: %v", r.error());
  } else if (!s.cfg.OnlySession.empty()) {
    // The entry that names the session is there already: kubectl is running it.
  } else if (auto r = entries::ModifyOIDCKubeConfig(oc); !r) {
    return platform::Error::WithCondition(platform::Sprintf("failed to generate kubeconfig file: %v", r.error()),
                                          kNotWritten);
  }
  platform::log::Print("OIDC Authentication successful.");
  return {};
}

hs::Response HandleCallback(Session& s, const hs::Request& req) {
  auto query = platform::url::ParseQuery(req.url.raw_query);
  if (!query) return hs::IgnoredCallback(Errorf("unable to parse query parameters: %v", query.error()).Message());
  if (auto ours = IsThisLogins(s, *query); !ours) return hs::IgnoredCallback(ours.error().Message());
  if (s.answered.exchange(true)) return hs::Text(409, std::string(hs::kAlreadyFinishedText));
  auto code = CodeOf(s, *query);
  if (!code) return Fail(s, 400, code.error());
  auto token = ExchangeCode(s.provider, s.cfg.ClientID, s.cfg.ClientSecret, *code, s.cfg.KubectlRedirectURI,
                            s.pkce ? s.pkce->verifier : "");
  if (!token) return Fail(s, 500, Errorf("failed to exchange code for token: %v", token.error()));
  if (auto done = CompleteLogin(s, *token, /*nonce_required=*/true); !done) {
    if (platform::Is(done.error(), kNotWritten)) {
      return Fail(s, 500, done.error(),
                  "Successful authentication followed by some error. Please see terminal output or contact your "
                  "cluster administrator.\n");
    }
    return Fail(s, 500, done.error());
  }
  s.results->TryPut(std::nullopt);
  return hs::Text(200, "Authentication successful. Please close this window.");
}

}  // namespace

Result<std::string> detail::CacheSession(const OIDCOutConfig& oc, const std::string& scopes,
                                         const tokencache::LoginSource& source, const std::string& only) {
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
  if (!only.empty() && *key != only) {
    return platform::Error(
        "the cluster's login configuration now signs in to another provider, client or scopes than the kubeconfig "
        "entry names");
  }
  auto store = tokencache::DefaultStore();
  if (!store) return store.error();
  if (auto written = (*store)->Write(*key, session); !written) return written.error();
  // Without its source the session still serves `token`; only signing in again there
  // is lost, and `token` then names the login command instead.
  if (auto kept = (*store)->WriteLoginSource(*key, source); !kept) {
    platform::log::Printf("The login could not be recorded for signing in again from kubectl: %v", kept.error());
  }
  // A sign-in that went wrong before no longer holds kubectl's sign-ins back.
  (void)(*store)->ClearSignInStarted(*key);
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

namespace {

// Discovers the provider and makes what every way of signing in shares.
Result<std::shared_ptr<Session>> NewSession(ResultSlot& results, const OIDCConfig& cfg, const std::string& state,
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
  // Every way of signing in ends at these two: a login they would refuse fails here,
  // before the person is sent to a browser or given a code.
  for (const auto& [name, url] :
       {std::pair{"token_endpoint", &s->provider.TokenURL}, std::pair{"jwks_uri", &s->provider.JWKSURL}}) {
    if (auto checked = oidc::CheckEndpoint(name, *url); !checked) return checked.error();
  }
  if (s->provider.SupportsS256()) {
    auto pkce = platform::pkce::New();
    if (!pkce) return pkce.error();
    s->pkce = std::move(*pkce);
  }
  return s;
}

OIDCHandlers HandlersOf(const std::shared_ptr<Session>& s) {
  return OIDCHandlers{
      [s](const hs::Request&) { return HandleLogin(*s); },
      [s](const hs::Request& req) { return HandleCallback(*s, req); },
  };
}

// The browser on this machine, sent to the loopback server's /login and coming back to
// the redirect URI's path.
Result<> BrowserLogin(const std::shared_ptr<Session>& session) {
  const OIDCConfig& cfg = session->cfg;
  ResultSlot& results = *session->results;
  const OIDCHandlers handlers = HandlersOf(session);
  hs::ServeMux mux;
  (void)mux.Handle("/login", handlers.login);  // a fixed, first pattern: cannot be refused
  auto sub_path = detail::ParseSubPath(cfg.KubectlRedirectURI);
  if (!sub_path) return Errorf("unable to parse subpath from redirect URL : %v", sub_path.error());
  if (auto r = mux.Handle(*sub_path, handlers.callback); !r) {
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
  if (auto opened = platform::browser::OpenURL(loginURL); !opened) {
    // The login goes on: the person may still open the URL by hand.
    platform::log::Printf(
        "Could not open a browser (%v). Open %s in a browser on this machine, or stop here (Ctrl-C) and log in "
        "with --grant-type=device-code or --grant-type=authcode-keyboard.",
        opened.error(), loginURL);
  }

  std::optional<platform::Error> outcome = results.Take();
  if (outcome) return *outcome;
  return {};
}

// RFC 8628: the person enters a code at the provider on any device while this process
// polls the token endpoint.
Result<> DeviceLogin(const Session& s, std::ostream& out) {
  if (s.provider.DeviceAuthURL.empty()) {
    return Errorf("the provider %s offers no device authorization: log in with --grant-type=authcode-keyboard",
                  s.cfg.IssuerURL);
  }
  auto device = oidc::StartDeviceAuthorization(s.provider, s.cfg.ClientID, s.cfg.ClientSecret, ScopeText(s), s.nonce);
  if (!device) return Errorf("unable to start the device authorization: %v", device.error());
  out << platform::Sprintf("To sign in, open %s in a browser on any device and enter the code %s\n",
                           platform::Printable(device->VerificationURI), platform::Printable(device->UserCode));
  if (!device->VerificationURIComplete.empty()) {
    out << platform::Sprintf("(or open %s, which holds the code)\n",
                             platform::Printable(device->VerificationURIComplete));
  }
  out << "Waiting for the sign-in to complete...\n";

  const auto deadline = std::chrono::steady_clock::now() + device->ExpiresIn;
  std::chrono::seconds interval = device->Interval;
  for (;;) {
    if (std::chrono::steady_clock::now() + interval >= deadline) {
      return Errorf(
          "the code %s expired after %d seconds before the sign-in was completed; run login again for a "
          "new code",
          platform::Printable(device->UserCode), device->ExpiresIn.count());
    }
    std::this_thread::sleep_for(interval);
    auto token = oidc::PollDeviceToken(s.provider, s.cfg.ClientID, s.cfg.ClientSecret, *device);
    if (token) return CompleteLogin(s, *token, /*nonce_required=*/false);
    const platform::Error& err = token.error();
    if (platform::Is(err, oidc::ErrAuthorizationPending)) continue;
    if (platform::Is(err, oidc::ErrSlowDown)) {
      interval += std::chrono::seconds(5);  // as RFC 8628 asks, for this and every later poll
      continue;
    }
    if (platform::Is(err, oidc::ErrAccessDenied)) {
      return Errorf("the sign-in was denied at the provider (%v)", platform::Printable(err.Message()));
    }
    if (platform::Is(err, oidc::ErrExpiredToken)) {
      return Errorf("the code expired before the sign-in was completed (%v); run login again for a new code",
                    platform::Printable(err.Message()));
    }
    return Errorf("failed to exchange the device code for token: %v", err);
  }
}

// The browser elsewhere: the person opens the authorization URL on any machine and
// pastes the address that browser ended on (the redirect URI, whether or not it loaded).
Result<> KeyboardLogin(const Session& s, std::ostream& out, std::istream& in) {
  auto url = AuthorizationURL(s);
  if (!url) return url.error();
  out << "Open this address in a browser on any machine and sign in:\n\n    " << *url << "\n\n";
  out << platform::Sprintf(
      "The browser then goes to %s, which may fail to load. Copy the whole address from its address bar and paste "
      "it here.\nAddress: ",
      s.cfg.KubectlRedirectURI);
  std::optional<std::string> line = platform::ReadLine(in);
  if (!line) {
    out << "\n";  // the end of input left the prompt's line open
    return platform::Error("no address was pasted: the input ended");
  }
  const std::string pasted(platform::TrimSpace(*line));
  // The query of the pasted address, or the text itself when it is only a query.
  std::string raw_query = pasted;
  if (auto u = platform::url::Parse(pasted); u && (!u->raw_query.empty() || u->IsAbs())) raw_query = u->raw_query;
  auto query = platform::url::ParseQuery(raw_query);
  if (!query || (!query->Has("state") && !query->Has("code") && !query->Has("error"))) {
    return platform::Error(
        "the pasted text is not the address the browser ended on: it holds no state and no code; run login "
        "again and paste the whole address");
  }
  if (query->Has("error") && query->Get("state") == s.state) {
    std::string why = query->Get("error");
    if (query->Has("error_description")) why += ": " + query->Get("error_description");
    return Errorf("the provider did not sign you in: %s", platform::Printable(platform::Excerpt(why, 300)));
  }
  auto code = CodeOf(s, *query);
  if (!code) return code.error();
  auto token = ExchangeCode(s.provider, s.cfg.ClientID, s.cfg.ClientSecret, *code, s.cfg.KubectlRedirectURI,
                            s.pkce ? s.pkce->verifier : "");
  if (!token) return Errorf("failed to exchange code for token: %v", token.error());
  return CompleteLogin(s, *token, /*nonce_required=*/true);
}

}  // namespace

Result<OIDCHandlers> detail::SetUpOIDCClient(ResultSlot& results, const OIDCConfig& cfg, const std::string& state,
                                             const std::string& nonce) {
  auto session = NewSession(results, cfg, state, nonce);
  if (!session) return session.error();
  return HandlersOf(*session);
}

Result<> MainOIDC(const OIDCConfig& cfg, const Terminal& terminal) {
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
  auto session = NewSession(results, cfg, *state, *nonce);
  if (!session) return Errorf("failed to set up OIDC credential exchange handlers: %v", session.error());

  GrantType way = cfg.Grant;
  if (way == GrantType::kAuto) {
    const BrowserReach reach = BrowserReachHere();
    way = ChooseGrantType(way, reach, !(*session)->provider.DeviceAuthURL.empty());
    // The pasted address is taken only where the provider offers no device grant: the
    // one other way to name then is the browser here.
    if (way == GrantType::kDeviceCode) {
      platform::log::Printf(
          "No browser can be opened here (%s): signing in with a code entered on another device "
          "(--grant-type=device-code). Pass --grant-type=authcode to use a browser here anyway, or "
          "--grant-type=authcode-keyboard.",
          *NoBrowserReason(reach));
    } else if (way == GrantType::kAuthCodeKeyboard) {
      platform::log::Printf(
          "No browser can be opened here (%s): signing in through a browser elsewhere, pasting the address it ends "
          "on (--grant-type=authcode-keyboard). Pass --grant-type=authcode to use a browser here anyway.",
          *NoBrowserReason(reach));
    }
  }
  std::ostream& out = terminal.Out != nullptr ? *terminal.Out : platform::Stdout();
  std::istream& in = terminal.In != nullptr ? *terminal.In : platform::Stdin();
  switch (way) {
    case GrantType::kDeviceCode:
      return DeviceLogin(**session, out);
    case GrantType::kAuthCodeKeyboard:
      return KeyboardLogin(**session, out, in);
    case GrantType::kAuto:
    case GrantType::kAuthCode:
      break;
  }
  return BrowserLogin(*session);
}

}  // namespace login
