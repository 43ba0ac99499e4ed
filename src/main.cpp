// kubectl-kestrel: logs people in to Kubernetes clusters and hands kubectl their
// credentials.
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/root.h"
#include "platform/base/environment.h"
#include "platform/base/executable.h"
#include "platform/base/stdio.h"
#include "release/embedfs.h"

int main(int argc, char** argv) {
  std::vector<std::string> args = platform::executable::Arguments(argc, argv);
  const std::string argv0 = args.empty() ? "" : args.front();
  // The program's own name leaves the list here, so cli::Execute sees only what follows it; an
  // empty list has no element to erase.
  if (!args.empty()) {
    platform::executable::RecordArgv0(argv0);
    args.erase(args.begin());
  }
  const release::EmbeddedFS& fs = release::ReleaseFS();
  std::ostream& out = platform::Stdout();
  auto root = cli::NewRoot(out, fs, &platform::Stderr());
  // Many shells put the started command's path in "_". Unset is passed on as a null pointer, which
  // stays distinct from an empty value.
  const std::optional<std::string> started_by = platform::environment::Get("_");
  if (argc > 0 && cli::StartedByKubectl(argv0, started_by ? started_by->c_str() : nullptr)) {
    root->SetDisplayName("kubectl kestrel");
  }
  return cli::Execute(*root, args, out);
}
