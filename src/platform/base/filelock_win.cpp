#include <windows.h>

#include <map>
#include <mutex>
#include <thread>

#include "platform/base/filelock.h"
#include "platform/base/format.h"
#include "platform/base/internal/filelock_system.h"
#include "platform/base/internal/win_file.h"
#include "platform/base/random.h"
#include "platform/base/wide.h"

namespace platform::filelock {

using osfile::win::Handle;
using osfile::win::PathSystemError;
using osfile::win::WidePath;

namespace {

// Advisory locks hold one byte far past any real file's end: a lock on Windows keeps
// other handles from reading the bytes it covers, and the marker must stay readable.
constexpr DWORD kLockOffsetHigh = 0x7fffffff;

bool LockByte(HANDLE h, bool exclusive) {
  OVERLAPPED at{};
  at.OffsetHigh = kLockOffsetHigh;
  const DWORD flags = (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0) | LOCKFILE_FAIL_IMMEDIATELY;
  return LockFileEx(h, flags, 0, 1, 0, &at) != 0;
}

bool UnlockByte(HANDLE h) {
  OVERLAPPED at{};
  at.OffsetHigh = kLockOffsetHigh;
  return UnlockFileEx(h, 0, 1, 0, &at) != 0;
}

Result<> WriteAll(HANDLE h, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1 << 30));
    if (!::WriteFile(h, data.data(), want, &n, nullptr)) return PathSystemError("write", path, GetLastError());
    data.remove_prefix(n);
  }
  return {};
}

// Paths that a console event ending the process (Ctrl-C, Ctrl-Break, the console
// closed, logoff, shutdown) must not leave behind. The handler runs on a thread of its
// own while the program goes on, so a mutex is all it needs.
std::mutex cleanup_mutex;
std::map<int, std::wstring> cleanup_paths;
int cleanup_next = 0;

BOOL WINAPI OnConsoleEvent(DWORD) {
  std::lock_guard<std::mutex> hold(cleanup_mutex);
  for (const auto& [slot, path] : cleanup_paths) DeleteFileW(path.c_str());
  cleanup_paths.clear();
  return FALSE;  // then the next handler, in the end the system's, which ends the process
}

// The link-free path of a directory as the system names it, for a path whose own links
// are resolved already.
Result<std::string> RealDir(const std::string& dir) {
  auto w = WidePath("stat", dir);
  if (!w) return w.error();
  Handle h(CreateFileW(w->c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return PathSystemError("stat", dir, GetLastError());
  return osfile::win::FinalPath(h.get(), dir, "realpath");
}

// Six letters or digits for a temporary file's name, as mkstemp makes them.
std::string RandomSuffix() {
  static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  const std::string bytes = random::Bytes(6).value_or(std::string(6, '\0'));
  std::string out;
  for (unsigned char b : bytes) out += kLetters[b % (sizeof kLetters - 1)];
  return out;
}

// The rename that puts a complete file into place. A reader that opened the target
// without sharing its deletion (kubectl does) holds it for a moment: tried again for up
// to a second, then given up.
bool MoveIntoPlace(const std::wstring& from, const std::wstring& to, DWORD& err) {
  for (int attempt = 0;; ++attempt) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
    err = GetLastError();
    if ((err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION) || attempt >= 50) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

int detail::AddCleanup(const std::string& path) {
  static std::once_flag installed;
  std::call_once(installed, [] { SetConsoleCtrlHandler(OnConsoleEvent, TRUE); });
  auto w = wide::FromUtf8(path);
  if (!w) return -1;
  std::lock_guard<std::mutex> hold(cleanup_mutex);
  const int slot = cleanup_next++;
  cleanup_paths.emplace(slot, std::move(*w));
  return slot;
}

void detail::DropCleanup(int slot) {
  std::lock_guard<std::mutex> hold(cleanup_mutex);
  cleanup_paths.erase(slot);
}

Result<std::optional<std::intptr_t>> detail::CreateHeldLock(const std::string& lock_path) {
  auto w = WidePath("open", lock_path);
  if (!w) return w.error();
  osfile::win::PrivateSecurity storage;
  auto security = osfile::win::SecurityFor(osfile::Access::kPrivate, storage);
  if (!security) return PathError("open", lock_path, security.error());
  // Deleted by the system when the handle closes, however the process ends: a killed
  // holder leaves nothing behind.
  Handle h(CreateFileW(w->c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, *security, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
  if (!h.valid()) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) return std::optional<std::intptr_t>();
    // A name whose file is being deleted refuses every open until its last handle goes.
    if (err == ERROR_ACCESS_DENIED && GetFileAttributesW(w->c_str()) == INVALID_FILE_ATTRIBUTES &&
        GetLastError() == ERROR_ACCESS_DENIED) {
      return std::optional<std::intptr_t>();
    }
    return PathSystemError("open", lock_path, err);
  }
  (void)LockByte(h.get(), /*exclusive=*/true);
  (void)WriteAll(h.get(), kLockMarker, "");
  return std::optional<std::intptr_t>(reinterpret_cast<std::intptr_t>(h.Release()));
}

void detail::ReleaseHeldLock(const std::string&, std::intptr_t handle) {
  // The file was opened to be deleted on close: closing removes the name.
  if (handle != -1) CloseHandle(reinterpret_cast<HANDLE>(handle));
}

bool detail::RemoveIfAbandoned(const std::string& lock_path) {
  auto w = wide::FromUtf8(lock_path);
  if (!w) return false;
  Handle h = osfile::win::OpenNoFollow(*w, GENERIC_READ | DELETE);
  if (!h.valid()) return GetLastError() == ERROR_FILE_NOT_FOUND;
  auto info = osfile::win::InfoOf(h.get(), lock_path);
  char buf[64];
  DWORD n = 0;
  if (!info || !info->IsRegular() || !::ReadFile(h.get(), buf, sizeof buf, &n, nullptr) || n < kLockMarker.size() ||
      std::string_view(buf, kLockMarker.size()) != kLockMarker || !LockByte(h.get(), /*exclusive=*/true)) {
    return false;
  }
  // Deleting through this handle removes this very file, never a successor's under the
  // same name.
  FILE_DISPOSITION_INFO dispose{TRUE};
  return SetFileInformationByHandle(h.get(), FileDispositionInfo, &dispose, sizeof dispose) != 0;
}

void detail::RemoveStaleTemps(const std::string& target) {
  const std::string dir = osfile::DirOf(target);
  const std::string prefix = TempPrefix(target);
  auto pattern = wide::FromUtf8(dir + "\\" + prefix + "*");
  if (!pattern) return;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(pattern->c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    const std::string name = wide::ToUtf8(found.cFileName);
    if (name.size() == prefix.size() + 6 && name.starts_with(prefix) &&
        !(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
      if (auto path = wide::FromUtf8(dir + "\\" + name)) DeleteFileW(path->c_str());
    }
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

Result<std::string> RealPath(std::string_view path) {
  auto target = osfile::ResolveLinks(std::string(path));
  if (!target) return target.error();
  auto dir = RealDir(osfile::DirOf(*target));
  if (!dir) return target;
  return (dir->ends_with('\\') ? *dir : *dir + "\\") + osfile::BaseOf(*target);
}

Result<> MkdirAll(std::string_view dir) {
  const std::string d(dir);
  if (d.empty() || d == ".") return {};
  auto w = WidePath("mkdir", d);
  if (!w) return w.error();
  if (const DWORD attrs = GetFileAttributesW(w->c_str()); attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
    return PathError("mkdir", d, ErrnoError(ENOTDIR));
  }
  if (const std::string parent = osfile::DirOf(d); parent != d) {
    if (auto made = MkdirAll(parent); !made) return made;
  }
  if (!CreateDirectoryW(w->c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    return PathSystemError("mkdir", d, GetLastError());
  }
  return {};
}

Result<> detail::MkdirOwn(const std::string& dir) {
  auto w = WidePath("mkdir", dir);
  if (!w) return w.error();
  osfile::win::PrivateSecurity storage;
  auto security = osfile::win::SecurityFor(osfile::Access::kPrivate, storage);
  if (!security) return PathError("mkdir", dir, security.error());
  if (!CreateDirectoryW(w->c_str(), *security) && GetLastError() != ERROR_ALREADY_EXISTS) {
    return PathSystemError("mkdir", dir, GetLastError());
  }
  return {};
}

Result<> detail::CheckPrivateDir(const std::string& dir, bool own_link) {
  auto w = WidePath("lstat", dir);
  if (!w) return w.error();
  Handle h = osfile::win::OpenNoFollow(*w, READ_CONTROL | FILE_READ_ATTRIBUTES);
  if (!h.valid()) return PathSystemError("lstat", dir, GetLastError());
  auto info = osfile::win::InfoOf(h.get(), dir);
  if (!info) return info.error();
  if (own_link && info->IsLink()) {
    if (!info->mine) return Errorf("refusing to follow %s: a link another user (%s) made", dir, info->owner);
    h = Handle(CreateFileW(w->c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h.valid()) return PathSystemError("stat", dir, GetLastError());
    info = osfile::win::InfoOf(h.get(), dir);
    if (!info) return info.error();
  }
  if (info->kind != osfile::FileInfo::Kind::kDirectory) return Errorf("%s is not a directory", dir);
  if (!info->mine) return Errorf("%s belongs to another user (%s)", dir, info->owner);
  constexpr ACCESS_MASK kWriteIn = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD | WRITE_DAC | WRITE_OWNER |
                                   DELETE | GENERIC_WRITE | GENERIC_ALL;
  auto writers = osfile::win::OthersGranted(h.get(), dir, kWriteIn);
  if (!writers) return writers.error();
  if (!writers->empty()) {
    std::string names;
    for (const auto& n : *writers) names += (names.empty() ? "" : ", ") + n;
    return Errorf("%s may be written by other users (%s)", dir, names);
  }
  return {};
}

Result<> detail::WriteAndRename(const std::string& target, std::string_view data, osfile::Access access) {
  auto wtarget = WidePath("open", target);
  if (!wtarget) return wtarget.error();
  osfile::win::PrivateSecurity storage;
  auto security = osfile::win::SecurityFor(access, storage);
  if (!security) return PathError("open", target, security.error());
  std::string tmp;
  std::wstring wtmp;
  Handle h;
  for (int attempt = 0; !h.valid(); ++attempt) {
    tmp = osfile::DirOf(target) + "\\" + TempPrefix(target) + RandomSuffix();
    auto w = WidePath("open", tmp);
    if (!w) return w.error();
    wtmp = std::move(*w);
    h = Handle(CreateFileW(wtmp.c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, *security, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                           nullptr));
    if (!h.valid() && (GetLastError() != ERROR_FILE_EXISTS || attempt >= 100)) {
      return PathSystemError("open", tmp, GetLastError());
    }
  }
  const int slot = detail::AddCleanup(tmp);
  auto fail = [&](Error err) -> Result<> {
    detail::DropCleanup(slot);
    h = Handle();
    DeleteFileW(wtmp.c_str());
    return err;
  };
  if (auto w = WriteAll(h.get(), data, tmp); !w) return fail(w.error());
  if (!FlushFileBuffers(h.get())) return fail(PathSystemError("sync", tmp, GetLastError()));
  if (!CloseHandle(h.Release())) return fail(PathSystemError("close", tmp, GetLastError()));
  detail::DropCleanup(slot);
  // The temporary file's security moves with it: a private file stays private.
  if (DWORD err = 0; !MoveIntoPlace(wtmp, *wtarget, err)) {
    DeleteFileW(wtmp.c_str());
    return PathError("rename", target,
                     Error::WithCondition(osfile::win::SystemError(err).Message(), ErrRenameFailed()));
  }
  return {};
}

Result<std::optional<AdvisoryLock>> AdvisoryLock::TryLock(const std::string& path, Mode mode) {
  auto w = WidePath("open", path);
  if (!w) return w.error();
  osfile::win::PrivateSecurity storage;
  auto security = osfile::win::SecurityFor(osfile::Access::kPrivate, storage);
  if (!security) return PathError("open", path, security.error());
  // Not following a link keeps a planted one from making us create a file elsewhere.
  Handle h = osfile::win::OpenNoFollow(*w, GENERIC_READ | READ_CONTROL, OPEN_ALWAYS, *security);
  if (!h.valid()) return PathSystemError("open", path, GetLastError());
  if (auto info = osfile::win::InfoOf(h.get(), path); !info || !info->IsRegular()) {
    return Errorf("%s is not a regular file", path);
  }
  if (!LockByte(h.get(), mode == Mode::kExclusive)) {
    const DWORD err = GetLastError();
    if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) return std::optional<AdvisoryLock>();
    return PathSystemError("lock", path, err);
  }
  return std::optional<AdvisoryLock>(AdvisoryLock(path, reinterpret_cast<std::intptr_t>(h.Release())));
}

Result<> AdvisoryLock::Unlock() {
  if (handle_ == -1) return {};
  Handle h(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
  if (!UnlockByte(h.get())) return PathSystemError("unlock", path_, GetLastError());
  if (!CloseHandle(h.Release())) return PathSystemError("close", path_, GetLastError());
  return {};
}

}  // namespace platform::filelock
