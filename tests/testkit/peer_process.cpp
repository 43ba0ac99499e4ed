#include "testkit/peer_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace testkit {

PeerProcess::PeerProcess(const std::vector<std::string>& argv, const std::string& port_file) {
  if (!Start(argv)) {
    ADD_FAILURE() << "cannot start " << argv[0];
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(port_file);
    if (in >> port_) return;
    if (!Running()) {
      ADD_FAILURE() << argv[0] << " ended before it listened";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << argv[0] << " did not write " << port_file << " within 20 seconds";
}

PeerProcess::~PeerProcess() { Kill(); }

// Built through a path rather than string concatenation: with a source directory longer
// than the short-string buffer, GCC 12 warns (-Warray-bounds) of a copy out of bounds that
// cannot happen.
std::string SourcePath(const std::string& relative) {
  return (std::filesystem::path(KESTREL_SOURCE_DIR) / relative).string();
}

}  // namespace testkit
