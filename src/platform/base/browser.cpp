/*
 * Turns a URL into an ordered list of argument vectors, the BROWSER commands before the system's
 * openers, and runs them until one succeeds. The system handler, where there is one, comes last.
 * Failures are gathered along the way and surface only if nothing worked.
 */
#include "platform/base/browser.h"

#include "platform/base/environment.h"
#include "platform/base/internal/browser_system.h"

namespace platform::browser {

namespace {

// Blanks are the only syntax here; quotes are ordinary characters, so a program path containing a
// space is split in two.
std::vector<std::string> Words(std::string_view command) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < command.size()) {
    while (i < command.size() && (command[i] == ' ' || command[i] == '\t')) ++i;
    std::size_t end = i;
    while (end < command.size() && command[end] != ' ' && command[end] != '\t') ++end;
    if (end > i) words.emplace_back(command.substr(i, end - i));
    i = end;
  }
  return words;
}

// One command of BROWSER, with the URL in place of every "%s" or, without one, after it.
std::vector<std::string> BrowserCommand(std::string_view command, const std::string& url) {
  // Splitting comes before the URL is inserted, so blanks in the URL cannot create further
  // arguments.
  std::vector<std::string> argv = Words(command);
  bool placed = false;
  for (std::string& word : argv) {
    // The search resumes behind the inserted URL; a URL that itself contains "%s" would otherwise
    // be expanded again without end.
    for (std::size_t at = word.find("%s"); at != std::string::npos; at = word.find("%s", at + url.size())) {
      word.replace(at, 2, url);
      placed = true;
    }
  }
  if (!placed) argv.push_back(url);
  return argv;
}

}  // namespace

std::vector<std::vector<std::string>> Openers(const std::string& url) {
  std::vector<std::vector<std::string>> openers;
  const std::string browser = environment::Get("BROWSER").value_or("");
  // An empty piece, as in "a::b" or an unset variable, yields no words and is skipped. For "a:b"
  // the pieces start at 0 and 2; then start becomes 4, past the size of 3, and the loop ends.
  for (std::size_t start = 0; start <= browser.size();) {
    std::size_t end = browser.find(detail::kBrowserListSeparator, start);
    if (end == std::string::npos) end = browser.size();
    const std::string_view command = std::string_view(browser).substr(start, end - start);
    if (!Words(command).empty()) openers.push_back(BrowserCommand(command, url));
    start = end + 1;
  }
  for (auto& opener : detail::SystemOpeners(url)) openers.push_back(std::move(opener));
  return openers;
}

// The URL is a placeholder: the list is built just to see whether it is empty, and nothing is run.
bool HaveOpener() { return detail::HasSystemHandler() || !Openers("http://127.0.0.1/").empty(); }

Result<> OpenURL(const std::string& url) {
  const std::vector<std::vector<std::string>> openers = Openers(url);
  const bool handler = detail::HasSystemHandler();
  if (openers.empty() && !handler)
    return Error("no browser opener: BROWSER names no command, and neither a WSL opener nor xdg-open is on PATH");
  std::string failures;
  for (const auto& opener : openers) {
    Result<> opened = detail::RunOpener(opener);
    if (opened) return {};
    failures += (failures.empty() ? "" : "; ") + opened.error().Message();
  }
  if (handler) {
    Result<> opened = detail::OpenWithSystemHandler(url);
    if (opened) return {};
    failures += (failures.empty() ? "" : "; ") + opened.error().Message();
  }
  return Error(failures);
}

}  // namespace platform::browser
