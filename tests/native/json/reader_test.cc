#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "json/document.h"
#include "json/shared_records.h"
#include "json/value.h"

namespace pvl::json::json_reader_test {
namespace {

// The plain form of the failure of reading `text` as T, or "ok".
template <class T>
std::string failure(std::string_view text) {
  try {
    from_text<T>(text);
    return "ok";
  } catch (const Error& error) {
    return error.plain();
  }
}

struct Case {
  std::string input;
  std::string expected;
};

template <class T>
void expect_failures(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(failure<T>(c.input), c.expected) << "input: " << c.input;
}

TEST(JsonSyntax, MessagesAndPositions) {
  expect_failures<Value>({
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[,1]", "expected value at line 1 column 2"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\":1,2}", "key must be a string at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nil", "expected ident at line 1 column 2"},
      {"trUe", "expected ident at line 1 column 3"},
      {"fals", "EOF while parsing a value at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"}", "expected value at line 1 column 1"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.a", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ea", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"1e99999999999", "number out of range at line 1 column 12"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\", "EOF while parsing a string at line 1 column 2"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uD800", "EOF while parsing a string at line 1 column 7"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"ok\xc3\"", "invalid unicode code point at line 1 column 5"},
      {"[] x", "trailing characters at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[\n1,\n]", "trailing comma at line 3 column 1"},
      {"{\"a\":\n  [1,\n   2,,", "expected value at line 3 column 6"},
  });
}

TEST(JsonSyntax, StringsResolveEscapesAndKeepUtf8) {
  EXPECT_EQ(from_text<std::string>(R"("a\"\\\/\b\f\n\r\t")"), "a\"\\/\b\f\n\r\t");
  EXPECT_EQ(from_text<std::string>(R"("\u0076\u00e9\u20AC\uD83D\uDE00")"),
            "v\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
  EXPECT_EQ(from_text<std::string>("\"caf\xc3\xa9 \xe2\x82\xac\""), "caf\xc3\xa9 \xe2\x82\xac");
  // Long runs go through the word-at-a-time scan; the stop bytes must still be found.
  const std::string long_text(1000, 'x');
  EXPECT_EQ(from_text<std::string>("\"" + long_text + "\\n" + long_text + "\""),
            long_text + "\n" + long_text);
  EXPECT_EQ(failure<std::string>("\"" + long_text + "\x1f\""),
            "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 1002");
}

TEST(JsonNesting, BudgetOf127OpenLevels) {
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_EQ(failure<Value>(nested(127)), "ok");
  EXPECT_EQ(failure<Value>(nested(128)), "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(failure<std::vector<Value>>(nested(128)), "recursion limit exceeded at line 1 column 128");
  // A million open arrays fail at the budget, without deep native recursion.
  EXPECT_EQ(failure<Value>(std::string(1000000, '[')), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int i = 0; i < 200000; ++i) objects += "{\"a\":";
  EXPECT_EQ(failure<Value>(objects), "recursion limit exceeded at line 1 column 636");
  // Skipped values count as well by default: an unknown key of a record holding deep
  // nesting.
  const std::string skipped = "{\"id\":\"a\",\"x\":" + nested(127) + "}";
  EXPECT_EQ(failure<EnclaveSpecificationV0>(skipped), "recursion limit exceeded at line 1 column 141");
  const std::string shallow =
      "{\"id\":\"a\",\"x\":" + nested(126) + ",\"attestationProtoBase64\":\"b\",\"workerProtocol\":1}";
  EXPECT_EQ(failure<EnclaveSpecificationV0>(shallow), "ok");
  // Lists of lists: 127 levels read, the 128th fails.
  EXPECT_EQ(failure<std::vector<std::vector<std::vector<std::uint64_t>>>>("[[[1]]]"), "ok");
}

// Reads `text` as one EnclaveSpecificationV0 with the given rule for skipped values.
std::string skip_failure(std::string_view text, SkippedNesting skipped) {
  try {
    Reader reader(text, skipped);
    EnclaveSpecificationV0 out;
    json::read(reader, out);
    reader.end();
    return "ok";
  } catch (const Error& error) {
    return error.plain();
  }
}

TEST(JsonNesting, SkippedValuesTakeNoLevelWhenFree) {
  const auto record = [](std::string_view extra) {
    return "{\"id\":\"a\",\"x\":" + std::string(extra) +
           ",\"attestationProtoBase64\":\"b\",\"workerProtocol\":1}";
  };
  const auto nested = [](std::size_t depth, std::string_view inner) {
    std::string out;
    for (std::size_t i = 0; i < depth; ++i) out += i % 2 == 0 ? "[" : "{\"k\":";
    out += inner;
    for (std::size_t i = depth; i-- > 0;) out += i % 2 == 0 ? "]" : "}";
    return out;
  };
  // Deep values under an undefined key: refused when counted, skipped (without recursion,
  // a million levels deep) when free.
  EXPECT_EQ(skip_failure(record(nested(126, "1")), SkippedNesting::Counted), "ok");
  EXPECT_EQ(skip_failure(record(nested(127, "1")), SkippedNesting::Counted),
            "recursion limit exceeded at line 1 column 393");
  for (const std::size_t depth : {127u, 128u, 10000u, 1000000u}) {
    EXPECT_EQ(skip_failure(record(nested(depth, "[1,{\"a\":null}]")), SkippedNesting::Free), "ok") << depth;
  }
  // Values that are read keep their levels in either rule.
  const std::string deep_id = "{\"id\":" + nested(200, "\"a\"") + "}";
  EXPECT_EQ(skip_failure(deep_id, SkippedNesting::Free), skip_failure(deep_id, SkippedNesting::Counted));
  // A skipped value must still be well-formed, with the same message and position in
  // both rules.
  const std::vector<std::string> malformed = {
      "[1,]", "[1 2]", "{\"a\" 1}", "{\"a\":1,}", "{1:2}", "[tru]", "[\"\\q\"]", "[01]", "[-]", "{\"a\":1",
      "[[[", "[1e999]", "}", "[\"\x01\"]", nested(40, "nul")};
  for (const auto& value : malformed) {
    const std::string text = record(value);
    const std::string counted = skip_failure(text, SkippedNesting::Counted);
    EXPECT_NE(counted, "ok") << value;
    EXPECT_EQ(skip_failure(text, SkippedNesting::Free), counted) << value;
  }
  EXPECT_EQ(skip_failure("{\"x\":[1,]}", SkippedNesting::Free), "trailing comma at line 1 column 9");
  EXPECT_EQ(skip_failure("{\"x\":[[[", SkippedNesting::Free), "EOF while parsing a list at line 1 column 8");
}

TEST(JsonNumbers, ClassesOfBufferedNumbers) {
  EXPECT_EQ(from_text<Value>("18446744073709551615"), Value::u64(std::numeric_limits<std::uint64_t>::max()));
  EXPECT_EQ(from_text<Value>("18446744073709551616"), Value::f64(18446744073709551616.0));
  EXPECT_EQ(from_text<Value>("-9223372036854775808"), Value::i64(std::numeric_limits<std::int64_t>::min()));
  EXPECT_EQ(from_text<Value>("-9223372036854775809"), Value::f64(-9223372036854775809.0));
  EXPECT_EQ(from_text<Value>("-1"), Value::i64(-1));
  EXPECT_EQ(from_text<Value>("0"), Value::u64(0));
  EXPECT_EQ(from_text<Value>("1.0"), Value::f64(1.0));
  EXPECT_EQ(from_text<Value>("1e3"), Value::f64(1000.0));
  EXPECT_EQ(from_text<Value>("1E-2"), Value::f64(0.01));
  EXPECT_EQ(from_text<Value>("1e-400"), Value::f64(0.0));
  const Value minus_zero = from_text<Value>("-0");
  ASSERT_EQ(minus_zero.kind(), Value::Kind::F64);
  EXPECT_TRUE(std::signbit(minus_zero.as_f64()));
  EXPECT_EQ(from_text<Value>("123456789012345678901234567890"), Value::f64(1.2345678901234568e29));
}

TEST(JsonNumbers, FixedWidthReaders) {
  EXPECT_EQ(from_text<std::uint32_t>("4294967295"), 4294967295u);
  EXPECT_EQ(from_text<std::int32_t>("-2147483648"), -2147483648);
  EXPECT_EQ(from_text<std::int64_t>("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(from_text<std::uint64_t>("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(from_text<float>("0.1"), 0.1f);
  EXPECT_EQ(from_text<float>("16777217"), 16777216.0f);
  EXPECT_EQ(from_text<float>("-3"), -3.0f);
  EXPECT_TRUE(std::isinf(from_text<float>("1e39")));
  EXPECT_EQ(from_text<double>("10"), 10.0);
  expect_failures<std::uint32_t>({
      {"4294967296", "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {"-1", "invalid value: integer `-1`, expected u32 at line 1 column 2"},
      {"1.0", "invalid type: floating point `1.0`, expected u32 at line 1 column 3"},
      {"-0", "invalid type: floating point `-0.0`, expected u32 at line 1 column 2"},
      {"1e3", "invalid type: floating point `1000.0`, expected u32 at line 1 column 3"},
      {"\"1\"", "invalid type: string \"1\", expected u32 at line 1 column 3"},
      {"null", "invalid type: null, expected u32 at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected u32 at line 1 column 4"},
      {"[1]", "invalid type: sequence, expected u32 at line 1 column 0"},
      {" {}", "invalid type: map, expected u32 at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"?", "expected value at line 1 column 1"},
  });
  expect_failures<std::int32_t>(
      {{"2147483648", "invalid value: integer `2147483648`, expected i32 at line 1 column 10"},
       {"-2147483649", "invalid value: integer `-2147483649`, expected i32 at line 1 column 11"}});
  expect_failures<std::int64_t>(
      {{"9223372036854775808",
        "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
       {"18446744073709551616",
        "invalid type: floating point `1.8446744073709552e19`, expected i64 at line 1 column 20"}});
  expect_failures<std::uint64_t>(
      {{"-1", "invalid value: integer `-1`, expected u64 at line 1 column 2"},
       {"1.5", "invalid type: floating point `1.5`, expected u64 at line 1 column 3"}});
  expect_failures<float>({{"\"1\"", "invalid type: string \"1\", expected f32 at line 1 column 3"},
                          {"null", "invalid type: null, expected f32 at line 1 column 4"}});
  expect_failures<double>({{"1e309", "number out of range at line 1 column 5"}});
  expect_failures<bool>({{"1", "invalid type: integer `1`, expected a boolean at line 1 column 1"},
                         {"tru", "EOF while parsing a value at line 1 column 3"}});
}

TEST(JsonOptional, NullIsNone) {
  EXPECT_EQ(from_text<std::optional<std::uint64_t>>("null"), std::nullopt);
  EXPECT_EQ(from_text<std::optional<std::uint64_t>>(" \n null "), std::nullopt);
  EXPECT_EQ(from_text<std::optional<std::uint64_t>>("0"), std::optional<std::uint64_t>(0));
  EXPECT_EQ(from_text<std::optional<std::string>>("\"null\""), std::optional<std::string>("null"));
  expect_failures<std::optional<std::uint64_t>>({
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nil", "expected ident at line 1 column 2"},
      {"-1", "invalid value: integer `-1`, expected u64 at line 1 column 2"},
  });
  expect_failures<std::optional<std::uint32_t>>(
      {{"4294967296", "invalid value: integer `4294967296`, expected u32 at line 1 column 10"}});
}

TEST(JsonLists, TextReader) {
  EXPECT_EQ(from_text<std::vector<std::uint64_t>>("[]"), std::vector<std::uint64_t>{});
  EXPECT_EQ(from_text<std::vector<std::uint64_t>>(" [ \n ] "), std::vector<std::uint64_t>{});
  EXPECT_EQ(from_text<std::vector<std::uint64_t>>("[0, 2]"), (std::vector<std::uint64_t>{0, 2}));
  expect_failures<std::vector<std::uint64_t>>({
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[,1]", "expected value at line 1 column 2"},
      {"[-1]", "invalid value: integer `-1`, expected u64 at line 1 column 3"},
      {"[1.5]", "invalid type: floating point `1.5`, expected u64 at line 1 column 4"},
      {"[1,2,\"x\"]", "invalid type: string \"x\", expected u64 at line 1 column 8"},
  });
  expect_failures<std::vector<std::string>>({
      {"null", "invalid type: null, expected a sequence at line 1 column 4"},
      {"\"ab\"", "invalid type: string \"ab\", expected a sequence at line 1 column 4"},
      {" {}", "invalid type: map, expected a sequence at line 1 column 1"},
      {"]", "expected value at line 1 column 1"},
      {"[\"a\",1]", "invalid type: integer `1`, expected a string at line 1 column 6"},
  });
  expect_failures<std::vector<EnclaveSpecificationV0>>(
      {{"[[\"a\",\"b\",1],2]",
        "invalid type: integer `2`, expected struct EnclaveSpecificationV0 at line 1 column 14"}});
}

TEST(JsonMaps, ObjectsWithTextKeys) {
  using Map = std::map<std::string, std::uint32_t>;
  EXPECT_EQ(from_text<Map>(R"({"b":2,"a":1,"b":3})"), (Map{{"a", 1}, {"b", 3}}));
  EXPECT_EQ(to_text(Map{{"b", 2}, {"a", 1}}), R"({"a":1,"b":2})");
  expect_failures<Map>({{"[]", "invalid type: sequence, expected a map at line 1 column 0"},
                        {R"({"a":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 7"}});
}

TEST(JsonDocument, OnlyWhitespaceAfterTheValue) {
  EXPECT_EQ(from_text<std::uint32_t>(" 7 \t\r\n"), 7u);
  EXPECT_EQ(failure<std::uint32_t>("7 7"), "trailing characters at line 1 column 3");
  EXPECT_EQ(failure<std::uint32_t>("7\n x"), "trailing characters at line 2 column 2");
}

}  // namespace
}  // namespace pvl::json::json_reader_test
