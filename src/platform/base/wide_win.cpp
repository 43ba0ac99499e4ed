/*
 * Implements the UTF-8 and UTF-16 conversions with the Win32 converters, each called twice: once
 * without a buffer to learn the size, then again to fill a string of that size. Lengths are passed
 * explicitly, so the input needs no terminator and the result counts none. SystemMessage builds on
 * ToUtf8.
 */
#include "platform/base/wide.h"

#include <windows.h>

#include <climits>

#include "platform/base/format.h"

namespace platform::wide {

Result<std::wstring> FromUtf8(std::string_view utf8) {
  // The converter fails on a length of zero, which would otherwise be reported as text that is not
  // UTF-8.
  if (utf8.empty()) return std::wstring();
  if (utf8.size() > INT_MAX) return Errorf("a text of %zu bytes is too long for the system", utf8.size());
  const int size = static_cast<int>(utf8.size());
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, nullptr, 0);
  // The text itself stays out of the message: it may be an argument that carries a secret.
  if (n <= 0) return Error("the text is not UTF-8");
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, out.data(), n);
  return out;
}

std::string ToUtf8(std::wstring_view utf16) {
  // The converter takes its length as an int. There is no error to return here, so an oversized
  // input or a failed conversion yields an empty string.
  if (utf16.empty() || utf16.size() > INT_MAX) return {};
  const int size = static_cast<int>(utf16.size());
  const int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, out.data(), n, nullptr, nullptr);
  return out;
}

std::string SystemMessage(unsigned long code) {
  wchar_t* text = nullptr;
  const DWORD n =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message;
  if (n > 0 && text != nullptr) message = ToUtf8(std::wstring_view(text, n));
  // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate `text`, which the caller must release
  // with LocalFree; by now `message` holds its own copy.
  if (text != nullptr) LocalFree(text);
  while (!message.empty() &&
         (message.back() == '\n' || message.back() == '\r' || message.back() == ' ' || message.back() == '.')) {
    message.pop_back();
  }
  // Reached when the system has no text for the code, or when nothing remains after trimming.
  if (message.empty()) return Sprintf("system error %d", static_cast<long long>(code));
  return message;
}

}  // namespace platform::wide
