// Text at the Windows API's edge. Everything inside the program is UTF-8; the Windows
// backends (the *_win.cpp files of platform/) convert to UTF-16 right before a wide
// system call and back right after it. Only those files include this header.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace platform::wide {

// The UTF-16 form of `utf8`. Text that is not UTF-8 fails ("the text is not UTF-8")
// instead of being mangled into another path or argument.
Result<std::wstring> FromUtf8(std::string_view utf8);

// The UTF-8 form of what the system returned; unpaired surrogates (which Windows file
// names may hold) become U+FFFD.
std::string ToUtf8(std::wstring_view utf16);

// The system's message for a Win32 error code (GetLastError, WSAGetLastError), in UTF-8
// and without its trailing line break.
std::string SystemMessage(unsigned long code);

}  // namespace platform::wide
