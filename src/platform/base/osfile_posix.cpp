/*
 * Implements whole-file access on POSIX with plain descriptors, turning errno into errors that
 * name the operation and the path. ReadFile takes whatever opens, while ReadFileNoFollow refuses
 * links and anything but a regular file; both pass the descriptor to ReadAll, which closes it.
 * InfoOf judges owner and permissions for Lstat, Stat and ReadFileNoFollow alike. ResolveLinks
 * walks a chain of links by hand, so that it can judge a link before following it.
 */
#include "platform/base/osfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/base/format.h"
#include "platform/base/internal/posix_mode.h"

namespace platform::osfile {

std::string DirOf(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

bool IsSeparator(char c) { return c == '/'; }

std::string BaseOf(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

namespace {

// Reads what `fd` holds, up to the cap; closes it.
Result<std::string> ReadAll(int fd, const std::string& path, std::size_t max_bytes) {
  std::string data;
  struct stat st;
  // Reading straight into a buffer of the file's size saves copying large files around.
  std::size_t chunk = 65536;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) chunk = static_cast<std::size_t>(st.st_size) + 1;
  for (;;) {
    // With a cap of 10, a 10-byte file is asked for 11 bytes and gives 10, then a 1-byte read
    // finds the end: accepted. A 25-byte file gives 11 bytes and fails here.
    if (data.size() > max_bytes) {
      ::close(fd);
      return PathError("read", path, Errorf("larger than the limit of %d bytes", max_bytes));
    }
    // One byte past the cap is enough to tell that the file is too large.
    chunk = std::min(chunk, max_bytes + 1 - data.size());
    std::size_t used = data.size();
    data.resize(used + chunk);
    ssize_t n = ::read(fd, data.data() + used, chunk);
    const int read_errno = errno;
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

}  // namespace

Result<std::string> ReadFile(const std::string& path, std::size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, ErrnoError(errno));
  return ReadAll(fd, path, max_bytes);
}

namespace {

FileInfo InfoOf(const struct stat& st) {
  FileInfo info;
  info.kind = S_ISREG(st.st_mode)   ? FileInfo::Kind::kRegular
              : S_ISDIR(st.st_mode) ? FileInfo::Kind::kDirectory
              : S_ISLNK(st.st_mode) ? FileInfo::Kind::kLink
                                    : FileInfo::Kind::kOther;
  info.mine = st.st_uid == ::geteuid();
  // Exactly 0600 counts; the mask drops the file type, so 0100600 passes and 0100644 does not.
  info.owner_only = (st.st_mode & 0777) == ModeFor(Access::kPrivate);
  info.owner = Sprintf("uid %d", st.st_uid);
  info.permissions = PermString(st.st_mode);
  return info;
}

}  // namespace

Result<FileInfo> Lstat(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return PathError("lstat", path, ErrnoError(errno));
  return InfoOf(st);
}

Result<FileInfo> Stat(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return PathError("stat", path, ErrnoError(errno));
  return InfoOf(st);
}

Result<std::string> ResolveLinks(std::string path) {
  // The limit ends loops, such as a link to itself. A chain of 39 links still resolves, since the
  // fortieth pass looks at the file; 40 links end in ELOOP.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      // Nothing has this name: it is a file yet to be made, or a dangling link's target.
      if (errno == ENOENT) return path;
      return PathError("lstat", path, ErrnoError(errno));
    }
    if (!S_ISLNK(st.st_mode)) return path;
    const std::string dir = DirOf(path);
    struct stat dst;
    if (st.st_uid != ::geteuid() && ::stat(dir.c_str(), &dst) == 0 && (dst.st_mode & S_ISVTX) &&
        (dst.st_mode & S_IWOTH) && st.st_uid != dst.st_uid) {
      return Errorf("refusing to follow %s: a link another user (uid %d) made in the shared directory %s", path,
                    st.st_uid, dir);
    }
    // Links in /proc can report a size of 0, so 255 is assumed then. readlink adds no terminator;
    // the length comes from n.
    std::vector<char> buf(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return PathError("readlink", path, ErrnoError(errno));
    std::string target(buf.data(), static_cast<std::size_t>(n));
    // A relative target counts from the link's own directory, not the working directory: /a/b/l
    // pointing to ../c becomes /a/b/../c.
    path = target.starts_with('/') ? target : dir + "/" + target;
  }
  return PathError("open", path, ErrnoError(ELOOP));
}

Result<RegularFile> ReadFileNoFollow(const std::string& path, std::size_t max_bytes) {
  // Non-blocking, so that a FIFO in the file's place cannot hold the open up.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return PathError("open", path, ErrnoError(errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return PathError("stat", path, ErrnoError(e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Errorf("%s is not a regular file", path);
  }
  // The descriptor that was checked is the one read, so data and info describe one file even if
  // the name is replaced meanwhile.
  auto data = ReadAll(fd, path, max_bytes);
  if (!data) return data.error();
  return RegularFile{std::move(*data), InfoOf(st)};
}

Result<> WriteFile(const std::string& path, std::string_view data, Access access) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, ModeFor(access));
  if (fd < 0) return PathError("open", path, ErrnoError(errno));
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return PathError("write", path, ErrnoError(err));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  // Some file systems, NFS among them, report a failed write only at close, so its result counts
  // too.
  if (::close(fd) != 0) return PathError("close", path, ErrnoError(errno));
  return {};
}

Result<> Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return PathError("remove", path, ErrnoError(errno));
  return {};
}

bool Exists(const std::string& path) {
  struct stat st;
  // errno means something only after a failed stat, hence the order. As stat follows links, a
  // dangling link counts as absent.
  return !(::stat(path.c_str(), &st) != 0 && errno == ENOENT);
}

}  // namespace platform::osfile
