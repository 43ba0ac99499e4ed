#include <windows.h>
// After windows.h, which they need.
#include <objbase.h>
#include <shellapi.h>

#include "platform/base/browser.h"
#include "platform/base/format.h"
#include "platform/base/internal/browser_system.h"
#include "platform/base/process.h"
#include "platform/base/stdio.h"
#include "platform/base/wide.h"

namespace platform::browser {

bool UnderWSL() { return false; }

namespace detail {

// A Windows path holds ':' after its drive letter.
const char kBrowserListSeparator = ';';

std::vector<std::vector<std::string>> SystemOpeners(const std::string&) { return {}; }

Result<> RunOpener(const std::vector<std::string>& argv) {
  Result<process::Completed> done = process::Run(argv);
  if (!done) return done.error();
  Stderr() << done->stdout_text << done->stderr_text;
  if (done->Success()) return {};
  return Errorf("%s: %s", argv[0], done->StatusText());
}

bool HasSystemHandler() { return true; }

Result<> OpenWithSystemHandler(const std::string& url) {
  // The default handler opens whatever it is given, a program's path included: only a
  // web address may reach it.
  std::string scheme = url.substr(0, url.find(':'));
  for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (scheme != "http" && scheme != "https") return Error("the system's URL handler opens only http and https URLs");
  Result<std::wstring> wurl = wide::FromUtf8(url);
  if (!wurl) return Errorf("the system's URL handler: %v", wurl.error());
  // Handlers may be shell extensions, which need COM on the calling thread.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = wurl->c_str();
  info.nShow = SW_SHOWNORMAL;
  const bool opened = ShellExecuteExW(&info);
  const DWORD code = GetLastError();
  if (SUCCEEDED(com)) CoUninitialize();
  if (!opened) return Errorf("the system's URL handler: %s", wide::SystemMessage(code));
  return {};
}

}  // namespace detail
}  // namespace platform::browser
