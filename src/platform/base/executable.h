// The running program's own path, as commands that run it later should name it.
//
// Installers put a stable name on PATH that links to a versioned file (krew's
// ~/.krew/bin/NAME -> ~/.krew/store/NAME/v1.2.3/NAME, Homebrew's bin -> Cellar, a
// /opt/NAME/VERSION tree) and move the link on upgrade, deleting the old version. A
// kubeconfig exec entry that names the versioned file breaks with the upgrade; one that
// names the link keeps working.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace platform::executable {

// The program's arguments as main() got them, argv[0] first, in UTF-8. (Windows hands
// main() its arguments in the ANSI code page; there they are read again from the
// system's UTF-16 command line, split by the same rules.)
std::vector<std::string> Arguments(int argc, char** argv);

// Records argv[0] for SelfPath(); the process entry calls it first.
void RecordArgv0(std::string_view argv0);

// The path through which the program was started: argv[0] when it holds a path
// separator (kubectl starts plugins by the path it found on PATH), else its first
// executable match on PATH (a shell found it there), made absolute but with its final link kept, provided it
// leads to the running executable. Otherwise (nothing recorded, a name that leads
// elsewhere) the running executable's resolved path.
Result<std::string> SelfPath();
// The same rule for a given argv[0] and PATH value.
Result<std::string> SelfPathFor(std::string_view argv0, std::string_view path_env);

// Whether `command` names the running executable: an absolute path that leads to it, or
// a name without a path separator whose first match on PATH does. Anything else (a relative path,
// a missing file, another program) does not.
bool LeadsToSelf(std::string_view command);

// The first executable regular file named `name` in the directories of `path_env` (or
// of PATH), as execvp finds it; an empty element is the working directory. On Windows
// the list is split at ';', `name` without an extension is tried with those of programs
// (".com", ".exe"), and the working directory is never searched: a program planted
// there must not stand in for one on PATH.
std::optional<std::string> LookPath(std::string_view name, std::string_view path_env);
std::optional<std::string> LookPath(std::string_view name);

}  // namespace platform::executable
