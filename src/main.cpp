// kubectl-kestrel: logs people in to Kubernetes clusters and hands kubectl their
// credentials.
#include <string>
#include <vector>

#include "embedfs/embedfs.h"
#include "oidc_plugin/cmd/root.h"
#include "platform/stdio.h"

int main(int argc, char** argv) {
  const embedfs::EmbeddedFS& fs = embedfs::ReleaseFS();
  std::ostream& out = platform::Stdout();
  auto root = oidc_plugin::cmd::NewRoot(out, fs);
  std::vector<std::string> args(argv + 1, argv + argc);
  return oidc_plugin::cmd::Execute(*root, args, out);
}
