/*
 * Converts between bytes and base64 text with one encoder and one decoder shared by both
 * alphabets. The public functions at the end only choose the alphabet, the padding rule and
 * whether line breaks are skipped. Decoding looks characters up in reverse tables, which are built
 * from the same alphabet strings that encoding indexes, so the two directions cannot drift apart.
 */
#include "platform/base/base64.h"

#include <array>

#include "platform/base/format.h"

namespace platform::base64 {

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Three bytes become four characters of six bits each; one or two leftover bytes become two or
// three. The single byte "M" (0x4D) splits into 19 and 16, giving "TQ==" with padding and "TQ"
// without.
std::string Encode(std::string_view data, const char* alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters. Unpadded output may
  // need fewer.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // Where char is signed, a byte such as 0xFF would widen to a negative number and spoil the bits
  // of its neighbours in v; the cast prevents that.
  auto byte = [&](size_t k) { return static_cast<unsigned char>(data[k]); };
  for (; i + 3 <= data.size(); i += 3) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    unsigned v = byte(i) << 16;
    if (rest == 2) v |= byte(i + 1) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

// Inverts an alphabet: each character's entry holds its 6-bit value, and -1 marks everything else.
// '=' is in neither alphabet, so unpadded decoding rejects it through this table.
std::array<signed char, 256> Table(const char* alphabet) {
  std::array<signed char, 256> t{};
  t.fill(-1);
  for (int k = 0; k < 64; ++k) t[static_cast<unsigned char>(alphabet[k])] = static_cast<signed char>(k);
  return t;
}

Error Illegal(size_t offset) { return Error(Sprintf("illegal base64 data at input byte %d", offset)); }

// Decodes quads; `padded` requires the length to be a multiple of four with '='
// padding, otherwise a trailing partial quad of 2 or 3 characters is accepted.
Result<std::string> Decode(std::string_view text, const std::array<signed char, 256>& table, bool padded,
                           bool ignore_newlines) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  unsigned acc = 0;
  int n = 0;       // characters in the current quad
  int pads = 0;    // '=' seen
  size_t pos = 0;  // offset of the character being read
  size_t last_quad_start = 0;
  for (; pos < text.size(); ++pos) {
    char c = text[pos];
    if (ignore_newlines && (c == '\n' || c == '\r')) continue;
    if (n == 0) last_quad_start = pos;
    if (padded && c == '=') {
      // Two characters (12 bits) are the least that yield a byte, so '=' cannot stand first or
      // second in a quad.
      if (n < 2) return Illegal(pos);
      ++pads;
      ++n;
      // Leaving by break keeps pos on the closing '=', which is why the check of the tail starts
      // at pos + 1.
      if (n == 4) break;
      continue;
    }
    // Data cannot resume after padding: in "TQ=A" the offset reported is that of the "A".
    if (pads > 0) return Illegal(pos);
    signed char v = table[static_cast<unsigned char>(c)];
    if (v < 0) return Illegal(pos);
    acc = (acc << 6) | static_cast<unsigned>(v);
    if (++n == 4) {
      out += static_cast<char>((acc >> 16) & 0xFF);
      out += static_cast<char>((acc >> 8) & 0xFF);
      out += static_cast<char>(acc & 0xFF);
      acc = 0;
      n = 0;
    }
  }
  if (pads > 0) {
    // Only newlines may follow the padding.
    for (size_t k = pos + 1; k < text.size(); ++k) {
      if (!(ignore_newlines && (text[k] == '\n' || text[k] == '\r'))) return Illegal(k);
    }
    int data_chars = 4 - pads;
    acc <<= 6 * (4 - data_chars);
    out += static_cast<char>((acc >> 16) & 0xFF);
    if (data_chars == 3) out += static_cast<char>((acc >> 8) & 0xFF);
    return out;
  }
  if (n == 0) return out;
  // A lone leftover character carries six bits, too few for a byte. In unpadded "TWFuT" the last
  // quad starts at 4, so the error names byte 5.
  if (padded || n == 1) return Illegal(padded ? text.size() : last_quad_start + 1);
  // Moves the partial quad up to where a full one would have its bits: "TQ" gives 0x4D0, shifted
  // by 12 to 0x4D0000, whose top byte is "M".
  acc <<= 6 * (4 - n);
  out += static_cast<char>((acc >> 16) & 0xFF);
  if (n == 3) out += static_cast<char>((acc >> 8) & 0xFF);
  return out;
}

// The static is filled on the first call, once even when threads race, and then shared by
// reference.
const std::array<signed char, 256>& StdTable() {
  static const auto t = Table(kStd);
  return t;
}
const std::array<signed char, 256>& URLTable() {
  static const auto t = Table(kURL);
  return t;
}

}  // namespace

std::string StdEncode(std::string_view data) { return Encode(data, kStd, true); }
Result<std::string> StdDecode(std::string_view text) { return Decode(text, StdTable(), true, true); }
std::string RawURLEncode(std::string_view data) { return Encode(data, kURL, false); }
Result<std::string> RawURLDecode(std::string_view text) { return Decode(text, URLTable(), false, false); }

}  // namespace platform::base64
