// The system's cryptography on Windows (CNG, bcrypt.dll), for the *_win.cpp files of
// platform/crypto alone.
#pragma once

#include <windows.h>

#include <bcrypt.h>

#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace platform::cng {

// The system's provider of `algorithm` (a BCRYPT_*_ALGORITHM name), opened on the first
// call for it and kept for the life of the process.
Result<BCRYPT_ALG_HANDLE> Provider(const wchar_t* algorithm);

// The digest of `parts` taken one after another, with the hash `algorithm`.
Result<std::string> Hash(const wchar_t* algorithm, std::initializer_list<std::string_view> parts);

// "<what> failed (NTSTATUS 0x...)".
Error StatusError(std::string_view what, NTSTATUS status);

}  // namespace platform::cng
