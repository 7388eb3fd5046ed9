#pragma once

#include <string>
#include <string_view>

namespace pvl {

// Base64 with the standard alphabet ('+', '/'); '=' padding written by the encoder.
std::string base64_encode(std::string_view bytes);

// Decodes Base64 text; the '=' padding may be present or left out. Failures throw
// pvl::Error (without position) with one of:
//   "Invalid byte B, offset O." for a byte outside the alphabet or a misplaced '=';
//   "Encoded text cannot have a 6-bit remainder." when the length is one more than a
//     multiple of four (unless the last byte is outside the alphabet and not '=',
//     which is then reported as an invalid byte);
//   "Invalid last symbol B, offset O." when the last symbol has non-zero unused bits.
// B is the byte's decimal value, O its zero-based offset. The input is checked in
// blocks of eight: every block but the last is checked byte by byte first, then the
// last block with its padding, then the unused bits.
std::string base64_decode(std::string_view text);

}  // namespace pvl
