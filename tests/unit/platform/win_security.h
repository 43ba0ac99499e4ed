// What the Windows tests of files ask of the system itself, without our own code.
#pragma once

#include <aclapi.h>
#include <windows.h>

#include <filesystem>
#include <string>

namespace platform::testwin {

// A path's name in UTF-8 (path::string() is in the ANSI code page, which cannot hold
// every name).
inline std::string Utf8(const std::filesystem::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

// Whether these tests run under Wine, which keeps no DACL of its own for a file (it
// makes one up from the Unix mode bits: the owner, SYSTEM and Everyone), never reports
// a DACL as protected and keeps no read-only attribute on folders.
inline bool UnderWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// Whether the file's DACL is protected (takes nothing from its folder), as the system
// reports it.
inline bool DaclProtected(const std::filesystem::path& p) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  PACL acl = nullptr;
  if (GetNamedSecurityInfoW(p.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &acl, nullptr,
                            &sd) != ERROR_SUCCESS) {
    return false;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd, &control, &revision);
  LocalFree(sd);
  return (control & SE_DACL_PROTECTED) != 0;
}

}  // namespace platform::testwin
