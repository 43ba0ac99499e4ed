// kubectl-kestrel: logs people in to Kubernetes clusters and hands kubectl their
// credentials.
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/root.h"
#include "platform/base/executable.h"
#include "platform/base/stdio.h"
#include "release/embedfs.h"

int main(int argc, char** argv) {
  if (argc > 0) platform::executable::RecordArgv0(argv[0]);
  const release::EmbeddedFS& fs = release::ReleaseFS();
  std::ostream& out = platform::Stdout();
  auto root = cli::NewRoot(out, fs, &platform::Stderr());
  if (argc > 0 && cli::StartedByKubectl(argv[0], std::getenv("_"))) root->SetDisplayName("kubectl kestrel");
  std::vector<std::string> args(argv + 1, argv + argc);
  return cli::Execute(*root, args, out);
}
