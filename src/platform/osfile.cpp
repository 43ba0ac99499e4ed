/*
 * Wraps POSIX file calls so that a failure comes back as an error built by PathError from the
 * operation, the path and errno. The functions share no state, and a descriptor opened here is
 * closed within the same call.
 */
#include "platform/osfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/format.h"

namespace platform::osfile {

Result<std::string> ReadFile(const std::string& path, std::size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, ErrnoError(errno));
  std::string data;
  struct stat st;
  // Reading straight into a buffer of the file's size saves copying large files around.
  std::size_t chunk = 65536;
  // A 100-byte file asks for 101 bytes, so the buffer needn't grow before the read that returns 0.
  // Pipes, devices and files reporting size 0 keep the 64 KiB chunk.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) chunk = static_cast<std::size_t>(st.st_size) + 1;
  for (;;) {
    if (data.size() > max_bytes) {
      ::close(fd);
      return PathError("read", path, Errorf("larger than the limit of %d bytes", max_bytes));
    }
    // One byte past the cap is enough to tell that the file is too large.
    chunk = std::min(chunk, max_bytes + 1 - data.size());
    std::size_t used = data.size();
    data.resize(used + chunk);
    ssize_t n = ::read(fd, data.data() + used, chunk);
    // Saved before resize, which may change errno.
    const int read_errno = errno;
    // Drops the unfilled tail; after EINTR this restores the old length, so the retry reads into
    // the same place.
    data.resize(used + (n > 0 ? static_cast<std::size_t>(n) : 0));
    if (n > 0) {
      chunk = 65536;
    } else if (n == 0) {
      break;
    } else if (read_errno != EINTR) {
      ::close(fd);
      return PathError("read", path, ErrnoError(read_errno));
    }
  }
  ::close(fd);
  return data;
}

Result<> WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return PathError("open", path, ErrnoError(errno));
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return PathError("write", path, ErrnoError(err));
    }
    // A write may be short; the loop continues with the rest.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  // Some file systems report a delayed write error only at close.
  if (::close(fd) != 0) return PathError("close", path, ErrnoError(errno));
  return {};
}

Result<mode_t> StatMode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return PathError("stat", path, ErrnoError(errno));
  return st.st_mode;
}

Result<> Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return PathError("remove", path, ErrnoError(errno));
  return {};
}

std::string PermString(mode_t mode) {
  std::string out = "-";
  constexpr char kLetters[] = "rwx";
  // Bit 8 gives index 0, 'r', and bit 6 gives index 2, 'x'; 0640 becomes "-rw-r-----".
  for (int bit = 8; bit >= 0; --bit) out += (mode & (1u << bit)) ? kLetters[(8 - bit) % 3] : '-';
  return out;
}

bool Exists(const std::string& path) {
  struct stat st;
  return !(::stat(path.c_str(), &st) != 0 && errno == ENOENT);
}

}  // namespace platform::osfile
