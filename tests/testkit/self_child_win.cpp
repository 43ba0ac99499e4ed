/*
 * Lets the test program act as a small helper process. A static initializer parses the command
 * line and, when its first argument is kSelfChildFlag, passes everything to ChildMain and exits
 * with the result, so main is not reached. Positions are fixed: 1 is the flag, 2 the mode, and the
 * mode's own arguments start at 3.
 */
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "testkit/files.h"
#include "testkit/self_child.h"
#include "testkit/wide.h"

namespace testkit {

namespace {

// WriteFile may take fewer bytes than offered, so the loop goes on from what was taken. An error
// ends it silently and leaves the exit code as it is.
void ChildWrite(HANDLE h, const std::string& data) {
  for (std::size_t at = 0; at < data.size();) {
    DWORD wrote = 0;
    if (!::WriteFile(h, data.data() + at, static_cast<DWORD>(data.size() - at), &wrote, nullptr) || wrote == 0) return;
    at += wrote;
  }
}

// The NUL after each argument keeps empty ones visible: "a" and "" give the three bytes a, NUL,
// NUL.
std::string NulSeparated(const std::vector<std::wstring>& args, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < args.size(); ++i) out += detail::Narrow(args[i]) + '\0';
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
    // Base 0 reads 0x10 as 16, but a leading zero means octal: 010 gives 8.
    return static_cast<UINT>(std::wcstoul(args[3].c_str(), nullptr, 0));
  } else if (mode == L"flood" && args.size() > 4) {
    ChildWrite(out, std::string(std::wcstoul(args[3].c_str(), nullptr, 10), 'o'));
    ChildWrite(GetStdHandle(STD_ERROR_HANDLE), std::string(std::wcstoul(args[4].c_str(), nullptr, 10), 'e'));
    return 3;
  } else if (mode == L"self") {
    ChildWrite(out, ThisProgram());
  } else if (mode == L"stdin") {
    char buf[4096];
    DWORD got = 0;
    std::string all;
    while (::ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &got, nullptr) && got > 0) all.append(buf, got);
    ChildWrite(out, all);
  } else if (mode == L"handle" && args.size() > 3) {
    DWORD flags = 0;
    const auto h = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::wcstoull(args[3].c_str(), nullptr, 10)));
    return GetHandleInformation(h, &flags) ? 1 : 0;
  } else {
    // A known mode with too few arguments ends here too, since the counts are part of the
    // conditions above.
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

// Here rather than in files_win.cpp: the tests that start the child name it by this, and
// so link this file, whose check above a static library would otherwise leave out.
std::string ThisProgram() {
  // The longest path Windows has.
  std::wstring buf(32768, L'\0');
  // The returned length leaves out the NUL, so this cuts the buffer to the path; a failure returns
  // 0 and gives "".
  buf.resize(GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size())));
  return detail::Narrow(buf);
}

}  // namespace testkit
