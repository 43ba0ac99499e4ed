/*
 * Implements whole-file access on Windows, along with the handle and security helpers in win. The
 * readers and WriteFile convert the path to UTF-16, open a Handle that closes itself, and turn
 * system error codes into errors that name the path. InfoOf tells what an open file is from its
 * reparse tag and security descriptor; Lstat, Stat and ReadFileNoFollow go through it, so they
 * open with READ_CONTROL. Files created as kPrivate get their descriptor from PrivateSecurity,
 * which must outlive the call that creates the file.
 */
#include <aclapi.h>
#include <sddl.h>
#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <cerrno>

#include "platform/base/format.h"
#include "platform/base/internal/win_file.h"
#include "platform/base/osfile.h"
#include "platform/base/wide.h"

namespace platform::osfile {

namespace win {

// Closes what this handle held before taking over the other's. Release leaves the source invalid,
// so one owner closes the handle; the self check keeps a self-move from closing it.
Handle& Handle::operator=(Handle&& other) noexcept {
  if (this != &other) {
    if (valid()) CloseHandle(h_);
    h_ = other.Release();
  }
  return *this;
}

Handle::~Handle() {
  if (valid()) CloseHandle(h_);
}

Error SystemError(DWORD code) {
  // ErrNotExist has to hold as on POSIX, so a malformed name or an unreachable network path reads
  // as absent too.
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
      return ErrnoError(ENOENT);
    case ERROR_ACCESS_DENIED:
      return ErrnoError(EACCES);
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return ErrnoError(EEXIST);
    default:
      return Error(wide::SystemMessage(code));
  }
}

Result<std::wstring> WidePath(std::string_view op, const std::string& path) {
  auto w = wide::FromUtf8(path);
  if (!w) return PathError(op, path, w.error());
  return w;
}

Handle OpenNoFollow(const std::wstring& path, DWORD access, DWORD disposition, SECURITY_ATTRIBUTES* security,
                    DWORD flags) {
  // Without FILE_FLAG_BACKUP_SEMANTICS CreateFileW would not open a directory. A failed open gives
  // an invalid Handle, and the reason is in GetLastError, which the caller must read before making
  // another call.
  return Handle(CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, security,
                            disposition, flags | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

namespace {

// The SID of this process's user, and the one its new files get as owner by default
// (the Administrators group for an elevated administrator).
struct TokenSids {
  std::vector<unsigned char> user, owner;
};

const TokenSids& OurSids() {
  // Filled on first use and kept while the process runs. If the token cannot be read, the vectors
  // stay empty and SameSid matches nothing.
  static const TokenSids sids = [] {
    TokenSids s;
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return s;
    auto query = [token](TOKEN_INFORMATION_CLASS cls) {
      DWORD size = 0;
      GetTokenInformation(token, cls, nullptr, 0, &size);
      std::vector<unsigned char> buf(size);
      if (size == 0 || !GetTokenInformation(token, cls, buf.data(), size, &size)) return std::vector<unsigned char>();
      // Both TOKEN_USER and TOKEN_OWNER start with the SID's pointer.
      PSID sid = cls == TokenUser ? reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid
                                  : reinterpret_cast<TOKEN_OWNER*>(buf.data())->Owner;
      const auto* bytes = static_cast<const unsigned char*>(sid);
      // The SID's pointer leads into buf, which is gone once this lambda returns, so the bytes
      // themselves are copied out.
      return std::vector<unsigned char>(bytes, bytes + GetLengthSid(sid));
    };
    s.user = query(TokenUser);
    s.owner = query(TokenOwner);
    CloseHandle(token);
    return s;
  }();
  return sids;
}

bool SameSid(PSID sid, const std::vector<unsigned char>& ours) {
  return sid != nullptr && !ours.empty() && IsValidSid(sid) && EqualSid(sid, const_cast<unsigned char*>(ours.data()));
}

bool IsMine(PSID owner) { return SameSid(owner, OurSids().user) || SameSid(owner, OurSids().owner); }

// The system's own accounts, which may read every file anyway.
bool IsSystemAccount(PSID sid) {
  return IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
}

// "DOMAIN\name", or the SID's text when it names no account.
std::string AccountName(PSID sid) {
  wchar_t name[256], domain[256];
  DWORD name_size = 256, domain_size = 256;
  SID_NAME_USE use;
  if (LookupAccountSidW(nullptr, sid, name, &name_size, domain, &domain_size, &use)) {
    return domain_size > 0 ? wide::ToUtf8(domain) + "\\" + wide::ToUtf8(name) : wide::ToUtf8(name);
  }
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "an unknown account";
  std::string out = wide::ToUtf8(text);
  LocalFree(text);
  return out;
}

// owner and dacl point into sd, which GetSecurityInfo allocates and the destructor frees. They
// must not outlive this object, and a copy would free sd twice, so pass it by reference.
struct Security {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ~Security() {
    if (sd != nullptr) LocalFree(sd);
  }
};

Result<> ReadSecurity(HANDLE h, const std::string& path, Security& out) {
  const DWORD rc = GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                   &out.owner, nullptr, &out.dacl, nullptr, &out.sd);
  if (rc != ERROR_SUCCESS) return PathSystemError("stat", path, rc);
  return {};
}

// Collects names from the allow entries, each name once. Deny entries are not weighed, so an
// account both allowed and denied is still listed. An empty DACL, unlike a missing one, grants
// nothing and yields no names.
std::vector<std::string> Others(const Security& sec, ACCESS_MASK rights) {
  if (sec.dacl == nullptr) return {"Everyone"};  // no DACL: no limits at all
  std::vector<std::string> names;
  for (DWORD i = 0; i < sec.dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(sec.dacl, i, &ace)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    // Inherit-only entries apply to what is created inside a directory, not to the directory
    // itself.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) continue;
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    // The SID lies inside the entry: SidStart is its first four bytes and the rest follows.
    PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    if ((allowed->Mask & rights) == 0 || IsSystemAccount(sid) || (sec.owner != nullptr && EqualSid(sid, sec.owner)) ||
        IsMine(sid)) {
      continue;
    }
    std::string name = AccountName(sid);
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  }
  return names;
}

std::string Joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// The generic bits are tested beside the specific ones because an entry may hold them unmapped. An
// entry that allows only FILE_READ_ATTRIBUTES meets neither mask.
constexpr ACCESS_MASK kReadRights = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL;
constexpr ACCESS_MASK kChangeRights =
    FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC | WRITE_OWNER | DELETE | GENERIC_WRITE | GENERIC_ALL;

}  // namespace

Result<std::vector<std::string>> OthersGranted(HANDLE h, const std::string& path, ACCESS_MASK rights) {
  Security sec;
  if (auto read = ReadSecurity(h, path, sec); !read) return read.error();
  return Others(sec, rights);
}

Result<std::string> FinalPath(HANDLE h, const std::string& path, std::string_view op) {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
    if (n == 0) return PathSystemError(op, path, GetLastError());
    // On success n leaves out the terminating null and is below the buffer's size; otherwise it is
    // the size needed, null included. A path of 300 characters first gives 301, the buffer grows
    // to 302, and the next call returns 300.
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(n + 1);
  }
  std::wstring_view view(buf);
  // The UNC form is tested first, as it also starts with the shorter prefix: \\?\UNC\srv\share\f
  // becomes \\srv\share\f, and \\?\C:\f becomes C:\f.
  if (view.starts_with(L"\\\\?\\UNC\\")) return "\\\\" + wide::ToUtf8(view.substr(8));
  if (view.starts_with(L"\\\\?\\")) view.remove_prefix(4);
  return wide::ToUtf8(view);
}

Result<FileInfo> InfoOf(HANDLE h, const std::string& path) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) {
    return PathSystemError("stat", path, GetLastError());
  }
  FileInfo info;
  // A junction carries the mount point tag. Other reparse points are not links and are classed
  // below by their attributes. Links are tested first because a link to a directory has the
  // directory attribute too.
  const bool link = (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
                    (tag.ReparseTag == IO_REPARSE_TAG_SYMLINK || tag.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT);
  if (link) {
    info.kind = FileInfo::Kind::kLink;
  } else if (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    info.kind = FileInfo::Kind::kDirectory;
  } else if (GetFileType(h) == FILE_TYPE_DISK) {
    info.kind = FileInfo::Kind::kRegular;
  }
  Security sec;
  if (auto read = ReadSecurity(h, path, sec); !read) return read.error();
  info.mine = IsMine(sec.owner);
  info.owner = sec.owner != nullptr ? AccountName(sec.owner) : "nobody";
  // The owner is left out of this list whoever that is, so owner_only can hold for another user's
  // file; mine has to be checked as well, as CheckPrivateFile does.
  const auto others = Others(sec, kReadRights | kChangeRights);
  info.owner_only = others.empty();
  info.permissions = others.empty() ? "its owner alone" : "also " + Joined(others);
  return info;
}

Result<PrivateSecurity> PrivateSecurity::Make() {
  PrivateSecurity p;
  p.user_sid_ = OurSids().user;
  if (p.user_sid_.empty()) return Error("cannot tell this process's user");
  PSID sid = p.user_sid_.data();
  // ACCESS_ALLOWED_ACE already counts the SID's first four bytes, so this leaves four to spare: a
  // 28-byte SID gives 8 + 12 + 28 = 48, where 44 would do.
  p.acl_.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid));
  auto* acl = reinterpret_cast<PACL>(p.acl_.data());
  // The chain stops at the first failure, so GetLastError below belongs to that call. The entry is
  // inheritable, so a private directory passes it on to its contents; the protected flag keeps the
  // parent's entries out.
  if (!InitializeAcl(acl, static_cast<DWORD>(p.acl_.size()), ACL_REVISION) ||
      !AddAccessAllowedAceEx(acl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, FILE_ALL_ACCESS, sid) ||
      !InitializeSecurityDescriptor(&p.sd_, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorOwner(&p.sd_, sid, FALSE) || !SetSecurityDescriptorDacl(&p.sd_, TRUE, acl, FALSE) ||
      !SetSecurityDescriptorControl(&p.sd_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    return Errorf("cannot make a private security descriptor: %s", wide::SystemMessage(GetLastError()));
  }
  p.sa_.nLength = sizeof p.sa_;
  p.sa_.bInheritHandle = FALSE;
  // The descriptor points at the SID and the ACL in the vectors' heap buffers, which a move hands
  // over unchanged. Only the address of sd_ differs afterwards, which is why get() fills it in
  // late. A copy would still point into the original's buffers.
  return p;
}

Result<SECURITY_ATTRIBUTES*> SecurityFor(osfile::Access access, PrivateSecurity& storage) {
  if (access == osfile::Access::kShared) return static_cast<SECURITY_ATTRIBUTES*>(nullptr);
  auto made = PrivateSecurity::Make();
  if (!made) return made.error();
  storage = std::move(*made);
  return storage.get();
}

}  // namespace win

using win::Handle;

std::string DirOf(std::string_view path) {
  const auto sep = path.find_last_of("/\\");
  if (sep == std::string_view::npos) {
    // "C:x" is x in drive C's current directory.
    return path.size() >= 2 && path[1] == ':' ? std::string(path.substr(0, 2)) : ".";
  }
  // A root keeps its separator: "/", "C:\".
  if (sep == 0 || (sep == 2 && path[1] == ':')) return std::string(path.substr(0, sep + 1));
  return std::string(path.substr(0, sep));
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

std::string BaseOf(std::string_view path) {
  const auto sep = path.find_last_of("/\\");
  if (sep != std::string_view::npos) return std::string(path.substr(sep + 1));
  return std::string(path.size() >= 2 && path[1] == ':' ? path.substr(2) : path);
}

namespace {

// Reads what `h` holds, up to the cap.
Result<std::string> ReadAll(HANDLE h, const std::string& path, std::size_t max_bytes) {
  std::string data;
  std::size_t chunk = 65536;
  // Reading straight into a buffer of the file's size saves copying large files around.
  if (LARGE_INTEGER size; GetFileType(h) == FILE_TYPE_DISK && GetFileSizeEx(h, &size) && size.QuadPart > 0) {
    // Given a high enough cap, a 3 GiB file yields 2^30 + 1 here, and the min below cuts that to
    // 2^30, which fits the DWORD that ReadFile takes.
    chunk = static_cast<std::size_t>(std::min<LONGLONG>(size.QuadPart, 1 << 30)) + 1;
  }
  for (;;) {
    if (data.size() > max_bytes) return PathError("read", path, Errorf("larger than the limit of %d bytes", max_bytes));
    // One byte past the cap is enough to tell that the file is too large.
    chunk = std::min({chunk, max_bytes + 1 - data.size(), std::size_t{1} << 30});
    const std::size_t used = data.size();
    data.resize(used + chunk);
    DWORD n = 0;
    const BOOL ok = ::ReadFile(h, data.data() + used, static_cast<DWORD>(chunk), &n, nullptr);
    const DWORD err = GetLastError();
    data.resize(used + n);
    if (!ok) {
      if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) break;  // the writer closed its end
      return win::PathSystemError("read", path, err);
    }
    if (n == 0) break;
    chunk = 65536;
  }
  return data;
}

// The flags choose between link and target: Lstat passes FILE_FLAG_OPEN_REPARSE_POINT to open the
// link itself, Stat passes 0 to follow it. InfoOf needs READ_CONTROL for the owner and the DACL.
Result<FileInfo> InfoOfPath(const std::string& path, std::string_view op, DWORD flags) {
  auto w = win::WidePath(op, path);
  if (!w) return w.error();
  Handle h(CreateFileW(w->c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       flags | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return win::PathSystemError(op, path, GetLastError());
  return win::InfoOf(h.get(), path);
}

}  // namespace

Result<std::string> ReadFile(const std::string& path, std::size_t max_bytes) {
  auto w = win::WidePath("open", path);
  if (!w) return w.error();
  Handle h(CreateFileW(w->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return win::PathSystemError("open", path, GetLastError());
  return ReadAll(h.get(), path, max_bytes);
}

Result<FileInfo> Lstat(const std::string& path) { return InfoOfPath(path, "lstat", FILE_FLAG_OPEN_REPARSE_POINT); }

Result<FileInfo> Stat(const std::string& path) { return InfoOfPath(path, "stat", 0); }

Result<std::string> ResolveLinks(std::string path) {
  auto w = win::WidePath("lstat", path);
  if (!w) return w.error();
  Handle self = win::OpenNoFollow(*w, FILE_READ_ATTRIBUTES);
  if (!self.valid()) {
    const DWORD err = GetLastError();
    // A missing file is no failure here: the caller gets the name back and can create the file or
    // let its own open report the absence.
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return path;
    return win::PathSystemError("lstat", path, err);
  }
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(self.get(), FileAttributeTagInfo, &tag, sizeof tag)) {
    return win::PathSystemError("lstat", path, GetLastError());
  }
  if (!(tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
      (tag.ReparseTag != IO_REPARSE_TAG_SYMLINK && tag.ReparseTag != IO_REPARSE_TAG_MOUNT_POINT)) {
    return path;
  }
  // The system follows the whole chain; what it ends at is the file's one real name.
  Handle target(CreateFileW(w->c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  // A dangling link is left as it is: replacing it replaces the link.
  if (!target.valid()) return path;
  return win::FinalPath(target.get(), path, "readlink");
}

Result<RegularFile> ReadFileNoFollow(const std::string& path, std::size_t max_bytes) {
  auto w = win::WidePath("open", path);
  if (!w) return w.error();
  Handle h = win::OpenNoFollow(*w, GENERIC_READ | READ_CONTROL);
  if (!h.valid()) return win::PathSystemError("open", path, GetLastError());
  auto info = win::InfoOf(h.get(), path);
  if (!info) return info.error();
  // OpenNoFollow opens a link instead of failing, so the ELOOP that O_NOFOLLOW gives on POSIX is
  // raised by hand, before anything is read.
  if (info->IsLink()) return PathError("open", path, ErrnoError(ELOOP));
  if (!info->IsRegular()) return Errorf("%s is not a regular file", path);
  auto data = ReadAll(h.get(), path, max_bytes);
  if (!data) return data.error();
  return RegularFile{std::move(*data), std::move(*info)};
}

Result<> WriteFile(const std::string& path, std::string_view data, Access access) {
  auto w = win::WidePath("open", path);
  if (!w) return w.error();
  win::PrivateSecurity storage;
  auto security = win::SecurityFor(access, storage);
  if (!security) return PathError("open", path, security.error());
  // OPEN_ALWAYS and then truncating keeps an existing file's permissions, as O_TRUNC does.
  Handle h(CreateFileW(w->c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, *security, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return win::PathSystemError("open", path, GetLastError());
  // The file pointer is still at 0 after the open, so this empties an existing file. CreateFileW
  // applies the security descriptor only to a file it creates.
  if (!SetEndOfFile(h.get())) return win::PathSystemError("write", path, GetLastError());
  while (!data.empty()) {
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1 << 30));
    if (!::WriteFile(h.get(), data.data(), want, &n, nullptr))
      return win::PathSystemError("write", path, GetLastError());
    data.remove_prefix(n);
  }
  // Closed by hand to see the result; Release comes first so that the destructor does not close
  // the handle again.
  if (!CloseHandle(h.Release())) return win::PathSystemError("close", path, GetLastError());
  return {};
}

Result<> Remove(const std::string& path) {
  auto w = win::WidePath("remove", path);
  if (!w) return w.error();
  if (!DeleteFileW(w->c_str())) return win::PathSystemError("remove", path, GetLastError());
  return {};
}

bool Exists(const std::string& path) {
  auto w = wide::FromUtf8(path);
  // A path that cannot be converted is a failure to look, not proof of absence.
  if (!w) return true;
  // This looks at a link itself, so a dangling link counts as there.
  if (GetFileAttributesW(w->c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  const DWORD err = GetLastError();
  return err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND;
}

}  // namespace platform::osfile
