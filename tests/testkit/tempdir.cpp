#include "testkit/tempdir.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include <gtest/gtest.h>

#include "testkit/files.h"

namespace testkit {

namespace fs = std::filesystem;

TempDir::TempDir() : path_(detail::MakeTempDir(fs::temp_directory_path())) {}

TempDir::~TempDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

// Joined with '/', as the program joins the paths it makes below a folder, so that a test
// can expect its messages' paths on Windows too.
std::string TempDir::Path(std::string_view relative) const { return path_.string() + "/" + std::string(relative); }

std::string TempDir::Write(std::string_view relative, std::string_view content) const {
  const fs::path file = path_ / relative;
  fs::create_directories(file.parent_path());
  WriteFile(file, content);
  return Path(relative);
}

std::string TempDir::Read(std::string_view relative) const { return ReadFile(path_ / relative); }

// Windows finds the home in USERPROFILE or HOMEDRIVE and HOMEPATH as well as in HOME.
TempHome::TempHome()
    : env_({{"HOME", path().string()},
            {"USERPROFILE", path().string()},
            {"HOMEDRIVE", std::nullopt},
            {"HOMEPATH", std::nullopt},
            {"KUBECONFIG", std::nullopt}}) {}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

}  // namespace testkit
