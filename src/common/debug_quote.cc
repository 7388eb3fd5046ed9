#include "common/debug_quote.h"

#include <cstdint>

#include "common/unicode_tables.h"

namespace pvl {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_hex_escape(std::string& out, const char* lead, std::uint32_t value) {
  char digits[8];
  int n = 0;
  do {
    digits[n++] = kHex[value & 0xf];
    value >>= 4;
  } while (value != 0);
  out += lead;
  while (n > 0) out += digits[--n];
  out += '}';
}

// Decodes one UTF-8 sequence at `text[i]`; returns its length, or 0 when the bytes
// there are not a well-formed sequence.
std::size_t decode_utf8(std::string_view text, std::size_t i, std::uint32_t& cp) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len = 0;
  std::uint32_t min = 0;
  if ((b0 & 0xe0) == 0xc0) {
    len = 2, cp = b0 & 0x1f, min = 0x80;
  } else if ((b0 & 0xf0) == 0xe0) {
    len = 3, cp = b0 & 0x0f, min = 0x800;
  } else if ((b0 & 0xf8) == 0xf0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > text.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return len;
}

// Characters shown as-is inside a quoted literal: everything printable that is not a
// grapheme extender (a combining mark would otherwise attach to the character before it,
// or to the quote). The tables follow the Unicode version of common/unicode_tables.h.
bool is_printable(std::uint32_t cp) {
  return unicode::is_printable(cp) && !unicode::is_grapheme_extend(cp);
}

}  // namespace

bool append_debug_escape(std::string& out, std::uint32_t cp, char quote) {
  switch (cp) {
    case '\\':
      out += "\\\\";
      return true;
    case '\t':
      out += "\\t";
      return true;
    case '\r':
      out += "\\r";
      return true;
    case '\n':
      out += "\\n";
      return true;
    case 0:
      out += "\\0";
      return true;
    default:
      break;
  }
  if (cp == static_cast<unsigned char>(quote)) {
    out += '\\';
    out += quote;
    return true;
  }
  if (is_printable(cp)) return false;
  append_hex_escape(out, "\\u{", cp);
  return true;
}

void append_debug_quoted(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    std::uint32_t cp = 0;
    const std::size_t len = decode_utf8(text, i, cp);
    if (len == 0) {
      append_hex_escape(out, "\\x{", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    if (!append_debug_escape(out, cp, '"')) out.append(text.substr(i, len));
    i += len;
  }
  out += '"';
}

std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_debug_quoted(out, text);
  return out;
}

}  // namespace pvl
