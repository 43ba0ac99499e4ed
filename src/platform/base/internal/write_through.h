// The unbuffered output stream buffer under Stdout() and Stderr(): each system's
// backend says how a run of bytes is written (xsputn); a single character is such a run.
#pragma once

#include <streambuf>

namespace platform::detail {

class WriteThroughBuf : public std::streambuf {
 protected:
  int_type overflow(int_type ch) override {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    char c = traits_type::to_char_type(ch);
    return xsputn(&c, 1) == 1 ? ch : traits_type::eof();
  }
};

}  // namespace platform::detail
