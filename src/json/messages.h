#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace pvl::json {

// The texts of read failures. Errors built here carry no position; a reader over text
// gives them the position at which it stands when they pass through it.

// A number as the tokenizer classifies it: an integer that fits u64, a negative integer
// that fits i64, or anything else as a 64-bit float.
struct Number {
  enum class Kind : std::uint8_t { U64, I64, F64 };
  Kind kind = Kind::U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// "integer `5`", "integer `-1`", "floating point `1.5`".
std::string describe_number(const Number& number);
// "string " followed by the text as a double-quoted literal.
std::string describe_string(std::string_view text);
std::string describe_bool(bool value);

Error invalid_type(std::string_view description, std::string_view expected);
Error invalid_value(std::string_view description, std::string_view expected);
// "invalid length N, expected <expected>".
Error invalid_length(std::size_t length, std::string_view expected);
// "N elements in sequence" ("1 element in sequence").
std::string elements_in_sequence(std::size_t count);
// "struct Name with N elements" ("with 1 element").
std::string struct_with_elements(std::string_view name, std::size_t count);
Error missing_field(std::string_view key);
Error duplicate_field(std::string_view key);
// "unknown variant `x`, expected `a`" / "`a` or `b`" / "one of `a`, `b`, `c`".
Error unknown_variant(std::string_view name, std::span<const std::string_view> names);

inline constexpr std::string_view kEofValue = "EOF while parsing a value";
inline constexpr std::string_view kEofList = "EOF while parsing a list";
inline constexpr std::string_view kEofObject = "EOF while parsing an object";
inline constexpr std::string_view kEofString = "EOF while parsing a string";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kExpectedIdent = "expected ident";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr std::string_view kKeyMustBeString = "key must be a string";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kRecursionLimit = "recursion limit exceeded";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
inline constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";

}  // namespace pvl::json
