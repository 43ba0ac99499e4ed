/*
 * Builds and runs the version command, which prints the version and then the release notes read
 * from the given file system.
 */
#include "cli/subcommands.h"
#include "platform/base/format.h"
#include "release/vfsutil.h"

namespace cli {

std::shared_ptr<Command> NewCmdVersion(std::ostream& out, const platform::vfs::FileSystem& fs, std::string version) {
  auto cmd = std::make_shared<Command>("version", "Print version information");
  // The closure owns its copy of the version text but only refers to the stream and the file
  // system, so those two must outlive the command.
  cmd->SetRun([&out, &fs, version = std::move(version)](Command& c, const std::vector<std::string>& args) {
    return VersionMain(out, fs, version, c, args);
  });
  return cmd;
}

platform::Result<> VersionMain(std::ostream& out, const platform::vfs::FileSystem& fs, const std::string& version,
                               Command&, const std::vector<std::string>&) {
  out << "Current Version: " << version << "\n\n";
  out << "Release Notes\n\n";
  auto notes = release::ReadFile(fs, "release/release_notes");
  // The version and the heading are already printed when this fails, so the person still sees them
  // along with the error.
  if (!notes) return platform::Errorf("unable to open release notes file: %v", notes.error());
  *notes += '\n';
  out << *notes;
  return {};
}

}  // namespace cli
