// Temporary directories and whole-file helpers for tests.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "testkit/env.h"

namespace testkit {

// A fresh, empty directory of its own (under the system's temporary directory),
// removed with everything in it when the TempDir ends.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }
  // The full name of `relative` inside the directory.
  std::string Path(std::string_view relative) const;
  // Writes `content` to `relative` (making missing directories) and returns its full name.
  std::string Write(std::string_view relative, std::string_view content) const;
  std::string Read(std::string_view relative) const;

 private:
  std::filesystem::path path_;
};

// A home directory of the test's own: HOME (and USERPROFILE, which Windows reads) names
// a fresh TempDir and KUBECONFIG is unset, so `~` and the standard kubeconfig search find only what the test puts
// there.
class TempHome : public TempDir {
 public:
  TempHome();

 private:
  ScopedEnv env_;
};

// The whole file; a file that cannot be opened fails the test and reads as "".
std::string ReadFile(const std::filesystem::path& path);
// Creates or truncates the file; a file that cannot be written fails the test.
void WriteFile(const std::filesystem::path& path, std::string_view content);

}  // namespace testkit
