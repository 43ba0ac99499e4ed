/*
 * Writes the AWS kubeconfig entry through out::ModifyAWSKubeConfig, logging success only once that
 * has worked; a failure returns with its cause in the message.
 */
#include "oidc_plugin/auth/aws_login.h"

#include "platform/format.h"
#include "platform/log.h"

namespace oidc_plugin::auth {

platform::Result<> MainAWS(const out::AWSConfig& cfg) {
  if (platform::Result<> written = out::ModifyAWSKubeConfig(cfg); !written) {
    return platform::Errorf("failed to generate AWS kubeconfig file: %w", written.error());
  }
  platform::log::Printf("Successfully generated kubeconfig for AWS");
  return {};
}

}  // namespace oidc_plugin::auth
