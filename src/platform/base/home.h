// The person's home directory and the lists of paths in the environment (KUBECONFIG),
// found the way kubectl and the person's other tools find them on each system.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace platform::home {

// Reads one environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

// The home directory kubectl uses: $HOME, failing with "$HOME is not defined" when it is
// unset or empty. On Windows the first of HOME, HOMEDRIVE+HOMEPATH and USERPROFILE that
// holds .kube\config, else the first of HOME, USERPROFILE and HOMEDRIVE+HOMEPATH that is
// a writable directory, else the first of those that exists, else the first that is set.
Result<std::string> KubeHome();

// What the person's other command-line tools (the AWS CLI and SDKs) expand "~" to in
// the environment `env`: $HOME; on Windows %USERPROFILE%, else %HOMEDRIVE%%HOMEPATH%.
// Empty when none is set.
std::string UserHome(const EnvLookup& env);

// What separates the paths of a list such as KUBECONFIG: ':', and ';' on Windows.
char PathListSeparator();

}  // namespace platform::home
