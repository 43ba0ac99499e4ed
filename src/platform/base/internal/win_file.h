// What the Windows backends of osfile and filelock share: owned handles, the errors of
// file calls, who owns a file and whom its DACL lets in, and the security of the files
// and directories this program makes for the person alone. Only *_win.cpp files include it.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/osfile.h"

namespace platform::osfile::win {

// A handle closed when it goes out of scope.
class Handle {
 public:
  explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
  Handle(Handle&& other) noexcept : h_(other.Release()) {}
  Handle& operator=(Handle&& other) noexcept;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle();
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE Release() {
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return h;
  }

 private:
  HANDLE h_;
};

// The error of a failed file call, with the texts the POSIX backend gives for what both
// systems know ("no such file or directory", with ErrNotExist; "permission denied";
// "file exists"), else the system's own message.
Error SystemError(DWORD code);
inline Error PathSystemError(std::string_view op, std::string_view path, DWORD code) {
  return PathError(op, path, SystemError(code));
}

// The path in UTF-16, or the error of an operation on it.
Result<std::wstring> WidePath(std::string_view op, const std::string& path);

// Opens the path itself (a link there is not followed, a directory opens too), sharing
// reads, writes and deletes with everyone so that no replacement waits for us.
Handle OpenNoFollow(const std::wstring& path, DWORD access, DWORD disposition = OPEN_EXISTING,
                    SECURITY_ATTRIBUTES* security = nullptr, DWORD flags = 0);

// The path the open handle has come to, links resolved, without the "\\?\" that the
// system puts before it; fails as "OP PATH: ...".
Result<std::string> FinalPath(HANDLE h, const std::string& path, std::string_view op);

// What the open file is: its kind, whether this user owns it, and whether anybody but
// its owner (and the system's own accounts) may read or change it.
Result<FileInfo> InfoOf(HANDLE h, const std::string& path);
// The accounts other than the owner, SYSTEM and the Administrators that the file's DACL
// grants any of `rights`, by name; "Everyone" for a file without a DACL.
Result<std::vector<std::string>> OthersGranted(HANDLE h, const std::string& path, ACCESS_MASK rights);

// Security attributes whose protected DACL grants this user alone full control, with
// this user as the owner: Access::kPrivate's files and directories.
class PrivateSecurity {
 public:
  static Result<PrivateSecurity> Make();
  SECURITY_ATTRIBUTES* get() {
    sa_.lpSecurityDescriptor = &sd_;  // where this copy keeps it
    return &sa_;
  }

 private:
  std::vector<unsigned char> user_sid_, acl_;
  SECURITY_DESCRIPTOR sd_{};
  SECURITY_ATTRIBUTES sa_{};
};
// The security a file written for `access` is created with: PrivateSecurity for
// kPrivate, what the directory passes on for kShared (null).
Result<SECURITY_ATTRIBUTES*> SecurityFor(osfile::Access access, PrivateSecurity& storage);

}  // namespace platform::osfile::win
