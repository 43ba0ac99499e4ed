// The AWS login: nothing is signed or sent at login time. The kubeconfig gets an exec
// entry that makes kubectl run `token --type=aws` whenever it needs a credential, so
// every request carries a token made from the credentials of that moment.
#pragma once

#include "oidc_plugin/out/out.h"
#include "platform/error.h"

namespace oidc_plugin::auth {

platform::Result<> MainAWS(const out::AWSConfig& cfg);

}  // namespace oidc_plugin::auth
