/*
 * Builds the login command and returns it as a shared pointer, with its help text and flags
 * registered. Unlike a command on which HideCommand is called, this one stays visible, and only
 * some of its flags are hidden. No flag is marked required, so leaving one out is not an error at
 * this level.
 */
#include "oidc_plugin/cmd/commands.h"

namespace oidc_plugin::cmd {

std::shared_ptr<Command> newCmdLogin(std::ostream& out) {
  auto cmd = std::make_shared<Command>(
      "login",
      "Perform the login flows to generate authenticated kubeconfig files for the kubectl client. "
      "Will allow kubectl to authenticate calls to the Kubernetes API server");
  // Hidden() belongs to the flag added just before it, so a flag inserted between the two would be
  // hidden in its place. Text flags state a default, empty for each one here, while BoolFlag takes
  // none. The LDAP values are registered as plain text; the base64 their help mentions is not
  // decoded at this point.
  cmd->StringFlag("cluster", "",
                  "(Optional) Specifies the cluster to authenticate to. If not specified, user will be "
                  "prompted to choose a cluster from the available options")
      .StringFlag("user", "",
                  "(Optional) If configuring multiple user accounts in the same kubectl config file, you "
                  "can specify a username to differentiate between them")
      .StringFlag("login-config", "",
                  "(Optional) Specifies the configuration yaml file for login. Can be a file path or a URL")
      .StringFlag("login-config-cert", "",
                  "(Optional) Specifies the CA certificate file to be added to trusted pool for making "
                  "HTTPS connections to a login-config URL ")
      .StringFlag("kubeconfig", "",
                  "(Optional) Specifies the output location for the kubeconfig file where credentials "
                  "are stored")
      .StringFlag("server", "", "(Optional) URL of the API server")
      .BoolFlag("dry-run", "(Optional) Prints out the generated kubectl commands and does not execute them")
      .BoolFlag("validate", "").Hidden()
      .BoolFlag("insecure-skip-tls-verify", "").Hidden()
      .StringFlag("ldap-username", "", "(Optional) base64 encoded username for LDAP credentials").Hidden()
      .StringFlag("ldap-password", "", "(Optional) base-64 encoded password for LDAP credentials").Hidden()
      .StringFlag("preferred-auth", "", "(Optional) preferred authentication method to use").Hidden()
      .BoolFlag("remote-login", "(Optional) Starts remote-browser login")
      .StringFlag("remote-bootstrap", "",
                  "(Optional) Continue a previously initiated login using the remote bootstrap URL "
                  "printed out in the original device");
  (void)out;  // the login flows print here once they are built
  return cmd;
}

}  // namespace oidc_plugin::cmd
