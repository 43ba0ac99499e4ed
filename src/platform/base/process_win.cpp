#include <windows.h>

#include <string>
#include <thread>

#include "platform/base/executable.h"
#include "platform/base/format.h"
#include "platform/base/process.h"
#include "platform/base/wide.h"

namespace platform::process {

namespace {

// The longest command line CreateProcessW takes, its terminating NUL included.
constexpr std::size_t kMaxCommandLine = 32767;

struct OwnedHandle {
  HANDLE h = nullptr;
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE handle) : h(handle) {}
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() { Close(); }
  void Close() {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = nullptr;
  }
};

struct AttributeList {
  LPPROC_THREAD_ATTRIBUTE_LIST list = nullptr;
  std::string storage;
  ~AttributeList() {
    if (list != nullptr) DeleteProcThreadAttributeList(list);
  }
};

Error LastError(std::string_view what) { return Errorf("%s: %s", what, wide::SystemMessage(GetLastError())); }

// One argument as the C runtime's parser (and CommandLineToArgvW) reads it back: quoted
// when it is empty or holds a blank or a quote; inside quotes, a run of backslashes is
// doubled when a quote follows it (the argument's own, or the closing one).
void AppendQuoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') backslashes = backslashes * 2 + 1;
    line.append(backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

bool EndsWithNoCase(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  text.remove_prefix(text.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
    if (c != suffix[i]) return false;
  }
  return true;
}

// Reads a pipe to its end.
void ReadAll(HANDLE pipe, std::string& text) {
  char buf[65536];
  DWORD got = 0;
  while (ReadFile(pipe, buf, sizeof buf, &got, nullptr) && got > 0) text.append(buf, got);
}

// A pipe whose write end only the child gets: made inheritable here, and handed to that
// one child by the attribute list, so no other program this process starts holds it.
Result<> ChildPipe(OwnedHandle& read, OwnedHandle& write) {
  if (!CreatePipe(&read.h, &write.h, nullptr, 0)) return LastError("exec: pipe");
  if (!SetHandleInformation(write.h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) return LastError("exec: pipe");
  return {};
}

}  // namespace

std::string Completed::StatusText() const { return "exit status " + std::to_string(static_cast<unsigned>(exit_code)); }

Result<Completed> Run(const std::vector<std::string>& argv) {
  if (argv.empty()) return Error("exec: no command");
  const std::string& name = argv[0];
  std::optional<std::string> program;
  if (name.find_first_of("/\\:") != std::string::npos) {
    program = name;
  } else {
    program = executable::LookPath(name);
    if (!program) return Errorf("exec: %q: executable file not found in %%PATH%%", name);
  }
  if (EndsWithNoCase(*program, ".bat") || EndsWithNoCase(*program, ".cmd")) {
    return Errorf("exec: %q: a batch file is not run: cmd.exe would read its arguments again", name);
  }
  Result<std::wstring> application = wide::FromUtf8(*program);
  if (!application) return Errorf("fork/exec %s: %v", name, application.error());

  std::wstring line;
  for (const std::string& arg : argv) {
    // A NUL would end the argument, and with it the command line, early.
    if (arg.find('\0') != std::string::npos) return Errorf("fork/exec %s: an argument holds a NUL character", name);
    Result<std::wstring> warg = wide::FromUtf8(arg);
    if (!warg) return Errorf("fork/exec %s: %v", name, warg.error());
    if (!line.empty()) line += L' ';
    AppendQuoted(line, *warg);
  }
  if (line.size() >= kMaxCommandLine) return Errorf("fork/exec %s: the command line is too long", name);

  OwnedHandle out_r, out_w, err_r, err_w;
  if (Result<> made = ChildPipe(out_r, out_w); !made) return made.error();
  if (Result<> made = ChildPipe(err_r, err_w); !made) return made.error();
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  OwnedHandle in(
      CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr));
  if (in.h == INVALID_HANDLE_VALUE) return LastError("exec: NUL");

  HANDLE inherited[] = {in.h, out_w.h, err_w.h};
  AttributeList attributes;
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  attributes.storage.resize(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.storage.data());
  if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return LastError("exec: attributes");
  attributes.list = list;
  if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr,
                                 nullptr)) {
    return LastError("exec: attributes");
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = in.h;
  startup.StartupInfo.hStdOutput = out_w.h;
  startup.StartupInfo.hStdError = err_w.h;
  startup.lpAttributeList = list;
  PROCESS_INFORMATION info{};
  // The program is named in full, so CreateProcessW does no search of its own (which
  // would look in the working directory first).
  if (!CreateProcessW(application->c_str(), line.data(), nullptr, nullptr, TRUE, EXTENDED_STARTUPINFO_PRESENT, nullptr,
                      nullptr, &startup.StartupInfo, &info)) {
    return Errorf("fork/exec %s: %s", name, wide::SystemMessage(GetLastError()));
  }
  OwnedHandle process(info.hProcess);
  CloseHandle(info.hThread);
  in.Close();
  out_w.Close();
  err_w.Close();

  // Anonymous pipes have no overlapped reads: standard error is read on a thread of its
  // own, so a program that fills one pipe while we read the other never blocks.
  Completed done;
  std::thread err_reader(ReadAll, err_r.h, std::ref(done.stderr_text));
  ReadAll(out_r.h, done.stdout_text);
  err_reader.join();
  WaitForSingleObject(process.h, INFINITE);
  DWORD code = 0;
  if (!GetExitCodeProcess(process.h, &code)) return LastError("wait");
  done.exit_code = static_cast<int>(code);
  return done;
}

}  // namespace platform::process
