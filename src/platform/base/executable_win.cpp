/*
 * Finds the path by which the program was started and tests whether other paths lead to the same
 * file, comparing volume serial number and file index instead of text. Paths are held as UTF-8 and
 * converted to UTF-16 for the system calls. RecordArgv0 must come before SelfPath, whose candidate
 * goes through FirstProgram or LookPath, then Absolute, then IsSelf; when a step fails, the
 * module's own path is the answer. LeadsToSelf shares LookPath and IsSelf but starts from a
 * command given by the caller.
 */
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdlib>
#include <optional>

#include "platform/base/executable.h"
#include "platform/base/format.h"
#include "platform/base/wide.h"

namespace platform::executable {

namespace {

std::string& RecordedArgv0() {
  static std::string argv0;
  return argv0;
}

// The colon counts because "C:tool.exe" is relative to the current directory of drive C, not a
// name to look up on PATH.
bool HasSeparator(std::string_view path) { return path.find_first_of("/\\:") != std::string_view::npos; }

// "C:\tool" and "\\server\share" pass. "C:tool" and "\tool" do not, since they depend on the
// current directory or drive. Or-ing with 0x20 folds the case of an ASCII letter, 'C' (0x43) to
// 'c' (0x63).
bool IsAbsolute(std::string_view path) {
  const bool drive = path.size() >= 3 && ((path[0] | 0x20) >= 'a' && (path[0] | 0x20) <= 'z') && path[1] == ':' &&
                     (path[2] == '\\' || path[2] == '/');
  const bool unc = path.starts_with("\\\\") || path.starts_with("//");
  return drive || unc;
}

// Only ASCII letters change, whatever the locale; the bytes of multi-byte UTF-8 characters lie
// outside A to Z and stay intact.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The names a program called `name` may have: itself when it carries a program's
// extension, else with each of them in the order Windows tries them.
std::vector<std::string> ProgramNames(std::string_view name) {
  // "tool.EXE" is kept as it is, while "tool" gives "tool.com" and "tool.exe". A script is matched
  // only when its ".bat" or ".cmd" is spelled out, and another ending such as "tool.v1" still gets
  // the two extensions appended.
  const std::string lower = Lower(name);
  for (const char* ext : {".com", ".exe", ".bat", ".cmd"}) {
    if (lower.ends_with(ext)) return {std::string(name)};
  }
  return {std::string(name) + ".com", std::string(name) + ".exe"};
}

// There is no execute bit to test here; callers rely on ProgramNames having settled the extension.
bool IsRegularFile(const std::string& path) {
  Result<std::wstring> wpath = wide::FromUtf8(path);
  if (!wpath) return false;
  const DWORD attributes = GetFileAttributesW(wpath->c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::optional<std::string> FirstProgram(std::string_view path) {
  for (const std::string& candidate : ProgramNames(path)) {
    if (IsRegularFile(candidate)) return candidate;
  }
  return std::nullopt;
}

// The index is 64 bits in two halves and unique only within a volume, hence all three fields.
struct FileID {
  DWORD volume, high, low;
  bool operator==(const FileID&) const = default;
};

// What the path leads to, links followed.
std::optional<FileID> IDOf(const std::wstring& path) {
  // Asking for attributes alone and sharing everything lets the open succeed while the program
  // runs or others use the file. Backup semantics are what allow a directory to be opened, and
  // without the reparse-point flag links are followed.
  HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info;
  const bool ok = GetFileInformationByHandle(h, &info);
  CloseHandle(h);
  if (!ok) return std::nullopt;
  return FileID{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

std::optional<std::wstring> ModulePath() {
  std::wstring buf(MAX_PATH, L'\0');
  while (buf.size() <= 32768) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::nullopt;
    // When the buffer is too small the call cuts the path and returns the full buffer size, so
    // only a smaller result is complete. Otherwise the buffer doubles, from 260 to 520 and on.
    if (n < buf.size()) return buf.substr(0, n);
    buf.resize(buf.size() * 2);
  }
  return std::nullopt;
}

bool IsSelf(const std::string& path) {
  const auto self = ModulePath();
  Result<std::wstring> wpath = wide::FromUtf8(path);
  if (!self || !wpath) return false;
  const auto self_id = IDOf(*self);
  const auto other_id = IDOf(*wpath);
  return self_id && other_id && *self_id == *other_id;
}

// Made absolute against the working directory and cleaned lexically (".", "..", "/"),
// as Go's filepath.Abs would: a link anywhere in it stays a link.
std::optional<std::string> Absolute(const std::string& path) {
  Result<std::wstring> wpath = wide::FromUtf8(path);
  if (!wpath) return std::nullopt;
  // The first call returns the size with the terminating NUL, the second the length without it:
  // for "C:\a\b" 7, then 6. A second result of 7 or more means the path grew in between, for
  // example because the working directory changed.
  const DWORD n = GetFullPathNameW(wpath->c_str(), 0, nullptr, nullptr);
  if (n == 0) return std::nullopt;
  std::wstring full(n, L'\0');
  const DWORD got = GetFullPathNameW(wpath->c_str(), n, full.data(), nullptr);
  if (got == 0 || got >= n) return std::nullopt;
  full.resize(got);
  return wide::ToUtf8(full);
}

std::string_view PathEnv() {
  const char* p = std::getenv("PATH");
  return p != nullptr ? p : "";
}

}  // namespace

std::vector<std::string> Arguments(int argc, char** argv) {
  int n = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &n);
  // argc and argv serve only as the fallback when the system cannot split the command line.
  if (wargv == nullptr) return {argv, argv + argc};
  std::vector<std::string> args;
  for (int i = 0; i < n; ++i) args.push_back(wide::ToUtf8(wargv[i]));
  // The pointer array and its strings are one block, so a single LocalFree releases them, after
  // each string has been converted.
  LocalFree(wargv);
  return args;
}

std::optional<std::string> LookPath(std::string_view name, std::string_view path_env) {
  // Without this, an empty name would look for files called ".com" and ".exe" in each directory.
  if (name.empty()) return std::nullopt;
  // Split at ';' outside quotes, the quotes dropped: a directory whose name holds ';' is
  // listed quoted.
  std::string dir;
  bool quoted = false;
  for (std::size_t i = 0; i <= path_env.size(); ++i) {
    if (i < path_env.size() && (path_env[i] != ';' || quoted)) {
      if (path_env[i] == '"') {
        quoted = !quoted;
      } else {
        dir += path_env[i];
      }
      continue;
    }
    // Empty elements are skipped; they do not stand for the working directory as they do on POSIX.
    if (!dir.empty()) {
      if (!dir.ends_with('\\') && !dir.ends_with('/')) dir += '\\';
      if (auto found = FirstProgram(dir + std::string(name))) return found;
    }
    dir.clear();
  }
  return std::nullopt;
}

std::optional<std::string> LookPath(std::string_view name) { return LookPath(name, PathEnv()); }

void RecordArgv0(std::string_view argv0) { RecordedArgv0() = std::string(argv0); }

Result<std::string> SelfPath() { return SelfPathFor(RecordedArgv0(), PathEnv()); }

Result<std::string> SelfPathFor(std::string_view argv0, std::string_view path_env) {
  std::optional<std::string> started;
  if (HasSeparator(argv0)) {
    // A shell passes the name as typed, often without ".exe".
    started = FirstProgram(argv0);
  } else if (!argv0.empty()) {
    started = LookPath(argv0, path_env);
  }
  if (started) {
    if (auto absolute = Absolute(*started); absolute && IsSelf(*absolute)) return *absolute;
  }
  const auto self = ModulePath();
  if (!self) return Errorf("GetModuleFileNameW: %s", wide::SystemMessage(GetLastError()));
  return wide::ToUtf8(*self);
}

bool LeadsToSelf(std::string_view command) {
  // An absolute command is tested exactly as written, with no extension tried, unlike a bare name,
  // which LookPath completes.
  if (IsAbsolute(command)) return IsSelf(std::string(command));
  if (command.empty() || HasSeparator(command)) return false;
  const auto found = LookPath(command, PathEnv());
  return found && IsSelf(*found);
}

}  // namespace platform::executable
