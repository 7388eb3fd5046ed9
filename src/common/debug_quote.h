#pragma once

#include <string>
#include <string_view>

namespace pvl {

// Writes `text` (UTF-8) as a double-quoted literal: a backslash before '"' and '\',
// \t \r \n \0 for those characters, and \u{hex} (lower-case code point) for every other
// character that is not printable (categories Cc, Cf, Cs, Co, Cn, Zl, Zp, Zs but the space)
// or that is a grapheme extender (combining marks, joiners). Invalid UTF-8 bytes are shown
// as \x{hex}.
void append_debug_quoted(std::string& out, std::string_view text);
std::string debug_quoted(std::string_view text);

}  // namespace pvl
