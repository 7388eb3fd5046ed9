#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pvl {

// Writes `text` (UTF-8) as a double-quoted literal: a backslash before '"' and '\',
// \t \r \n \0 for those characters, and \u{hex} (lower-case code point) for every other
// character that is not printable (categories Cc, Cf, Cs, Co, Cn, Zl, Zp, Zs but the space)
// or that is a grapheme extender (combining marks, joiners). Invalid UTF-8 bytes are shown
// as \x{hex}.
void append_debug_quoted(std::string& out, std::string_view text);
// Writes the escape of one character (a Unicode scalar value) inside a literal delimited
// by `quote` ('"' for a string, '\'' for a character; only the delimiter is escaped of
// the two), by the rules above, and returns true; returns false, writing nothing, for a
// character shown as it is.
bool append_debug_escape(std::string& out, std::uint32_t cp, char quote);
std::string debug_quoted(std::string_view text);

}  // namespace pvl
