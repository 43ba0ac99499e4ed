// The AWS login: nothing is signed or sent at login time. The kubeconfig gets an exec
// entry that makes kubectl run `token --type=aws` whenever it needs a credential, so
// every request carries a token made from the credentials of that moment.
#pragma once

#include "entries/kubeconfig_entries.h"
#include "platform/base/error.h"

namespace login {

platform::Result<> MainAWS(const entries::AWSConfig& cfg);

}  // namespace login
