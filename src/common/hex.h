#pragma once

#include <string>
#include <string_view>

namespace pvl {

// Lower-case hexadecimal text of `bytes`, two digits per byte.
std::string hex_encode(std::string_view bytes);

// Decodes hexadecimal text (0-9, a-f, A-F, two digits per byte, high digit first).
// Failures throw pvl::Error (without position): "Odd number of digits", tested before
// any character, then "Invalid character 'c' at position i" for the first byte that is
// no digit, shown as the Latin-1 character of its value in a character literal (\0 \t
// \r \n \\ \' by name, \u{hex} for characters that cannot be displayed).
std::string hex_decode(std::string_view text);

}  // namespace pvl
