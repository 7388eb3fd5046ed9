/*
 * Checks the JSON codec by reading small literal texts into records, enumerations and tagged
 * variants, then comparing the value, the text written back or the exact error message. Failure
 * tables take one of two paths: `failure` parses the text straight into the type and expects a
 * line and column, while `buffered_failure` parses into a generic `Value` first and reads the type
 * from that, so its messages have no position and sometimes other wording. The tests keep no state
 * between them. Expected columns count characters from 1, so a changed input usually needs its
 * column counted again.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/error.h"
#include "json/document.h"
#include "json/shared_records.h"
#include "test_types.h"

namespace pvl::json::json_records_test {
namespace {

using json_test::Advertiser;
using json_test::Audience;
using json_test::ConnectorKind;
using json_test::Dcr;
using json_test::FlagValue;
using json_test::Lookalike;
using json_test::Room;
using json_test::RoomV0;
using json_test::Sample;

// Turns the outcome of a read into a string, so that success and failure can be compared in one
// table. An input that is unexpectedly accepted shows up as "ok" against the expected message.
// Only `Error` is caught; another exception type leaves the helper and fails the test.
template <class T>
std::string failure(std::string_view text) {
  try {
    from_text<T>(text);
    return "ok";
  } catch (const Error& error) {
    return error.plain();
  }
}

// The message of reading the buffered `text` as T (no position: buffered reads carry none).
template <class T>
std::string buffered_failure(std::string_view text) {
  // This parse stands outside the try block on purpose of the split between syntax and type:
  // inputs must be well-formed JSON, and a syntax error here escapes the helper instead of being
  // returned as a message.
  const Value value = from_text<Value>(text);
  try {
    T out{};
    json::read(value, out);
    return "ok";
  } catch (const Error& error) {
    EXPECT_EQ(error.line(), 0u);
    return error.message();
  }
}

// One row of a failure table: the JSON text, and the exact message that reading it must give.
struct Case {
  std::string input;
  std::string expected;
};

template <class T>
void expect_failures(const std::vector<Case>& cases) {
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed input
  // tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(failure<T>(c.input), c.expected) << "input: " << c.input;
}
template <class T>
void expect_buffered_failures(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(buffered_failure<T>(c.input), c.expected) << "input: " << c.input;
}

// Covers a record of three required members in its two forms: an object with keys in any order,
// and an array whose elements follow the declared order.
TEST(JsonRecord, EnclaveSpecificationForms) {
  const EnclaveSpecificationV0 expected{"a", "b", 7};
  EXPECT_EQ(
      from_text<EnclaveSpecificationV0>(R"({"workerProtocol":7,"attestationProtoBase64":"b","id":"a"})"),
      expected);
  EXPECT_EQ(from_text<EnclaveSpecificationV0>(R"(["a","b",7])"), expected);
  // The unknown key "extra" sits between known ones and holds nested containers, so the reader has
  // to skip a whole value and resume at the next key.
  EXPECT_EQ(from_text<EnclaveSpecificationV0>(
                R"({"id":"a","extra":{"x":[1,2]},"attestationProtoBase64":"b","workerProtocol":7})"),
            expected);
  EXPECT_EQ(to_text(expected), R"({"id":"a","attestationProtoBase64":"b","workerProtocol":7})");
  EXPECT_EQ(to_text(EnclaveSpecificationV0{}), R"({"id":"","attestationProtoBase64":"","workerProtocol":0})");
  // 4294967295 is the largest 32-bit unsigned value and must survive intact; the failure table
  // below refuses 4294967296, one more.
  EXPECT_EQ(from_text<EnclaveSpecificationV0>(R"(["a","b",4294967295])").worker_protocol, 4294967295u);
  // The two duplicate rows pin where the position is taken. In the first, the second `"id"` ends
  // at column 14; in the next, the blank before the colon is consumed as well, giving 15. For
  // arrays, too few elements are reported at the closing bracket (column 9 for two elements), too
  // many at the first extra element (column 12), since the text reader stops there without
  // counting the rest.
  expect_failures<EnclaveSpecificationV0>({
      {R"({"id":"a","id":"a","attestationProtoBase64":"b","workerProtocol":1})",
       "duplicate field `id` at line 1 column 14"},
      {R"({"id":"a","id" : "a"})", "duplicate field `id` at line 1 column 15"},
      {"{}", "missing field `id` at line 1 column 2"},
      {R"({"workerProtocol":1})", "missing field `id` at line 1 column 20"},
      {R"({"id":"a","workerProtocol":1})", "missing field `attestationProtoBase64` at line 1 column 29"},
      {R"({"id":"a","attestationProtoBase64":"b"})", "missing field `workerProtocol` at line 1 column 39"},
      {R"(["a","b"])",
       "invalid length 2, expected struct EnclaveSpecificationV0 with 3 elements at line 1 column 9"},
      {"[]", "invalid length 0, expected struct EnclaveSpecificationV0 with 3 elements at line 1 column 2"},
      {R"(["a","b",7,8])", "trailing characters at line 1 column 12"},
      {R"(["a","b",7,])", "trailing comma at line 1 column 12"},
      {R"(["a","b",7)", "EOF while parsing a list at line 1 column 10"},
      {R"(["a","b",4294967296])", "invalid value: integer `4294967296`, expected u32 at line 1 column 19"},
      {R"(["a","b",-1])", "invalid value: integer `-1`, expected u32 at line 1 column 11"},
      {R"(["a","b",7.0])", "invalid type: floating point `7.0`, expected u32 at line 1 column 12"},
      {R"(["a","b","7"])", "invalid type: string \"7\", expected u32 at line 1 column 12"},
      {R"([1,"b",7])", "invalid type: integer `1`, expected a string at line 1 column 2"},
      {R"({"id" "a"})", "expected `:` at line 1 column 7"},
      {"null", "invalid type: null, expected struct EnclaveSpecificationV0 at line 1 column 4"},
      {"5", "invalid type: integer `5`, expected struct EnclaveSpecificationV0 at line 1 column 1"},
      {"\"x\\\"y\"",
       "invalid type: string \"x\\\"y\", expected struct EnclaveSpecificationV0 at line 1 column 6"},
      {"true", "invalid type: boolean `true`, expected struct EnclaveSpecificationV0 at line 1 column 4"},
      {"}", "expected value at line 1 column 1"},
  });
  // The same shape under the other record type, to show that messages name the type being read.
  expect_failures<EnclaveSpecification>(
      {{"null", "invalid type: null, expected struct EnclaveSpecification at line 1 column 4"},
       {"[]", "invalid length 0, expected struct EnclaveSpecification with 3 elements at line 1 column 2"}});
  // A buffered array already knows its length, so four elements give "invalid length 4", where
  // reading from text can only report trailing characters. Too few elements keep the wording of
  // the text path, without the position.
  expect_buffered_failures<EnclaveSpecificationV0>({
      {R"(["a","b",7,8])", "invalid length 4, expected 3 elements in sequence"},
      {R"(["a","b"])", "invalid length 2, expected struct EnclaveSpecificationV0 with 3 elements"},
      {R"({"id":"a","id":"a"})", "duplicate field `id`"},
      {R"({"id":"a"})", "missing field `attestationProtoBase64`"},
      {R"({"id":"a","attestationProtoBase64":"b","workerProtocol":1.0})",
       "invalid type: floating point `1.0`, expected u32"},
      {R"({"id":"a","attestationProtoBase64":"b","workerProtocol":"10"})",
       "invalid type: string \"10\", expected u32"},
      {R"(["a","b",-1])", "invalid value: integer `-1`, expected u32"},
      {"null", "invalid type: null, expected struct EnclaveSpecificationV0"},
  });
  // The skipped member comes first here, and zero and an empty string count as present values for
  // required members.
  EXPECT_EQ(buffered_failure<EnclaveSpecificationV0>(
                R"({"x":{"bad":[]},"id":"a","attestationProtoBase64":"","workerProtocol":0})"),
            "ok");
}

// A text with escapes keeps little spare room once read: a record that stays in memory
// holds about its own size.
TEST(JsonRecord, ReadEscapedTextsKeepLittleSpareRoom) {
  // Each round adds six characters of JSON text, a backslash and an `n` among them, that decode to
  // five, so the decoded text is shorter than its source.
  std::string escaped = "\"";
  for (int i = 0; i < 2000; ++i) escaped += "line\\n";
  escaped += "\"";
  const auto text = from_text<std::string>(escaped);
  ASSERT_EQ(text.size(), 2000u * 5);
  // The bound is 10000 + 1250 + 16 = 11266 bytes. A string that still held a buffer sized for the
  // 12000 escaped characters would exceed it, so the test tells a trimmed result from an untrimmed
  // one.
  EXPECT_LE(text.capacity(), text.size() + text.size() / 8 + 16);
}

// Follows each presence policy through reading, writing and the array form, where a member is
// found by its position instead of its key.
TEST(JsonRecord, PresencePolicies) {
  // "size" is left out when absent, "ratio" written as null, "limit" defaults to 10.
  const Sample read = from_text<Sample>(R"({"tags":[],"name":"n"})");
  // The limit of 10 comes from the record's declaration; the member initializer in the struct is
  // 0, so a 0 here would mean the declared default was not applied.
  EXPECT_EQ(read, (Sample{"n", std::nullopt, std::nullopt, 10, {}}));
  EXPECT_EQ(to_text(read), R"({"name":"n","ratio":null,"limit":10,"tags":[]})");
  // Every member is set to something other than its absent or default value, so a member dropped
  // on either side of the round trip shows. 0.5 is exact in binary, which keeps the written text
  // short.
  const Sample full{"n", 5, 0.5f, 3, {"a", "b"}};
  EXPECT_EQ(to_text(full), R"({"name":"n","size":5,"ratio":0.5,"limit":3,"tags":["a","b"]})");
  EXPECT_EQ(from_text<Sample>(to_text(full)), full);
  // Array form: optional members need their element (null allowed), a defaulted one may end the array.
  EXPECT_EQ(from_text<Sample>(R"(["n",null,null,3,[]])"), (Sample{"n", std::nullopt, std::nullopt, 3, {}}));
  // In the second row the array has three elements but the message says 4: "limit" at index 3
  // takes its default, and the first member that cannot be filled is "tags" at index 4. A default
  // covers absence only, so an explicit null for "limit" is refused. A null is consumed before it
  // is refused (column 23, its last letter), while a map is refused before its brace is consumed
  // (column 19, the colon).
  expect_failures<Sample>({
      {R"(["n",null])", "invalid length 2, expected struct Sample with 5 elements at line 1 column 10"},
      {R"(["n",null,null])", "invalid length 4, expected struct Sample with 5 elements at line 1 column 15"},
      {R"({"name":"n","limit":null,"tags":[]})", "invalid type: null, expected u32 at line 1 column 24"},
      {R"({"name":"n","ratio":null,"ratio":1,"tags":[]})", "duplicate field `ratio` at line 1 column 32"},
      {R"({"name":"n","tags":null})", "invalid type: null, expected a sequence at line 1 column 23"},
      {R"({"name":"n","tags":{}})", "invalid type: map, expected a sequence at line 1 column 19"},
  });
}

// A record that states its rule for skipped values applies it to itself and to what it
// holds, whatever the reader's own rule, and the reader's rule is back after it.
TEST(JsonRecord, RecordsStateTheirRuleForSkippedValues) {
  // Two hundred nested arrays are well beyond the nesting limit, so skipping them succeeds only
  // where skipped values are not counted against it.
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += "[";
  deep += std::string(200, ']');
  // Builds the reader by hand because the rule for skipped values is passed to its constructor.
  // `end` runs inside the try block, so an error it raises is also returned as text.
  const auto read = [](std::string_view text, json::SkippedNesting rule) {
    try {
      json::Reader reader(text, rule);
      json_test::FreeWhole out;
      json::read(reader, out);
      reader.end();
      return std::string("ok");
    } catch (const Error& error) {
      return error.plain();
    }
  };
  // Both reader rules must give the same four results, because the outer record's own rule
  // replaces the reader's.
  for (const auto rule : {json::SkippedNesting::Counted, json::SkippedNesting::Free}) {
    EXPECT_EQ(read("{\"x\":" + deep + "}", rule), "ok");
    // The inner record states no rule, so it takes over the free one of the record holding it,
    // even when the reader itself counts.
    EXPECT_EQ(read("{\"plain\":{\"id\":\"a\",\"x\":" + deep + "}}", rule), "ok");
    // The counted part overrides the free whole around it. Twenty-five characters precede the
    // nested arrays, so column 151 is the 126th bracket; with the two open objects that makes
    // level 128, one more than the 127 allowed.
    EXPECT_EQ(read("{\"counted\":{\"id\":\"a\",\"x\":" + deep + "}}", rule),
              "recursion limit exceeded at line 1 column 151");
    // The deep value now follows the counted part instead of lying inside it, so it is skipped
    // only if the free rule has been restored once that part was read.
    EXPECT_EQ(read("{\"counted\":{\"id\":\"a\"},\"x\":" + deep + "}", rule), "ok");
  }
  // Alone, a plain record follows the reader.
  const std::string plain = "{\"id\":\"a\",\"x\":" + deep + "}";
  // Reads the plain record with no enclosing record, so nothing but the rule given to the reader
  // decides the outcome.
  const auto room = [&](json::SkippedNesting rule) {
    try {
      json::Reader reader(plain, rule);
      json_test::RoomV0 out;
      json::read(reader, out);
      return std::string("ok");
    } catch (const Error& error) {
      return error.plain();
    }
  };
  EXPECT_EQ(room(json::SkippedNesting::Free), "ok");
  // Only one object is open here and 14 characters come before the arrays, so level 128 is the
  // 127th bracket, at column 141.
  EXPECT_EQ(room(json::SkippedNesting::Counted), "recursion limit exceeded at line 1 column 141");
}

// A unit enumeration is written as a plain string but read from either that string or an object
// with the name as its single key and null as its content.
TEST(JsonEnum, UnitEnumerationsFromText) {
  EXPECT_EQ(from_text<FormatType>(R"("EMAIL")"), FormatType::Email);
  EXPECT_EQ(from_text<FormatType>(R"({"EMAIL":null})"), FormatType::Email);
  EXPECT_EQ(from_text<FormatType>(R"( {"EMAIL" : null } )"), FormatType::Email);
  EXPECT_EQ(from_text<HashingAlgorithm>(R"("SHA256_HEX")"), HashingAlgorithm::Sha256Hex);
  // Names match by exact case. After the first variant the object must close, so a second key is
  // refused at column 13, the end of the first null. Values that are neither string nor object
  // give a plain "expected value" on this path, whereas the buffered path names the type it found.
  expect_failures<FormatType>({
      {R"("email")",
       "unknown variant `email`, expected one of `STRING`, `INTEGER`, `FLOAT`, `EMAIL`, `DATE_ISO8601`, "
       "`PHONE_NUMBER_E164`, `HASH_SHA256_HEX` at line 1 column 7"},
      {R"({"EMAIL":1})", "invalid type: integer `1`, expected unit at line 1 column 10"},
      {R"({"EMAIL":{}})", "invalid type: map, expected unit at line 1 column 9"},
      {R"({"EMAIL":null,"FLOAT":null})", "expected value at line 1 column 13"},
      {R"({"EMAIL":null)", "EOF while parsing an object at line 1 column 13"},
      {R"({"EMAIL":nul})", "expected ident at line 1 column 13"},
      {R"({"EMAIL" null})", "expected `:` at line 1 column 10"},
      {R"({"EMAIL")", "EOF while parsing an object at line 1 column 8"},
      {"{}", "expected value at line 1 column 2"},
      {"{1:null}", "invalid type: integer `1`, expected variant identifier at line 1 column 2"},
      {"null", "expected value at line 1 column 1"},
      {"3", "expected value at line 1 column 1"},
      {R"(["EMAIL"])", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
  });
  // With a single variant the message lists the bare name; two are joined by "or", and longer
  // lists begin with "one of". The input is a valid name of the other enumeration, so the two name
  // sets must stay separate.
  expect_failures<HashingAlgorithm>(
      {{R"("HASH_SHA256_HEX")",
        "unknown variant `HASH_SHA256_HEX`, expected `SHA256_HEX` at line 1 column 17"}});
  // The bound matches the seven names in the message above. An enumerator added after them is not
  // covered until the bound is raised.
  for (int i = 0; i < 7; ++i) {
    const auto format = static_cast<FormatType>(i);
    EXPECT_EQ(from_text<FormatType>(to_text(format)), format);
    // Building the generic value directly must give the same name as the name lookup, as a string
    // and not in the object form.
    EXPECT_EQ(format_type_to_value(format), Value::string(std::string(format_type_name(format))));
  }
  EXPECT_EQ(to_text(FormatType::PhoneNumberE164), R"("PHONE_NUMBER_E164")");
  // The object form of an enumeration takes a nesting level.
  for (const int open : {126, 127}) {
    // The brackets are opened by hand and left unclosed, since only the enumeration after them is
    // read. With 126 open, its object is level 127 and fits; with 127 open it would be level 128
    // and is refused at its brace, column 128.
    const std::string text = std::string(static_cast<std::size_t>(open), '[') + R"({"EMAIL":null})";
    Reader reader(text);
    for (int i = 0; i < open; ++i) reader.open();
    // Starts from a value other than the expected one, so the later comparison proves that the
    // read assigned it.
    FormatType format = FormatType::String;
    if (open == 126) {
      json::read(reader, format);
      EXPECT_EQ(format, FormatType::Email);
    } else {
      try {
        json::read(reader, format);
        // Without this, a read that wrongly succeeded would leave the try block quietly and the
        // test would pass.
        ADD_FAILURE() << "read past the nesting budget";
      } catch (const Error& error) {
        EXPECT_EQ(error.plain(), "recursion limit exceeded at line 1 column 128");
      }
    }
  }
}

TEST(JsonEnum, UnitEnumerationsFromBufferedValues) {
  EXPECT_EQ(buffered_failure<HashingAlgorithm>(R"({"SHA256_HEX":null})"), "ok");
  // The number of keys is checked before their names: "a" and "b" are not variants, yet the
  // message is about the map. The empty map fails the same check.
  expect_buffered_failures<HashingAlgorithm>({
      {R"({"SHA256_HEX":{}})", "invalid type: map, expected unit"},
      {R"({"SHA256_HEX":1})", "invalid type: integer `1`, expected unit"},
      {R"({"a":null,"b":null})", "invalid value: map, expected map with a single key"},
      {"{}", "invalid value: map, expected map with a single key"},
      {"null", "invalid type: null, expected string or map"},
      {"[]", "invalid type: sequence, expected string or map"},
      {R"("sha256_hex")", "unknown variant `sha256_hex`, expected `SHA256_HEX`"},
  });
}

// Each kind of variant has its own content: a newtype wraps a value, a unit takes none or null,
// and an empty tuple needs an array with nothing in it.
TEST(JsonEnum, NewtypeUnitAndEmptyTupleVariants) {
  EXPECT_EQ(from_text<ConnectorKind>(R"({"user":"a"})"), ConnectorKind(std::string("a")));
  EXPECT_EQ(from_text<ConnectorKind>(R"("rezozezDsp")"), ConnectorKind(json_test::RezozezDsp{}));
  EXPECT_EQ(from_text<ConnectorKind>(R"({"rezozezDsp":null})"), ConnectorKind(json_test::RezozezDsp{}));
  EXPECT_EQ(from_text<ConnectorKind>(R"({"azure":[ ]})"), ConnectorKind(json_test::Azure{}));
  EXPECT_EQ(to_text(ConnectorKind(std::string("a"))), R"({"user":"a"})");
  // A unit is written in the short string form even if it was read from an object, while the empty
  // tuple keeps its array so that it can be read back.
  EXPECT_EQ(to_text(ConnectorKind(json_test::RezozezDsp{})), R"("rezozezDsp")");
  EXPECT_EQ(to_text(ConnectorKind(json_test::Azure{})), R"({"azure":[]})");
  // A bare name works only for units, so "user" and "azure" as strings are refused for lacking
  // content. Null does not stand in for the empty array either. In `{"azure":[1]}` the element
  // itself, at column 11, is already one too many.
  expect_failures<ConnectorKind>({
      {R"("user")", "invalid type: unit variant, expected newtype variant at line 1 column 6"},
      {R"("azure")", "invalid type: unit variant, expected tuple variant at line 1 column 7"},
      {R"({"azure":null})",
       "invalid type: null, expected tuple variant ConnectorKind::Azure at line 1 column 13"},
      {R"({"azure":{}})",
       "invalid type: map, expected tuple variant ConnectorKind::Azure at line 1 column 9"},
      {R"({"azure":[1]})", "trailing characters at line 1 column 11"},
      {R"({"azure":[,]})", "trailing comma at line 1 column 12"},
      {R"({"azure":[)", "EOF while parsing a list at line 1 column 10"},
      {R"({"user":1})", "invalid type: integer `1`, expected a string at line 1 column 9"},
      {R"({"aws":1})",
       "unknown variant `aws`, expected one of `user`, `azure`, `rezozezDsp` at line 1 column 6"},
  });
  // The buffered path counts the elements of the array and reports 1 against 0. Its tuple message
  // leaves out the `ConnectorKind::Azure` name that the text path includes.
  expect_buffered_failures<ConnectorKind>({
      {R"("user")", "invalid type: unit variant, expected newtype variant"},
      {R"({"azure":[1]})", "invalid length 1, expected 0 elements in sequence"},
      {R"({"azure":null})", "invalid type: null, expected tuple variant"},
      {R"("azure")", "invalid type: unit variant, expected tuple variant"},
  });
}

TEST(JsonEnum, VersionKeyedDocuments) {
  // The key is spelled with escapes that decode to `v0`, so variant names have to be compared
  // after unescaping, not against the raw text.
  EXPECT_EQ(from_text<Room>(R"({"\u0076\u0030":{"id":"r"}})"), Room(RoomV0{"r"}));
  EXPECT_EQ(to_text(Room(json_test::RoomV1{"r", true})), R"({"v1":{"id":"r","flag":true}})");
  // A document holds exactly one version: after the `v0` body closes at column 16 a second key is
  // refused, whatever it holds. Errors from inside the body, such as the missing `id`, pass
  // through with their own position.
  expect_failures<Room>({
      {R"({"V0":{}})", "unknown variant `V0`, expected `v0` or `v1` at line 1 column 5"},
      {R"("v0")", "invalid type: unit variant, expected newtype variant at line 1 column 4"},
      {R"({"v0":{"id":"r"},"v1":{}})", "expected value at line 1 column 16"},
      {"{}", "expected value at line 1 column 2"},
      {"4", "expected value at line 1 column 1"},
      {R"({"v0":{}})", "missing field `id` at line 1 column 8"},
  });
}

TEST(JsonEnum, AdjacentTagging) {
  // The content "STRING" is ordinary text for the newtype variant, not a tag, although it looks
  // like one.
  const FlagValue property(std::string("STRING"));
  // Four spellings of one value: content before the tag with an unknown key after it, the tag in
  // object form, a tag and content pair in an array, and the tag as a number. Index 2 means the
  // third declared variant, so reordering the declaration changes what it selects.
  for (const char* text :
       {R"({"value":"STRING","type":"PROPERTY","note":1})", R"({"type":{"PROPERTY":null},"value":"STRING"})",
        R"(["PROPERTY","STRING"])", R"([2,"STRING"])"}) {
    EXPECT_EQ(from_text<FlagValue>(text), property) << text;
  }
  EXPECT_EQ(from_text<FlagValue>(R"({"type":"SUPPORTED","value":null})"), FlagValue(json_test::Supported{}));
  // In the object form a unit variant may leave out its content or give null; it is written
  // without the content key in both cases.
  EXPECT_EQ(from_text<FlagValue>(R"({"type":"DATASET"})"), FlagValue(json_test::Dataset{}));
  EXPECT_EQ(from_text<FlagValue>(R"({"value":null,"x":[],"type":"DATASET"})"),
            FlagValue(json_test::Dataset{}));
  EXPECT_EQ(to_text(FlagValue(json_test::Supported{})), R"({"type":"SUPPORTED"})");
  EXPECT_EQ(to_text(property), R"({"type":"PROPERTY","value":"STRING"})");
  // A numeric tag works in the array form only, and 3 is out of range for three variants. The
  // array also needs its second element even for a unit. Once the tag is known, content is checked
  // as it arrives: `1` followed by `"b"` fails on the type of the first, while `"a"` followed by
  // `"b"` gets as far as the duplicate.
  expect_buffered_failures<FlagValue>({
      {R"({"type":"PROPERTY"})", "missing field `value`"},
      {R"({"type":"SUPPORTED","value":true})",
       "invalid type: boolean `true`, expected unit variant FlagValue::Supported"},
      {R"({"value":5,"type":"DATASET"})",
       "invalid type: integer `5`, expected unit variant FlagValue::Dataset"},
      {R"({"type":0})", "invalid type: integer `0`, expected string or map"},
      {R"([3,null])", "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {R"(["SUPPORTED"])", "invalid length 1, expected adjacently tagged enum FlagValue"},
      {"[]", "invalid length 0, expected adjacently tagged enum FlagValue"},
      {R"(["SUPPORTED",null,1])", "invalid length 3, expected 2 elements in sequence"},
      {R"("SUPPORTED")", "invalid type: string \"SUPPORTED\", expected adjacently tagged enum FlagValue"},
      {"{}", "missing field `type`"},
      {R"({"value":1})", "missing field `type`"},
      {R"({"type":"SUPPORTED","type":"DATASET"})", "duplicate field `type`"},
      {R"({"value":null,"value":null})", "duplicate field `value`"},
      {R"({"type":"PROPERTY","value":"a","value":"b"})", "duplicate field `value`"},
      {R"({"type":"PROPERTY","value":1,"value":"b"})", "invalid type: integer `1`, expected a string"},
      {R"({"type":"X"})", "unknown variant `X`, expected one of `SUPPORTED`, `DATASET`, `PROPERTY`"},
  });
  // As an untagged known-or-unknown value every one of those failures gives Unknown.
  using Details = KnownOrUnknown<FlagValue>;
  // Writing gives null whatever the input was, so the original text of an unknown value does not
  // survive a read and a write.
  for (const char* text : {R"({"type":"PROPERTY"})", R"({"type":"SUPPORTED","value":true})", R"({"type":0})",
                           R"([3,null])", R"(["SUPPORTED"])", R"("SUPPORTED")", "0", "[]", "{}", "null"}) {
    EXPECT_TRUE(from_text<Details>(text).is_unknown()) << text;
    EXPECT_EQ(to_text(from_text<Details>(text)), "null");
  }
  EXPECT_EQ(from_text<Details>(R"({"type":"SUPPORTED","value":null})").known,
            FlagValue(json_test::Supported{}));
  // A syntax error inside the buffered value still fails the document.
  EXPECT_EQ(failure<Details>(R"({"type":"SUPPORTED",})"), "trailing comma at line 1 column 21");
}

// The tag sits among the variant's own members, so members that come before it have to be held
// until the variant is known.
TEST(JsonEnum, InternalTagging) {
  const Audience advertiser(Advertiser{"a", std::nullopt});
  EXPECT_EQ(from_text<Audience>(R"({"kind":"advertiser","id":"a","audience_size":null})"), advertiser);
  EXPECT_EQ(from_text<Audience>(R"({"id":"a","kind":"lookalike","reach":3,"extra":[]})"),
            Audience(Lookalike{"a", 3}));
  // The tag is written first, ahead of the members, wherever it stood in the input.
  EXPECT_EQ(to_text(advertiser), R"({"kind":"advertiser","id":"a","audience_size":null})");
  EXPECT_EQ(to_text(Audience(Lookalike{"b", 4})), R"({"kind":"lookalike","id":"b","reach":4})");
  EXPECT_EQ(from_text<Audience>(to_text(Audience(Lookalike{"b", 4}))), Audience(Lookalike{"b", 4}));
  // Errors about the tag carry its own position, such as column 9 for a number. Errors in the
  // variant's members appear at the object's end instead: the bad `1.5` ends at column 29 but is
  // reported at the closing brace, column 30.
  expect_failures<Audience>({
      {R"({"kind":1,"id":"a"})", "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
      {R"({"kind":"Advertiser"})",
       "unknown variant `Advertiser`, expected `advertiser` or `lookalike` at line 1 column 20"},
      {R"({"kind":"advertiser","id":1.5})",
       "invalid type: floating point `1.5`, expected a string at line 1 column 30"},
      {R"({"id":"a"})", "missing field `kind` at line 1 column 10"},
      {R"({"kind":"advertiser","kind":"advertiser"})", "duplicate field `kind` at line 1 column 27"},
      {R"({"kind":"lookalike","id":"a"})", "missing field `reach` at line 1 column 29"},
      {R"("x")", "invalid type: string \"x\", expected internally tagged enum Audience at line 1 column 3"},
      {R"({"kind":"advertiser","id":"a",})", "trailing comma at line 1 column 31"},
  });
  // Inside a list the position moves further out. The object ends at column 31 and a blank
  // follows, yet the error is placed at the list's closing bracket, column 33.
  expect_failures<std::vector<Audience>>(
      {{R"([{"kind":"advertiser","id":1.5} ])",
        "invalid type: floating point `1.5`, expected a string at line 1 column 33"}});
}

TEST(JsonModelEvaluation, TextAndBufferedForms) {
  // The repeated entry checks that the lists keep duplicates and do not behave as sets.
  const ModelEvaluationConfig doubled{{ModelEvaluationType::Jaccard, ModelEvaluationType::Jaccard}, {}};
  const auto read =
      from_text<ModelEvaluationConfig>(R"({"postScopeMerge":[],"preScopeMerge":["JACCARD","JACCARD"]})");
  EXPECT_EQ(read, doubled);
  // Members are written in declared order, although the input gave them the other way round.
  EXPECT_EQ(to_text(read), R"({"preScopeMerge":["JACCARD","JACCARD"],"postScopeMerge":[]})");
  EXPECT_EQ(
      from_text<ModelEvaluationConfig>(R"([["ROC_CURVE"],["DISTANCE_TO_EMBEDDING"]])"),
      (ModelEvaluationConfig{{ModelEvaluationType::RocCurve}, {ModelEvaluationType::DistanceToEmbedding}}));
  EXPECT_EQ(from_text<ModelEvaluationConfig>(
                R"({"preScopeMerge":[{"ROC_CURVE":null}],"postScopeMerge":["JACCARD"]})"),
            (ModelEvaluationConfig{{ModelEvaluationType::RocCurve}, {ModelEvaluationType::Jaccard}}));
  // Both lists are required, but either may be empty. An error in a list element keeps its exact
  // place: the `1` stands at column 32.
  expect_failures<ModelEvaluationConfig>({
      {"{}", "missing field `preScopeMerge` at line 1 column 2"},
      {R"({"preScopeMerge":[]})", "missing field `postScopeMerge` at line 1 column 20"},
      {R"({"preScopeMerge":[],"preScopeMerge":[],"postScopeMerge":[]})",
       "duplicate field `preScopeMerge` at line 1 column 35"},
      {"[[]]", "invalid length 1, expected struct ModelEvaluationConfig with 2 elements at line 1 column 4"},
      {"[[],[],[]]", "trailing characters at line 1 column 8"},
      {R"({"preScopeMerge":[{"ROC_CURVE":1}],"postScopeMerge":[]})",
       "invalid type: integer `1`, expected unit at line 1 column 32"},
      {R"({"preScopeMerge":["roc_curve"],"postScopeMerge":[]})",
       "unknown variant `roc_curve`, expected one of `ROC_CURVE`, `DISTANCE_TO_EMBEDDING`, `JACCARD` at line "
       "1 "
       "column 29"},
      {R"({"preScopeMerge":null,"postScopeMerge":[]})",
       "invalid type: null, expected a sequence at line 1 column 21"},
      {"null", "invalid type: null, expected struct ModelEvaluationConfig at line 1 column 4"},
  });
  // As with other records, the buffered form counts all three elements where the text form stops
  // at the third, and a duplicate is found even when another key lies between the two.
  expect_buffered_failures<ModelEvaluationConfig>({
      {"[[],[],[]]", "invalid length 3, expected 2 elements in sequence"},
      {"[[]]", "invalid length 1, expected struct ModelEvaluationConfig with 2 elements"},
      {R"({"preScopeMerge":[{"ROC_CURVE":1}],"postScopeMerge":[]})",
       "invalid type: integer `1`, expected unit"},
      {R"({"preScopeMerge":{},"postScopeMerge":[]})", "invalid type: map, expected a sequence"},
      {R"({"postScopeMerge":[],"preScopeMerge":[],"postScopeMerge":[]})", "duplicate field `postScopeMerge`"},
  });
}

// A valid seventeen-member compute record body, with the two rate limits left out.
std::string compute_body(std::string_view extra = "") {
  // `extra` is spliced in just before the closing brace, so it must begin with a comma when it is
  // not empty. The members that may be absent are left out, and the two enclave specifications use
  // the array and the object form in turn.
  std::string body =
      R"({"id":"c","name":"n","mainPublisherEmail":"p@x","mainAdvertiserEmail":"a@x","publisherEmails":["p@x"],)"
      R"("advertiserEmails":[],"observerEmails":[],"agencyEmails":[],"matchingIdFormat":"EMAIL",)"
      R"("authenticationRootCertificatePem":"pem","driverEnclaveSpecification":["d","b",1],)"
      R"("pythonEnclaveSpecification":{"id":"py","attestationProtoBase64":"b","workerProtocol":2})";
  body += extra;
  body += '}';
  return body;
}

TEST(JsonMediaCompute, ReadsWithDefaultsAndWritesEveryMember) {
  const Dcr dcr = from_text<Dcr>(R"({"id":"d","compute":{"v2":)" + compute_body() + "}}");
  // ASSERT stops the test here, because the next step dereferences `known`, which must hold a
  // value.
  ASSERT_FALSE(dcr.compute.is_unknown());
  const auto& compute = std::get<json_test::ComputeV2>(*dcr.compute.known);
  // Neither limit appears in the input, so both numbers come from the record's declared defaults.
  EXPECT_EQ(compute.rate_limit_publish_data_window_seconds, 604800u);
  EXPECT_EQ(compute.rate_limit_publish_data_num_per_window, 10u);
  EXPECT_EQ(compute.matching_id_format, FormatType::Email);
  EXPECT_EQ(compute.driver_enclave_specification, (EnclaveSpecificationV0{"d", "b", 1}));
  // Writing settles on one form: defaults are spelled out, absent optional members become null,
  // and the array-form driver specification turns into an object.
  const std::string written = to_text(dcr);
  EXPECT_EQ(
      written,
      R"({"id":"d","compute":{"v2":{"id":"c","name":"n","mainPublisherEmail":"p@x","mainAdvertiserEmail":"a@x",)"
      R"("publisherEmails":["p@x"],"advertiserEmails":[],"observerEmails":[],"agencyEmails":[],)"
      R"("dataPartnerEmails":null,"matchingIdFormat":"EMAIL","hashMatchingIdWith":null,"modelEvaluation":null,)"
      R"("authenticationRootCertificatePem":"pem","driverEnclaveSpecification":{"id":"d",)"
      R"("attestationProtoBase64":"b","workerProtocol":1},"pythonEnclaveSpecification":{"id":"py",)"
      R"("attestationProtoBase64":"b","workerProtocol":2},"rateLimitPublishDataWindowSeconds":604800,)"
      R"("rateLimitPublishDataNumPerWindow":10}}})");
  // Written text reads back to the same document and writes the same text again.
  EXPECT_EQ(to_text(from_text<Dcr>(written)), written);

  // Tells whether the compute part was recognised. A syntax error is not turned into false: it is
  // thrown out of the lambda, so the inputs given to it must be well-formed.
  const auto known = [](std::string_view compute_json) {
    return !from_text<Dcr>(R"({"id":"d","compute":)" + std::string(compute_json) + "}").compute.is_unknown();
  };
  EXPECT_TRUE(known(R"({"v2":)" +
                    compute_body(R"(,"hashMatchingIdWith":{"SHA256_HEX":null},"dataPartnerEmails":null)") +
                    "}"));
  EXPECT_TRUE(
      known(R"({"v2":)" + compute_body(R"(,"modelEvaluation":[[],["JACCARD"]],"x":{"deep":[1]})") + "}"));
  // The number 5 would be the wrong type for a list, but `v0` does not define this key and skips
  // it without looking at its type.
  EXPECT_TRUE(known(R"({"v0":)" + compute_body(R"(,"dataPartnerEmails":5)") + "}"));
  // The array form has 15 of 17 elements: the two rate limits come last and take their defaults,
  // whereas null marks the optional members in the middle.
  EXPECT_TRUE(
      known(R"({"v2":["c","n","p","a",[],[],[],[],null,"EMAIL",null,null,"pem",["d","b",1],["p","b",2]]})"));
  // Each entry is well-formed JSON that matches no version, so it becomes unknown without failing
  // the document. The short array has 14 elements and lacks the required Python specification; the
  // long one has 18, one too many. A member name in the wrong case counts as an unknown key, which
  // leaves the required member missing.
  for (
      const std::string& unknown : std::vector<std::string>{
          std::string("null"),
          std::string(R"("v2")"),
          std::string("{}"),
          std::string("5"),
          std::string("[]"),
          R"({"v2":)" + compute_body() + R"(,"v0":)" + compute_body() + "}",
          R"({"v9":)" + compute_body() + "}",
          R"({"v2":)" + compute_body(R"(,"mainPublisherEmail":"p@x")") + "}",
          R"({"v2":)" + compute_body(R"(,"rateLimitPublishDataNumPerWindow":null)") + "}",
          R"({"v2":)" + compute_body(R"(,"rateLimitPublishDataNumPerWindow":-1)") + "}",
          R"({"v2":)" + compute_body(R"(,"rateLimitPublishDataWindowSeconds":4294967296)") + "}",
          R"({"v2":)" + compute_body(R"(,"hashMatchingIdWith":"sha256_hex")") + "}",
          R"({"v2":)" +
              compute_body(R"(,"modelEvaluation":{"preScopeMerge":[{"ROC_CURVE":1}],"postScopeMerge":[]})") +
              "}",
          std::string(R"({"v2":["c","n","p","a",[],[],[],[],null,"EMAIL",null,null,"pem",["d","b",1]]})"),
          std::string(
              R"({"v2":["c","n","p","a",[],[],[],[],null,"EMAIL",null,null,"pem",["d","b",1],["p","b",2],1,2,3]})"),
          std::string(R"({"v2":{"MainPublisherEmail":"p"}})"),
      }) {
    EXPECT_FALSE(known(unknown)) << unknown;
  }
  // The sixteen-member record ignores "dataPartnerEmails" and does not write it.
  const std::string v0 = to_text(
      from_text<Dcr>(R"({"id":"d","compute":{"v0":)" + compute_body(R"(,"dataPartnerEmails":["x"])") + "}}"));
  EXPECT_EQ(v0.find("dataPartnerEmails"), std::string::npos);
  // Checks that the neighbours of the left-out member are adjacent, so no null or stray separator
  // was written in its place.
  EXPECT_NE(v0.find(R"("agencyEmails":[],"matchingIdFormat":"EMAIL")"), std::string::npos);
  // Malformed text inside the compute fails the document with its syntax error.
  EXPECT_EQ(failure<Dcr>(R"({"id":"d","compute":{"v2":{"id":"c",}}})"), "trailing comma at line 1 column 37");
  // Null alone would read as an unknown compute, but repeating the key is an error of the outer
  // record, which the fallback to unknown does not cover. Column 34 is the end of the second key.
  EXPECT_EQ(failure<Dcr>(R"({"id":"d","compute":null,"compute":null})"),
            "duplicate field `compute` at line 1 column 34");
}

}  // namespace
}  // namespace pvl::json::json_records_test
