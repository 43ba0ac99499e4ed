/*
 * Builds the login command: its flags, their shell completion and the action that runs it. Parsing
 * leaves the values in the Command. When the command runs, the action copies them by name into a
 * login::LoginOptions and hands that to login::LoginMain, together with two gatehouse functions
 * for the logins a server takes part in. No flag is checked or combined with another here, so
 * whatever LoginMain returns becomes the result of the command.
 */
#include "cli/complete_words.h"
#include "cli/subcommands.h"
#include "gatehouse/server_login.h"
#include "login/dispatch.h"

namespace cli {

std::shared_ptr<Command> NewCmdLogin(std::ostream& out) {
  auto cmd = std::make_shared<Command>(
      "login",
      "Perform the login flows to generate authenticated kubeconfig files for the kubectl client. "
      "Will allow kubectl to authenticate calls to the Kubernetes API server");
  // Modifiers such as Hidden, CompleteFiles and CompleteValues name no flag: they act on the one
  // declared just before them in the chain. A new flag must therefore go after the modifiers of
  // its predecessor, or it takes them over.
  cmd->StringFlag("cluster", "",
                  "(Optional) Specifies the cluster to authenticate to. If not specified, user will be "
                  "prompted to choose a cluster from the available options")
      .CompleteValues(CompleteClusters)
      .StringFlag("user", "",
                  "(Optional) If configuring multiple user accounts in the same kubectl config file, you "
                  "can specify a username to differentiate between them")
      .StringFlag("login-config", "",
                  "(Optional) Specifies the configuration yaml file for login. Can be a file path or a URL")
      .CompleteFiles()
      .StringFlag("login-config-cert", "",
                  "(Optional) Specifies the CA certificate file to be added to trusted pool for making "
                  "HTTPS connections to a login-config URL ")
      .CompleteFiles()
      .StringFlag("kubeconfig", "",
                  "(Optional) Specifies the output location for the kubeconfig file where credentials "
                  "are stored")
      .CompleteFiles()
      .StringFlag("server", "", "(Optional) URL of the API server")
      .BoolFlag("dry-run", "(Optional) Prints out the generated kubectl commands and does not execute them")
      .BoolFlag("validate", "")
      .Hidden()
      .BoolFlag("insecure-skip-tls-verify", "")
      .Hidden()
      .StringFlag("ldap-username", "", "(Optional) base64 encoded username for LDAP credentials")
      .Hidden()
      .StringFlag("ldap-password", "", "(Optional) base-64 encoded password for LDAP credentials")
      .Hidden()
      .StringFlag("preferred-auth", "", "(Optional) preferred authentication method to use")
      .Hidden()
      .CompleteValues(CompleteAuthMethods)
      .BoolFlag("token-cache",
                "(Optional) Keeps the tokens of an OIDC or Azure AD login in a cache under ~/.kube/cache/kestrel, "
                "out of the kubeconfig")
      .StringFlag("grant-type", "auto",
                  "(Optional) How an OIDC or Azure AD login signs in: authcode (a browser on this machine), "
                  "device-code (a code entered on any device), authcode-keyboard (paste the address a browser "
                  "elsewhere ends on), or auto (the browser where one can be opened, else one of the others)")
      .CompleteValues([](const TypedFlags&, std::string_view) {
        // These words are only suggestions for the shell; nothing in this function refuses another
        // value. They repeat the ones in the flag's help text above, so a new grant type has to be
        // added in both places.
        return Completion{{{"auto", "the browser where one can be opened"},
                           {"authcode", "a browser on this machine"},
                           {"device-code", "a code entered on any device"},
                           {"authcode-keyboard", "paste the address a browser elsewhere ends on"}}};
      })
      .BoolFlag("remote-login", "(Optional) Starts remote-browser login")
      .StringFlag("remote-bootstrap", "",
                  "(Optional) Continue a previously initiated login using the remote bootstrap URL "
                  "printed out in the original device");
  // The action keeps a reference to the output stream, which therefore has to outlive the returned
  // command. Positional words are ignored.
  cmd->SetRun([&out](Command& c, const std::vector<std::string>&) {
    login::LoginOptions opts;
    // Each lookup goes by the flag's text name, so a renamed flag must be changed here as well;
    // the compiler cannot notice a mismatch.
    opts.Cluster = c.GetString("cluster");
    opts.User = c.GetString("user");
    opts.LoginConfig = c.GetString("login-config");
    opts.LoginConfigCert = c.GetString("login-config-cert");
    opts.KubeConfig = c.GetString("kubeconfig");
    opts.Server = c.GetString("server");
    opts.DryRun = c.GetBool("dry-run");
    opts.Validate = c.GetBool("validate");
    opts.LDAPUserName = c.GetString("ldap-username");
    opts.LDAPPassword = c.GetString("ldap-password");
    opts.PreferredAuth = c.GetString("preferred-auth");
    opts.TokenCache = c.GetBool("token-cache");
    // This flag defaults to "auto", so leaving it out yields that word, where the other text flags
    // yield an empty string.
    opts.GrantType = c.GetString("grant-type");
    opts.InsecureSkipTLSVerify = c.GetBool("insecure-skip-tls-verify");
    opts.RemoteLogin = c.GetBool("remote-login");
    opts.RemoteBootstrap = c.GetString("remote-bootstrap");
    // The server-side logins are passed in as functions, so this is where the command line ties
    // login to gatehouse. The token command calls the same LoginMain with an empty
    // ServerSideLogins.
    return login::LoginMain(out, opts,
                            login::ServerSideLogins{
                                .WithServer = gatehouse::LoginWithServer,
                                .WithCentralizedConfig = gatehouse::LoginIfCentralizedConfig,
                            });
  });
  return cmd;
}

}  // namespace cli
