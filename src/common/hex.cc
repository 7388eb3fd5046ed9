/*
 * Converts between bytes and hexadecimal text. Decoding goes pair by pair and throws at the first
 * bad byte, so a caller never receives a partial result.
 */
#include "common/hex.h"

#include <cstdint>

#include "common/debug_quote.h"
#include "common/error.h"

namespace pvl {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

int digit_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte as a character literal of the Latin-1 character with its value.
std::string char_literal(unsigned char c) {
  std::string out = "'";
  const bool escaped = append_debug_escape(out, c, '\'');
  if (!escaped && c < 0x80) {
    out += static_cast<char>(c);
  } else if (!escaped) {  // the character's two UTF-8 bytes
    // A value from 0x80 to 0xff fits in two UTF-8 bytes: 0xe9 becomes 0xc3 (0xc0 | 3) and 0xa9
    // (0x80 | 0x29).
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
  out += '\'';
  return out;
}

}  // namespace

std::string hex_encode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char b : bytes) {
    // Plain char may be signed; without the cast a byte from 0x80 up could give a negative index
    // into kDigits.
    const auto c = static_cast<unsigned char>(b);
    out += kDigits[c >> 4];
    out += kDigits[c & 0xf];
  }
  return out;
}

std::string hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) throw Error("Odd number of digits");
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int pair[2];
    for (std::size_t k = 0; k < 2; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      pair[k] = digit_value(c);
      if (pair[k] < 0)
        throw Error("Invalid character " + char_literal(c) + " at position " + std::to_string(i + k));
    }
    // The shift binds tighter than the or: "4f" gives 4 << 4 | 15 = 79.
    out += static_cast<char>(pair[0] << 4 | pair[1]);
  }
  return out;
}

}  // namespace pvl
