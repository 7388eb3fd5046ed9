/*
 * Fixes the results and the exact error texts of the base64 and hex codecs. Two helpers turn a
 * thrown Error into its message, with "ok" standing for a successful decode, so failures can be
 * listed in tables. Some inputs have several problems at once; these settle which error is
 * reported, so reordering the checks inside a decoder can break the tests.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/base64.h"
#include "common/error.h"
#include "common/hex.h"

namespace pvl::common_base64_hex_test {
namespace {

std::string base64_failure(std::string_view text) {
  try {
    base64_decode(text);
    return "ok";
  } catch (const Error& error) {
    EXPECT_EQ(error.line(), 0u);
    return error.message();
  }
}

std::string hex_failure(std::string_view text) {
  try {
    hex_decode(text);
    return "ok";
  } catch (const Error& error) {
    return error.message();
  }
}

TEST(Base64, RoundTripsEveryLengthWithAndWithoutPadding) {
  std::string bytes;
  // Pass n works on n bytes, because the next byte is appended at the end of the body. Lengths 0
  // to 39 cover each remainder modulo 3, and so encodings with no, one and two padding characters.
  for (int n = 0; n < 40; ++n) {
    const std::string encoded = base64_encode(bytes);
    EXPECT_EQ(encoded.size() % 4, 0u);
    EXPECT_EQ(base64_decode(encoded), bytes) << encoded;
    std::string unpadded = encoded;
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
    EXPECT_EQ(base64_decode(unpadded), bytes) << unpadded;
    // The cast keeps the low eight bits: n = 0 gives 200, n = 1 gives 237, and n = 2 gives 274,
    // stored as 18. Bytes above 127 are thus covered too.
    bytes += static_cast<char>(n * 37 + 200);
  }
  EXPECT_EQ(base64_encode("hello"), "aGVsbG8=");
  EXPECT_EQ(base64_decode("aGVsbG8"), "hello");
  // Two symbols would take two padding characters; a single one is accepted as well.
  EXPECT_EQ(base64_decode("AA="), std::string("\0", 1));
  // Covers the last two symbols of the standard alphabet, values 62 and 63. The URL-safe '-' and
  // '_' are rejected in the error table.
  EXPECT_EQ(base64_decode("+/+/"), "\xfb\xff\xbf");
}

TEST(Base64, ErrorsAndTheirPrecedence) {
  // Offsets count from zero and bytes are given in decimal. "AAAAA" leaves one symbol after a full
  // group, and its six bits cannot form a byte. In "AB==" two symbols give 12 bits, of which 8
  // form the byte; B has value 1, so the four unused bits are 0001 instead of zero, and the error
  // names byte 66 at offset 1.
  const struct {
    const char* input;
    const char* expected;
  } cases[] = {
      {"A", "Encoded text cannot have a 6-bit remainder."},
      {"AAAAA", "Encoded text cannot have a 6-bit remainder."},
      {"AAAA=", "Encoded text cannot have a 6-bit remainder."},
      {"AB===", "Encoded text cannot have a 6-bit remainder."},
      // The length is judged before any other byte, unless the last byte is invalid.
      {"A-AAAAAAA", "Encoded text cannot have a 6-bit remainder."},
      {"AAAA\n", "Invalid byte 10, offset 4."},
      {"AAAAAAAA-", "Invalid byte 45, offset 8."},
      {"AB-D", "Invalid byte 45, offset 2."},
      {"AB_D", "Invalid byte 95, offset 2."},
      {"A=AA", "Invalid byte 61, offset 1."},
      {"=AAA", "Invalid byte 61, offset 0."},
      {"AA=A", "Invalid byte 61, offset 2."},
      {"AAA=AAAA", "Invalid byte 61, offset 3."},
      {"AA==AA==", "Invalid byte 61, offset 2."},
      {"AAAA====", "Invalid byte 61, offset 4."},
      {"AAAA=AAAAAAAAAAA", "Invalid byte 61, offset 4."},
      {"AB=-", "Invalid byte 61, offset 2."},
      {"AB-=", "Invalid byte 45, offset 2."},
      // An invalid byte anywhere is reported before the unused bits of the last symbol.
      {"A-AAAAAAAAB=", "Invalid byte 45, offset 1."},
      {"AB==", "Invalid last symbol 66, offset 1."},
      {"AB", "Invalid last symbol 66, offset 1."},
      {"AAB=", "Invalid last symbol 66, offset 2."},
      {"AAAAAAAAAAB=", "Invalid last symbol 66, offset 10."},
      {"AAAA AAA", "Invalid byte 32, offset 4."},
      {"\xc3\xa9\xc3\xa9", "Invalid byte 195, offset 0."},
  };
  for (const auto& c : cases) EXPECT_EQ(base64_failure(c.input), c.expected) << c.input;
  EXPECT_EQ(base64_failure(""), "ok");
  // The same shape as the rejected "AB==", but here the unused bits are zero.
  EXPECT_EQ(base64_decode("AA=="), std::string("\0", 1));
}

TEST(Hex, DecodesBothCasesAndEncodesLowerCase) {
  EXPECT_EQ(hex_decode(""), "");
  EXPECT_EQ(hex_decode("0aFf10"), "\x0a\xff\x10");
  EXPECT_EQ(hex_encode("\x0a\xff\x10"), "0aff10");
  // Holds each byte value once, including zero and those that are negative where char is signed.
  const std::string all = [] {
    std::string s;
    for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
    return s;
  }();
  EXPECT_EQ(hex_decode(hex_encode(all)), all);
}

TEST(Hex, ErrorsAndTheirPrecedence) {
  // An odd length is reported before any bad character, as "zz1" shows, and otherwise the first
  // bad character wins. A byte is shown as the character with the same number, so 0xc3 appears as
  // U+00C3, encoded c3 83, and is not joined with the byte after it. Literals are split, as in
  // "\x01" "0", because the hex escape would otherwise take in the following digit.
  const struct {
    // A std::string because one input contains a zero byte, where a C string would end.
    std::string input;
    const char* expected;
  } cases[] = {
      {"abc", "Odd number of digits"},
      {"zz1", "Odd number of digits"},
      {"0x12", "Invalid character 'x' at position 1"},
      {std::string(10, 'a') + "g" + std::string(53, 'a'), "Invalid character 'g' at position 10"},
      {"g0z0", "Invalid character 'g' at position 0"},
      {"\t0", "Invalid character '\\t' at position 0"},
      {"0\n", "Invalid character '\\n' at position 1"},
      {"\r0", "Invalid character '\\r' at position 0"},
      {std::string("0\0", 2), "Invalid character '\\0' at position 1"},
      {"'0", "Invalid character '\\'' at position 0"},
      {"\\0", "Invalid character '\\\\' at position 0"},
      {"\"0", "Invalid character '\"' at position 0"},
      {" 0", "Invalid character ' ' at position 0"},
      {"\x01"
       "0",
       "Invalid character '\\u{1}' at position 0"},
      {"\x7f"
       "0",
       "Invalid character '\\u{7f}' at position 0"},
      {"\x85"
       "0",
       "Invalid character '\\u{85}' at position 0"},
      {"\xa0"
       "0",
       "Invalid character '\\u{a0}' at position 0"},
      {"\xad"
       "0",
       "Invalid character '\\u{ad}' at position 0"},
      {"\xc3\xa9", "Invalid character '\xc3\x83' at position 0"},
      {"00\xff"
       "0",
       "Invalid character '\xc3\xbf' at position 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex_failure(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace pvl::common_base64_hex_test
