// create-login-config: its flags, turned into the options of clientconfig::CreateLoginConfig.
#pragma once

#include <ostream>
#include <vector>

#include "cli/command.h"
#include "clientconfig/create_login_config.h"
#include "platform/base/error.h"

namespace cli {

platform::Result<> CreateLoginConfigMain(std::ostream& out, Command& cmd, const std::vector<std::string>& args);
platform::Result<clientconfig::CreateLoginConfigOptions> ParseCreateLoginConfigFlags(std::ostream& out, Command& cmd);

}  // namespace cli
