/*
 * Pins the exact text that to_text gives for floats, integers, strings, containers and generic
 * values, and checks that from_text reads such text back. The layout tables compare against
 * literal strings, so a change in digits, in the switch to exponent form or in an escape shows up
 * as a failed comparison. The round trip tests write a value, read the text and compare with the
 * start, which catches a writer and a reader that disagree.
 */
#include "json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/document.h"
#include "json/float_layout.h"
#include "json/value.h"

namespace pvl::json::json_writer_test {
namespace {

std::string f64_text(double v) {
  return to_text(v);
}
// The parameter type keeps the value a float. Widened to double first, 0.1f would need the digits
// 0.10000000149011612 instead of 0.1.
std::string f32_text(float v) {
  return to_text(v);
}

// The rows on both sides of each limit fix where exponent form starts: 1e15 is still written out
// and 1e16 is not, 0.00001 is written out and 0.000001 becomes 1e-6. A whole number written out
// keeps ".0", so it still reads as a float.
TEST(JsonFloatLayout, Double) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {3.0, "3.0"},
      {-2.5, "-2.5"},
      {12.34, "12.34"},
      {0.1, "0.1"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {1234567890123456.0, "1234567890123456.0"},
      {12345678901234567.0, "1.2345678901234568e16"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {0.001234, "0.001234"},
      {2.5e-6, "2.5e-6"},
      {1.5e300, "1.5e300"},
      {1.234e33, "1.234e33"},
      {1e-7, "1e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {18446744073709551616.0, "1.8446744073709552e19"},
      {123.456, "123.456"},
      {100.0, "100.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(f64_text(c.value), c.text) << c.text;
  // JSON has no number for these values, so they become null and the text no longer tells which
  // one it was.
  EXPECT_EQ(f64_text(std::nan("")), "null");
  EXPECT_EQ(f64_text(std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(f64_text(-std::numeric_limits<double>::infinity()), "null");
}

// The limits differ from those of double: 1e12f is written out, 1e13f is not, and 0.000001f still
// is. Near 1234567900000 neighbouring floats are 131072 apart, so the digits 1234568 are enough to
// identify the value and zeros fill the rest.
TEST(JsonFloatLayout, Float) {
  const struct {
    float value;
    const char* text;
  } cases[] = {
      {0.1f, "0.1"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e13"},
      {0.000001f, "0.000001"},
      {1e-7f, "1e-7"},
      {0.0000001f, "1e-7"},
      {2.5f, "2.5"},
      {100.0f, "100.0"},
      {0.5f, "0.5"},
      {2.0f, "2.0"},
      {-0.0f, "-0.0"},
      {0.0f, "0.0"},
      {16777216.0f, "16777216.0"},
      {3.4028235e38f, "3.4028235e38"},
      {1.1754944e-38f, "1.1754944e-38"},
      {123456.79f, "123456.79"},
      {1234567900000.0f, "1234568000000.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(f32_text(c.value), c.text) << c.text;
  EXPECT_EQ(f32_text(std::nanf("")), "null");
  EXPECT_EQ(f32_text(std::numeric_limits<float>::infinity()), "null");
  EXPECT_EQ(to_text(std::optional<float>()), "null");
  EXPECT_EQ(to_text(std::optional<double>(std::nan(""))), "null");
  // Every layout reads back to the same value.
  for (const float v : {0.1f, 1e13f, 1e-7f, 3.4028235e38f, 123456.79f, 7.0e-45f}) {
    EXPECT_EQ(from_text<float>(f32_text(v)), v);
  }
  // 0.30000000000000004 needs all of its 17 digits, since without the last one it reads back as
  // 0.3, a different double.
  for (const double v : {0.1, 1e16, 1e-6, 5e-324, 1.7976931348623157e308, 0.30000000000000004}) {
    EXPECT_EQ(from_text<double>(f64_text(v)), v);
  }
}

TEST(JsonWriter, StringsAndIntegers) {
  EXPECT_EQ(to_text(std::string("\"\\\t\n\x01/")), R"("\"\\\t\n\u0001/")");
  EXPECT_EQ(to_text(std::string("\b\f\r\x1f\x7f caf\xc3\xa9")), "\"\\b\\f\\r\\u001f\x7f caf\xc3\xa9\"");
  // The explicit length matters: built from the literal alone, the string would stop at the zero
  // byte and be empty.
  EXPECT_EQ(to_text(std::string("\0", 1)), R"("\u0000")");
  EXPECT_EQ(to_text(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(to_text(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  // std::int8_t is a character type, so this shows that it is written as a number and not as a
  // character.
  EXPECT_EQ(to_text(std::int8_t{-128}), "-128");
  EXPECT_EQ(to_text(std::uint32_t{0}), "0");
  EXPECT_EQ(to_text(true), "true");
  EXPECT_EQ(to_text(std::vector<std::string>{}), "[]");
  EXPECT_EQ(to_text(std::optional<std::vector<std::string>>()), "null");
  EXPECT_EQ(to_text(std::vector<std::uint64_t>{1, 2}), "[1,2]");
}

// Strings are scanned eight bytes at a time: a byte that needs an escape, or an escape
// that ends a word or meets the closing quote, is handled at every offset in a word.
TEST(JsonRoundTrip, EscapesAtEveryOffsetOfAWord) {
  // A plain byte by byte reference to hold the writer against. It knows just the escapes that the
  // specials below need, so a new special may need a new case here.
  const auto escaped = [](std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\x01': out += "\\u0001"; break;
        default: out += c;
      }
    }
    return out + "\"";
  };
  for (const std::string special : {"\"", "\\", "\n", "\x01", "\xc3\xa9", "\\\"", "\n\n"}) {
    // Offsets 0 to 17 cover two full words and the start of a third. With 7 bytes before it, a
    // two-byte special straddles the first word boundary.
    for (std::size_t before = 0; before <= 17; ++before) {
      for (std::size_t after : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{9}}) {
        const std::string text = std::string(before, 'a') + special + std::string(after, 'b');
        const std::string written = to_text(text);
        EXPECT_EQ(written, escaped(text)) << before << " " << after;
        EXPECT_EQ(from_text<std::string>(written), text) << before << " " << after;
      }
    }
  }
}

TEST(JsonWriter, GenericValuesSortKeysAndKeepNumberKinds) {
  // Of the two entries for "b" the later one is written, and the nested object is sorted as well.
  const Value value = from_text<Value>(R"({"b":1,"a":[1,-2,1.5,1e20,true,null,"x",{"z":{},"y":[]}],"b":2})");
  EXPECT_EQ(to_text(value), R"({"a":[1,-2,1.5,1e20,true,null,"x",{"y":[],"z":{}}],"b":2})");
  // Deep generic values are written without native recursion.
  Value deep;
  for (int i = 0; i < 100000; ++i) {
    Value::Array items;
    items.push_back(std::move(deep));
    deep = Value::array(std::move(items));
  }
  const std::string text = to_text(deep);
  // 100000 opening brackets, the four letters of null and 100000 closing brackets make 200004. The
  // slice from 99998 takes the last two opening brackets, null and two closing ones.
  EXPECT_EQ(text.size(), 200004u);
  EXPECT_EQ(text.substr(99998, 8), "[[null]]");
  // Release the deep value one level at a time.
  while (deep.kind() == Value::Kind::Array && !deep.as_array().empty()) {
    // The child leaves the array before deep is assigned, because that assignment replaces the
    // array that held it.
    Value inner = std::move(deep.as_array().front());
    deep = std::move(inner);
  }
}

TEST(JsonRoundTrip, ReadThenWriteGivesCanonicalText) {
  const char* canonical = R"({"a":[1,-2,0.5,"\u0001\"é"],"b":{"c":null,"d":false}})";
  EXPECT_EQ(to_text(from_text<Value>(canonical)), canonical);
  // Spaces go, keys are sorted, 5e-1 becomes 0.5 and the escaped é becomes plain UTF-8, while the
  // control character stays escaped.
  EXPECT_EQ(to_text(from_text<Value>(
                " {\"b\" : {\"d\":false,\"c\":null} , \"a\":[1 ,-2, 5e-1,\"\\u0001\\\"\\u00e9\"]} ")),
            canonical);
}

}  // namespace
}  // namespace pvl::json::json_writer_test
