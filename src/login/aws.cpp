/*
 * Writes the kubeconfig entries for an AWS login through entries::ModifyAWSKubeConfig and logs
 * success only once that call has returned without error.
 */
#include "login/aws.h"

#include "platform/base/format.h"
#include "platform/base/log.h"

namespace login {

platform::Result<> MainAWS(const entries::AWSConfig& cfg) {
  if (platform::Result<> written = entries::ModifyAWSKubeConfig(cfg); !written) {
    return platform::Errorf("failed to generate AWS kubeconfig file: %w", written.error());
  }
  platform::log::Printf("Successfully generated kubeconfig for AWS");
  return {};
}

}  // namespace login
