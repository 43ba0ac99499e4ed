// Completion of command lines: what the hidden `__complete` command answers, to the
// scripts of `completion` and to kubectl, which hands it the words typed after
// "kubectl kestrel". Completion reads local files only and never reports an error:
// whatever cannot be read completes to nothing.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"

namespace cli {

// `words` are those after the program's name; the last is the one being completed (""
// when the cursor follows a space).
Completion Complete(const Command& root, const std::vector<std::string>& words);

// The protocol's text: one candidate a line ("value\tdescription" with descriptions),
// then ":" and the directive.
std::string FormatCompletion(const Completion& completion, bool descriptions);

// The cluster names of the login configuration the typed flags select: the
// --login-config file (a centralized one included), else the default path's file.
Completion CompleteClusters(const TypedFlags& typed, std::string_view to_complete);
// The clusters of the contexts of the kubeconfig the typed --kubeconfig names (else the
// standard search), each once, described by its server.
Completion CompleteContextClusters(const TypedFlags& typed, std::string_view to_complete);
// The authentication methods of the --cluster typed, in that configuration.
Completion CompleteAuthMethods(const TypedFlags& typed, std::string_view to_complete);

// `__complete` (with descriptions) and `__completeNoDesc`, hidden.
std::shared_ptr<Command> NewCmdComplete(std::ostream& out, const Command& root, const std::string& name,
                                        bool descriptions);

}  // namespace cli
