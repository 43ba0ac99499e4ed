#include <windows.h>

#include "platform/base/home.h"
#include "platform/base/wide.h"

namespace platform::home {

namespace {

// The variable as the system holds it, in UTF-8 (the C library's narrow copy is in the
// ANSI code page, which cannot hold every name); empty when unset.
std::string EnvVar(const wchar_t* name) {
  std::wstring value(256, L'\0');
  for (;;) {
    const DWORD n = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) return {};
    if (n < value.size()) {
      value.resize(n);
      return wide::ToUtf8(value);
    }
    value.resize(n);
  }
}

DWORD Attributes(const std::string& path) {
  auto w = wide::FromUtf8(path);
  return w ? GetFileAttributesW(w->c_str()) : INVALID_FILE_ATTRIBUTES;
}

}  // namespace

// client-go's rule, so that this program reads and writes the kubeconfig kubectl uses.
Result<std::string> KubeHome() {
  const std::string home = EnvVar(L"HOME"), drive = EnvVar(L"HOMEDRIVE"), path = EnvVar(L"HOMEPATH"),
                    profile = EnvVar(L"USERPROFILE");
  const std::string drive_path = !drive.empty() && !path.empty() ? drive + path : "";
  // %HOMEDRIVE%%HOMEPATH% before %USERPROFILE% here, as kubectl has always looked.
  for (const std::string& dir : {home, drive_path, profile}) {
    if (!dir.empty() && Attributes(dir + "\\.kube\\config") != INVALID_FILE_ATTRIBUTES) return dir;
  }
  std::string first_set, first_existing;
  for (const std::string& dir : {home, profile, drive_path}) {
    if (dir.empty()) continue;
    if (first_set.empty()) first_set = dir;
    const DWORD attrs = Attributes(dir);
    if (attrs == INVALID_FILE_ATTRIBUTES) continue;
    if (first_existing.empty()) first_existing = dir;
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) && !(attrs & FILE_ATTRIBUTE_READONLY)) return dir;
  }
  if (!first_existing.empty()) return first_existing;
  if (!first_set.empty()) return first_set;
  return Error("none of %HOME%, %HOMEDRIVE%%HOMEPATH% and %USERPROFILE% is defined");
}

std::string UserHome(const EnvLookup& env) {
  if (auto profile = env("USERPROFILE"); profile && !profile->empty()) return *profile;
  const auto path = env("HOMEPATH");
  if (!path || path->empty()) return "";
  return env("HOMEDRIVE").value_or("") + *path;
}

char PathListSeparator() { return ';'; }

}  // namespace platform::home
