#include <windows.h>

#include <algorithm>
#include <mutex>
#include <streambuf>

#include "platform/base/internal/write_through.h"
#include "platform/base/stdio.h"

namespace platform {

namespace {

bool IsConsole(HANDLE h) {
  DWORD mode = 0;
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetFileType(h) == FILE_TYPE_CHAR && GetConsoleMode(h, &mode);
}

// The length of the longest prefix of `text` that ends on a whole UTF-8 sequence: a
// sequence cut by the end of one write is completed by the next.
std::size_t WholeUtf8(std::string_view text) {
  for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    const auto c = static_cast<unsigned char>(text[text.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return need > back ? text.size() - back : text.size();
  }
  return text.size();
}

// Standard output or error: a console is written in UTF-16 (WriteConsoleW), whatever its
// code page; anything else (a pipe, a file) gets the bytes.
class StdHandleOutBuf : public detail::WriteThroughBuf {
 public:
  explicit StdHandleOutBuf(DWORD which) : which_(which) {}

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    // The handle is asked for on every write: it may have been redirected meanwhile.
    HANDLE h = GetStdHandle(which_);
    if (IsConsole(h)) return WriteUtf16(h, std::string_view(s, static_cast<std::size_t>(n))) ? n : 0;
    std::streamsize done = 0;
    while (done < n) {
      DWORD wrote = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<std::streamsize>(n - done, 1 << 30));
      if (!WriteFile(h, s + done, chunk, &wrote, nullptr) || wrote == 0) break;
      done += wrote;
    }
    return done;
  }

 private:
  bool WriteUtf16(HANDLE h, std::string_view text) {
    std::lock_guard<std::mutex> lock(mu_);
    pending_.append(text);
    const std::size_t whole = WholeUtf8(pending_);
    std::wstring wtext;
    if (whole > 0) {
      // Invalid bytes show as U+FFFD rather than dropping the whole text.
      const int n = MultiByteToWideChar(CP_UTF8, 0, pending_.data(), static_cast<int>(whole), nullptr, 0);
      wtext.resize(static_cast<std::size_t>(n));
      MultiByteToWideChar(CP_UTF8, 0, pending_.data(), static_cast<int>(whole), wtext.data(), n);
    }
    pending_.erase(0, whole);
    for (std::size_t at = 0; at < wtext.size();) {
      DWORD wrote = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(wtext.size() - at, 16384));
      if (!WriteConsoleW(h, wtext.data() + at, chunk, &wrote, nullptr) || wrote == 0) return false;
      at += wrote;
    }
    return true;
  }

  DWORD which_;
  std::mutex mu_;
  std::string pending_;  // the start of a UTF-8 sequence the next write completes
};

// Standard input: a console is read in UTF-16 (ReadConsoleW) and handed on in UTF-8;
// anything else as its bytes.
class StdInBuf : public std::streambuf {
 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
    buf_.clear();
    if (IsConsole(h)) {
      ReadUtf16(h);
    } else {
      char bytes[4096];
      DWORD got = 0;
      if (ReadFile(h, bytes, sizeof bytes, &got, nullptr)) buf_.assign(bytes, got);
    }
    if (buf_.empty()) return traits_type::eof();
    setg(buf_.data(), buf_.data(), buf_.data() + buf_.size());
    return traits_type::to_int_type(*gptr());
  }

 private:
  void ReadUtf16(HANDLE h) {
    wchar_t wbuf[1024];
    DWORD got = 0;
    if (!ReadConsoleW(h, wbuf, 1023, &got, nullptr) || got == 0) return;
    // A pair of surrogates cut by the buffer's end is completed before converting.
    if (wbuf[got - 1] >= 0xD800 && wbuf[got - 1] <= 0xDBFF) {
      DWORD more = 0;
      if (ReadConsoleW(h, wbuf + got, 1, &more, nullptr)) got += more;
    }
    // Ctrl-Z at the start of a line is the console's end of input.
    if (wbuf[0] == 0x1A) return;
    const int n = WideCharToMultiByte(CP_UTF8, 0, wbuf, static_cast<int>(got), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return;
    buf_.resize(static_cast<std::size_t>(n));
    WideCharToMultiByte(CP_UTF8, 0, wbuf, static_cast<int>(got), buf_.data(), n, nullptr, nullptr);
  }

  std::string buf_;
};

}  // namespace

bool StdinIsTerminal() { return IsConsole(GetStdHandle(STD_INPUT_HANDLE)); }

std::ostream& Stdout() {
  static StdHandleOutBuf buf(STD_OUTPUT_HANDLE);
  static std::ostream out(&buf);
  return out;
}

std::ostream& Stderr() {
  static StdHandleOutBuf buf(STD_ERROR_HANDLE);
  static std::ostream err(&buf);
  return err;
}

std::istream& Stdin() {
  static StdInBuf buf;
  static std::istream in(&buf);
  return in;
}

}  // namespace platform
