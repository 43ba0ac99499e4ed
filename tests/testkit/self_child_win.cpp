#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "testkit/self_child.h"

namespace testkit {

namespace {

std::string ChildUtf8(const std::wstring& text) {
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0)
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

void ChildWrite(HANDLE h, const std::string& data) {
  for (std::size_t at = 0; at < data.size();) {
    DWORD wrote = 0;
    if (!WriteFile(h, data.data() + at, static_cast<DWORD>(data.size() - at), &wrote, nullptr) || wrote == 0) return;
    at += wrote;
  }
}

std::string NulSeparated(const std::vector<std::wstring>& args, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < args.size(); ++i) out += ChildUtf8(args[i]) + '\0';
  return out;
}

UINT ChildMain(const std::vector<std::wstring>& args) {
  const std::wstring mode = args.size() > 2 ? args[2] : L"";
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (mode == L"args") {
    ChildWrite(out, NulSeparated(args, 3));
  } else if (mode == L"record" && args.size() > 3) {
    HANDLE file = CreateFileW(args[3].c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 2;
    ChildWrite(file, NulSeparated(args, 4));
    CloseHandle(file);
  } else if (mode == L"exit" && args.size() > 3) {
    return static_cast<UINT>(std::wcstoul(args[3].c_str(), nullptr, 0));
  } else if (mode == L"flood" && args.size() > 4) {
    ChildWrite(out, std::string(std::wcstoul(args[3].c_str(), nullptr, 10), 'o'));
    ChildWrite(GetStdHandle(STD_ERROR_HANDLE), std::string(std::wcstoul(args[4].c_str(), nullptr, 10), 'e'));
    return 3;
  } else if (mode == L"self") {
    wchar_t path[32768];
    const DWORD n = GetModuleFileNameW(nullptr, path, 32768);
    ChildWrite(out, ChildUtf8(std::wstring(path, n)));
  } else if (mode == L"stdin") {
    char buf[4096];
    DWORD got = 0;
    std::string all;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &got, nullptr) && got > 0) all.append(buf, got);
    ChildWrite(out, all);
  } else if (mode == L"handle" && args.size() > 3) {
    DWORD flags = 0;
    const auto h = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::wcstoull(args[3].c_str(), nullptr, 10)));
    return GetHandleInformation(h, &flags) ? 1 : 0;
  } else {
    return 125;
  }
  return 0;
}

// Runs before main: a child never reaches the test runner.
[[maybe_unused]] const bool kChildChecked = [] {
  int n = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wargv == nullptr) return false;
  std::vector<std::wstring> args(wargv, wargv + n);
  LocalFree(wargv);
  std::wstring flag;
  for (const char* c = kSelfChildFlag; *c != '\0'; ++c) flag += static_cast<wchar_t>(*c);
  if (args.size() < 2 || args[1] != flag) return false;
  ExitProcess(ChildMain(args));
}();

}  // namespace

std::string SelfProgram() {
  wchar_t path[32768];
  const DWORD n = GetModuleFileNameW(nullptr, path, 32768);
  return ChildUtf8(std::wstring(path, n));
}

}  // namespace testkit
