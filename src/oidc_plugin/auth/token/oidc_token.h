// The OIDC credential of `token --type=oidc`: its flags.
#pragma once

#include "oidc_plugin/cmd/command.h"

namespace oidc_plugin::auth::token {

// Adds the flags that carry the tokens and the provider settings to the token command.
void AddOIDCFlags(oidc_plugin::cmd::Command& cmd);

}  // namespace oidc_plugin::auth::token
