/*
 * Implements the hidden token command, which kubectl runs to obtain a credential. TokenMain sets
 * the request time limit, reads the type flag and kubectl's exec information, has
 * GenerateExecCredentialStatus obtain the credential, and writes it to the output as one encoded
 * document. The credential comes from AWS, from OIDC tokens given as flags, or from a cached login
 * session, which may sign the person in again through login::LoginMain. The output receives
 * nothing until all of these steps have succeeded.
 */
#include <chrono>
#include <cstdlib>
#include <string>

#include "cli/subcommands.h"
#include "login/dispatch.h"
#include "platform/base/environment.h"
#include "platform/base/format.h"
#include "platform/base/stdio.h"
#include "platform/net/http.h"
#include "token/aws_token.h"
#include "token/cached_token.h"
#include "token/exec_credential.h"
#include "token/oidc_token.h"

namespace cli {

using platform::Errorf;
using platform::Result;
using token::ExecCredentialStatus;

namespace {

// Holds from the start of TokenMain until a renewed sign-in replaces it with the longer login
// limit below.
constexpr std::chrono::seconds kTokenRequestTimeout{10};
// What a login allows each request (the login command's own default).
constexpr std::chrono::seconds kLoginRequestTimeout{30};

// The cluster flag is declared here but also read for a cached OIDC session. Both flag sets go on
// the same command, so AddOIDCFlags must not declare it a second time.
void AddAWSFlags(Command& cmd) {
  cmd.StringFlag("cluster", "", "Name of the cluster for which token is created.")
      .StringFlag("aws-sts-region", "", "Region for AWS STS endpoint.");
}

// The flags that carry the tokens and the provider settings.
void AddOIDCFlags(Command& cmd) {
  cmd.StringFlag("id-token", "", "ID Token received from identity provider after authorization flow.")
      .StringFlag("access-token", "", "Access Token received from identity provider after authorization flow.")
      .Int64Flag("access-token-expiry", 0, "Access Token received from identity provider after authorization flow.")
      .StringFlag("refresh-token", "", "Refresh Token received from identity provider after authorization flow.")
      .StringFlag("client-id", "", "ClientID is an ID for OIDC client application.")
      .StringFlag("client-secret", "",
                  "Client Secret is the shared secret between OIDC client application and OIDC provider.")
      .StringFlag("idp-issuer-url", "",
                  "URI for the OIDC provider. This URI should point to the level below "
                  ".well-known/openid-configuration.")
      .StringFlag("idp-certificate-authority-data", "",
                  "PEM-encoded certificate authority certificate for OIDC provider.")
      .StringFlag("kubeconfig-path", "",
                  "Path to the kubeconfig path that would be updated with ID and access token on expiry.")
      .StringFlag("user", "", "User used in kubeconfig")
      .StringFlag("token-cache", "",
                  "Name of the cached login session that holds the tokens (entries that login --token-cache "
                  "writes); the token flags are then not used.");
}

// A missing flag and one given as an empty string look the same here, and both are refused.
// Whether the type is a known one is decided later, in GenerateExecCredentialStatus.
Result<std::string> ParseTokenFlags(const Command& cmd) {
  const std::string& type = cmd.GetString("type");
  if (type.empty()) return Errorf("%q flag not specified", "type");
  return type;
}

// Both values are required, and the cluster is checked first, so with neither given the error
// names only that flag.
Result<token::TokenAWSConfig> ParseAWSTokenFlags(const Command& cmd) {
  token::TokenAWSConfig cfg{cmd.GetString("cluster"), cmd.GetString("aws-sts-region")};
  if (cfg.clusterName.empty()) return Errorf("%q flag not specified", "cluster");
  if (cfg.region.empty()) return Errorf("%q flag not specified", "aws-sts-region");
  return cfg;
}

Result<token::TokenOIDCConfig> ParseOIDCTokenFlags(const Command& cmd) {
  // The parser has already rejected a value that is not a 64-bit integer.
  token::TokenOIDCConfig cfg;
  const std::int64_t expiry = cmd.GetInt64("access-token-expiry");
  // Zero is the flag's default and means that no expiry is known, so it maps to the zero time and
  // not to the start of 1970. Any other value counts Unix seconds: 1700000000 is 2023-11-14
  // 22:13:20 UTC.
  cfg.accessTokenExpiryTime = expiry == 0 ? platform::kZeroTime : token::FromUnixSeconds(expiry);
  cfg.idToken = cmd.GetString("id-token");
  cfg.accessToken = cmd.GetString("access-token");
  cfg.refreshToken = cmd.GetString("refresh-token");
  cfg.clientID = cmd.GetString("client-id");
  cfg.clientSecret = cmd.GetString("client-secret");
  cfg.issuerURI = cmd.GetString("idp-issuer-url");
  cfg.idpCertificate = cmd.GetString("idp-certificate-authority-data");
  cfg.kubeConfigPath = cmd.GetString("kubeconfig-path");
  cfg.user = cmd.GetString("user");

  // Each flag name is paired with a pointer into cfg, so the table must be used before cfg is
  // returned. The access token, its expiry, the provider certificate and the kubeconfig path are
  // absent from it and may be left out.
  const std::pair<const char*, const std::string*> required[] = {
      {"id-token", &cfg.idToken},           {"refresh-token", &cfg.refreshToken}, {"client-id", &cfg.clientID},
      {"client-secret", &cfg.clientSecret}, {"idp-issuer-url", &cfg.issuerURI},   {"user", &cfg.user},
  };
  for (const auto& [name, value] : required) {
    // Stops at the first empty value, so one error names one flag, in the order of the table.
    if (value->empty()) return Errorf("required %q flag not specified", name);
  }
  return cfg;
}

// The login of a cached session run again from here: what `login --cluster NAME
// --token-cache` ran, talking to the person on standard error.
token::SignIn SignInFor(const token::ExecInfo& info, const std::string& key) {
  // kubectl says whether a person is there; run by hand, the terminal does.
  const bool present = info.Interactive.value_or(platform::StdinIsTerminal());
  // Only prepares the sign-in; nothing runs until the cached-token code calls Run. The closure
  // copies the key because it may be called after the caller's string is gone.
  return token::SignIn{
      .PersonPresent = present,
      .Run = [key](const tokencache::LoginSource& source) -> Result<> {
        login::LoginOptions opts;
        opts.Cluster = source.Cluster;
        opts.User = source.User;
        opts.LoginConfig = source.LoginConfig;
        opts.LoginConfigCert = source.LoginConfigCert;
        opts.PreferredAuth = source.PreferredAuth;
        opts.GrantType = source.GrantType;
        // The renewed login has to write to the token cache again, limited to the session being
        // asked for; otherwise the waiting token command would not find its tokens there.
        opts.TokenCache = true;
        opts.OnlySession = key;
        // A sign-in may wait on the person for minutes; each request still has its limit.
        platform::http::SetDefaultTimeout(kLoginRequestTimeout);
        // Messages go to standard error because standard output is reserved for the credential
        // document that kubectl parses. No server-side logins are supplied on this path.
        return login::LoginMain(platform::Stderr(), opts, login::ServerSideLogins{});
      },
  };
}

// Chooses the source of the credential by type. Parse errors get a prefix naming the branch, while
// errors from the token functions are returned as they are and get their prefix in TokenMain.
Result<ExecCredentialStatus> GenerateExecCredentialStatus(const std::string& type, const Command& cmd,
                                                          const token::ExecInfo& info) {
  if (type == "aws") {
    auto cfg = ParseAWSTokenFlags(cmd);
    if (!cfg) return Errorf("unable to parse token flags %v", cfg.error());
    return token::AWSExecCredentialStatus(cfg->clusterName, cfg->region);
  }
  // Must be tested before the plain oidc case, which has the same type but insists on token flags
  // such as id-token that a cached session does not carry.
  if (type == "oidc" && !cmd.GetString("token-cache").empty()) {
    return token::GenerateCachedOIDCExecCredentialStatus(
        {.key = cmd.GetString("token-cache"), .user = cmd.GetString("user"), .cluster = cmd.GetString("cluster")},
        SignInFor(info, cmd.GetString("token-cache")));
  }
  if (type == "oidc") {
    auto cfg = ParseOIDCTokenFlags(cmd);
    if (!cfg) return Errorf("unable to parse token flags for OIDC %v", cfg.error());
    return token::GenerateOIDCExecCredentialStatus(*cfg);
  }
  // Types are compared exactly, so "OIDC" in capitals ends here as well.
  return Errorf("invalid token type specified in %q flag", "type");
}

}  // namespace

Result<> TokenMain(std::ostream& out, Command& cmd, const std::vector<std::string>&) {
  // kubectl waits on this command for every request of the person's: each request to
  // a provider gets a third of the 30 s the whole run may take.
  platform::http::SetDefaultTimeout(kTokenRequestTimeout);
  auto type = ParseTokenFlags(cmd);
  if (!type) return Errorf("unable to parse token command flags: %v", type.error());
  // Read before anything is done: an answer kubectl would refuse is not worth a refresh.
  const std::optional<std::string> exec_info = platform::environment::Get("KUBERNETES_EXEC_INFO");
  // An unset variable is passed as a null pointer and one set to nothing as an empty string, so
  // the parser can tell the two apart.
  auto info = token::ParseExecInfo(exec_info ? exec_info->c_str() : nullptr);
  if (!info) return info.error();
  auto status = GenerateExecCredentialStatus(*type, cmd, *info);
  if (!status) return Errorf("unable to generate token %v", status.error());
  // The document is encoded for the API version that kubectl named in its exec information, which
  // is why that was parsed first.
  auto text = token::EncodeExecCredential(*status, info->APIVersion);
  if (!text) return Errorf("unable to convert ExecCredential object to JSON: %v", text.error());
  // Writes exactly the encoded bytes, with no line break added.
  out.write(text->data(), static_cast<std::streamsize>(text->size()));
  if (!out) {
    // Resets the stream's error state once the failure has been noticed, so later writes to the
    // same stream are not dropped because of it. The failure itself is still reported through the
    // returned error.
    out.clear();
    return Errorf("unable to write token to output: %v", platform::Error("short write"));
  }
  return {};
}

std::shared_ptr<Command> NewCmdToken(std::ostream& out) {
  auto cmd = std::make_shared<Command>(
      "token",
      "Creates a token of the specified type for the specified cluster. This is only expected to be "
      "invoked by kubectl for authenticating user into the cluster.");
  // Keeps the command out of the listings meant for people and out of the topics of help; it can
  // still be run by name.
  cmd->HideCommand();
  cmd->StringFlag("type", "", "Type of token to be created.");
  AddAWSFlags(*cmd);
  AddOIDCFlags(*cmd);
  cmd->SetRun([&out](Command& c, const std::vector<std::string>& args) { return TokenMain(out, c, args); });
  return cmd;
}

}  // namespace cli
