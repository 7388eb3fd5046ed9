/*
 * Fixes the JSON form of the validation configuration in both directions, down to the wording of
 * errors. The read tests send a text through round_trip, which reads the type directly and reports
 * positions, or through buffered_round_trip, which goes by way of a generic value and reports
 * none. Both return the rewritten text or "error: " and the message, so accepted and refused
 * inputs can share one table. The write tests build configurations in code and compare the whole
 * output, which also covers field order and omitted fields.
 */
#include "validation/config.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "common/error.h"
#include "json/document.h"
#include "json/value.h"

namespace pvl::validation::validation_config_test {
namespace {

// Reads `text` as T and writes it back, or gives the read failure with its position.
template <class T>
std::string round_trip(std::string_view text) {
  try {
    return json::to_text(json::from_text<T>(text));
  } catch (const Error& error) {
    return "error: " + error.plain();
  }
}

// The same read from a buffered value (no position).
template <class T>
std::string buffered_round_trip(std::string_view text) {
  // Parsed outside the try block, so malformed JSON fails the test by exception, and an error text
  // can come just from reading the buffered value or writing the result.
  const json::Value value = json::from_text<json::Value>(text);
  try {
    T out{};
    json::read(value, out);
    return json::to_text(out);
  } catch (const Error& error) {
    return "error: " + error.plain();
  }
}

struct Case {
  std::string_view input;
  std::string_view expected;
};

TEST(ValidationConfigRead, ColumnValidation) {
  // A missing field is reported at the closing brace, column 23 for the 23 characters of the
  // second input, and formatType is named first when both are missing. A duplicate is reported
  // right after its second key, before the value. Unknown fields are skipped with their content,
  // and optional fields given as null are left out when written. An array is read by position and
  // needs all five elements, optional ones included.
  const Case cases[] = {
      {R"({})", "error: missing field `formatType` at line 1 column 2"},
      {R"({"formatType":"STRING"})", "error: missing field `allowNull` at line 1 column 23"},
      {R"({"allowNull":true})", "error: missing field `formatType` at line 1 column 18"},
      {R"({"formatType":"STRING","allowNull":false})", R"({"formatType":"STRING","allowNull":false})"},
      {R"({"formatType":"STRING","allowNull":false,"name":null,"hashWith":null,"inRange":null})",
       R"({"formatType":"STRING","allowNull":false})"},
      {R"({"allowNull":true,"allowNull":true,"formatType":"STRING"})",
       "error: duplicate field `allowNull` at line 1 column 29"},
      {R"({"formatType":"EMAIL","allowNull":false,"other":[{"x":1}],"name":"e","hashWith":"SHA256_HEX"})",
       R"({"name":"e","formatType":"EMAIL","allowNull":false,"hashWith":"SHA256_HEX"})"},
      {R"([null,"STRING",true,null,null])", R"({"formatType":"STRING","allowNull":true})"},
      {R"([null,"EMAIL",false])",
       "error: invalid length 3, expected struct ColumnValidationV0 with 5 elements at line "
       "1 column 20"},
      {R"([null,"STRING",true,null,null,1])", "error: trailing characters at line 1 column 31"},
      {R"("x")", "error: invalid type: string \"x\", expected struct ColumnValidationV0 at line 1 column 3"},
      {R"({"formatType":"NOPE","allowNull":true})",
       "error: unknown variant `NOPE`, expected one of `STRING`, `INTEGER`, `FLOAT`, `EMAIL`, "
       "`DATE_ISO8601`, "
       "`PHONE_NUMBER_E164`, `HASH_SHA256_HEX` at line 1 column 20"},
      {R"({"formatType":"STRING","allowNull":"yes"})",
       "error: invalid type: string \"yes\", expected a boolean at line 1 column 40"},
  };
  for (const Case& c : cases) EXPECT_EQ(round_trip<ColumnValidationV0>(c.input), c.expected) << c.input;
}

TEST(ValidationConfigRead, RulesAndTuples) {
  // An object may leave out all three fields, but an array must have three elements, so {} passes
  // and [] does not. For unsigned numbers -1 is an invalid value, an integer out of range, while
  // 1.5 is an invalid type.
  const Case table_cases[] = {
      {R"({})", R"({})"},
      {R"([null,null,null])", R"({})"},
      {R"([])",
       "error: invalid length 0, expected struct TableValidationV0 with 3 elements at line 1 column 2"},
      {R"({"numRows":{"atLeast":1}})", R"({"numRows":{"atLeast":1}})"},
      {R"({"uniqueness":{"uniqueKeys":[{"columns":[0,2]}]},"allowEmpty":false})",
       R"({"allowEmpty":false,"uniqueness":{"uniqueKeys":[{"columns":[0,2]}]}})"},
      {R"("t")", "error: invalid type: string \"t\", expected struct TableValidationV0 at line 1 column 3"},
      {R"({"uniqueness":{}})", "error: missing field `uniqueKeys` at line 1 column 16"},
      {R"({"uniqueness":{"uniqueKeys":[]}})", R"({"uniqueness":{"uniqueKeys":[]}})"},
      {R"({"uniqueness":{"uniqueKeys":[{}]}})", "error: missing field `columns` at line 1 column 31"},
      {R"({"uniqueness":{"uniqueKeys":[{"columns":[-1]}]}})",
       "error: invalid value: integer `-1`, expected usize at line 1 column 43"},
      {R"({"uniqueness":{"uniqueKeys":[{"columns":[1.5]}]}})",
       "error: invalid type: floating point `1.5`, expected usize at line 1 column 44"},
      {R"({"numRows":{"atLeast":-1}})",
       "error: invalid value: integer `-1`, expected u64 at line 1 column 24"},
      {R"({"numRows":{"atMost":0}})", R"({"numRows":{"atMost":0}})"},
  };
  for (const Case& c : table_cases) EXPECT_EQ(round_trip<TableValidationV0>(c.input), c.expected) << c.input;

  // The bounds are stored as floating point, so 5 is written as 5.0. Unlike the optional fields of
  // the other rules, an absent bound is written as null and not left out.
  const Case range_cases[] = {
      {R"([1,2,3,4])", R"({"greaterThanEquals":1.0,"greaterThan":2.0,"lessThan":3.0,"lessThanEquals":4.0})"},
      {R"({"greaterThan":5})",
       R"({"greaterThanEquals":null,"greaterThan":5.0,"lessThan":null,"lessThanEquals":null})"},
      {R"({})", R"({"greaterThanEquals":null,"greaterThan":null,"lessThan":null,"lessThanEquals":null})"},
      {R"({"lessThan":"1"})", "error: invalid type: string \"1\", expected f64 at line 1 column 15"},
  };
  for (const Case& c : range_cases) EXPECT_EQ(round_trip<NumericRangeRule>(c.input), c.expected) << c.input;

  // Both limits on the number of rows are optional, so an empty rule is accepted, whereas the two
  // types below each have a required field.
  EXPECT_EQ(round_trip<NumRowsValidationRule>("{}"), "{}");
  EXPECT_EQ(round_trip<ColumnTuple>("{}"), "error: missing field `columns` at line 1 column 2");
  EXPECT_EQ(round_trip<UniquenessValidationRule>("{}"),
            "error: missing field `uniqueKeys` at line 1 column 2");
}

// Buffered values take the same rules, without positions.
TEST(ValidationConfigRead, BufferedValues) {
  // The column numbers keep their given order and are not sorted.
  EXPECT_EQ(buffered_round_trip<ColumnTuple>(R"({"columns":[3,1]})"), R"({"columns":[3,1]})");
  EXPECT_EQ(buffered_round_trip<ColumnTuple>(R"({"columns":[-2]})"),
            "error: invalid value: integer `-2`, expected usize");
  EXPECT_EQ(buffered_round_trip<ColumnTuple>(R"({"columns":{}})"),
            "error: invalid type: map, expected a sequence");
  EXPECT_EQ(
      buffered_round_trip<ColumnValidationV0>(R"([null,"INTEGER",false,null,{"lessThan":7}])"),
      R"({"formatType":"INTEGER","allowNull":false,)"
      R"("inRange":{"greaterThanEquals":null,"greaterThan":null,"lessThan":7.0,"lessThanEquals":null}})");
  // The buffered value must still hold both entries, or the duplicate could not be noticed here.
  // Parsing to a generic value is therefore not enough to drop repeated keys.
  EXPECT_EQ(buffered_round_trip<TableValidationV0>(R"({"allowEmpty":true,"allowEmpty":false})"),
            "error: duplicate field `allowEmpty`");
}

TEST(ValidationConfigWrite, WrappedConfiguration) {
  // The outer braces fill the wrapper and the inner ones the version 0 configuration. The version
  // tag is added when writing, and the table, which is not set, leaves no key.
  const ValidationConfig plain{
      {.columns = {
           ColumnValidationV0{.name = "id", .format_type = json::FormatType::Integer, .allow_null = false}}}};
  EXPECT_EQ(
      validation_config_to_json_string(plain),
      R"({"version":"v0","config":{"columns":[{"name":"id","formatType":"INTEGER","allowNull":false}]}})");

  // A table that is set but has no rules is written as an empty object, which keeps it apart from
  // a table that is not set.
  const ValidationConfig empty{{.columns = {}, .table = TableValidationV0{}}};
  EXPECT_EQ(validation_config_to_json_string(empty),
            R"({"version":"v0","config":{"columns":[],"table":{}}})");

  // Appends to what the buffer holds; non-finite bounds are written as null.
  std::string out = "prefix:";
  // The unset bound and the infinite bound both come out as null, so a reader of the text cannot
  // tell them apart.
  const ValidationConfig ranged{
      {.columns = {ColumnValidationV0{
           .format_type = json::FormatType::Float,
           .allow_null = true,
           .in_range = NumericRangeRule{.greater_than_equals = -0.5,
                                        .less_than = std::numeric_limits<double>::infinity(),
                                        .less_than_equals = 10.0}}}}};
  // The buffer is not cleared, so a caller that wants the configuration alone must pass an empty
  // string.
  write_validation_config_json(ranged, out);
  EXPECT_EQ(out,
            R"(prefix:{"version":"v0","config":{"columns":[{"formatType":"FLOAT","allowNull":true,"inRange":)"
            R"({"greaterThanEquals":-0.5,"greaterThan":null,"lessThan":null,"lessThanEquals":10.0}}]}})");
}

TEST(ValidationConfigWrite, HashedColumnsAsDigests) {
  // The columns cover three situations: an email to be hashed, a column that already holds digests
  // and has no hashing, and a string column with both hashing and a range.
  const ValidationConfigV0 config{
      .columns = {ColumnValidationV0{.name = "email",
                                     .format_type = json::FormatType::Email,
                                     .allow_null = false,
                                     .hash_with = json::HashingAlgorithm::Sha256Hex},
                  ColumnValidationV0{.name = "digest", .format_type = json::FormatType::HashSha256Hex},
                  ColumnValidationV0{.format_type = json::FormatType::String,
                                     .allow_null = true,
                                     .hash_with = json::HashingAlgorithm::Sha256Hex,
                                     .in_range = NumericRangeRule{.greater_than = 1.0}}},
      .table = TableValidationV0{.uniqueness = UniquenessValidationRule{.unique_keys = {ColumnTuple{{0}}}}},
  };
  // Where hashing is set, the format becomes HASH_SHA256_HEX and hashWith disappears, so the
  // result describes data that is hashed already. Names, allowNull, ranges and the table are
  // carried over, and the columns keep their order, which the column numbers in the uniqueness
  // rule depend on.
  const ValidationConfigV0 rewritten = with_hashed_columns_as_digests(config);
  EXPECT_EQ(json::to_text(rewritten),
            R"({"columns":[{"name":"email","formatType":"HASH_SHA256_HEX","allowNull":false},)"
            R"({"name":"digest","formatType":"HASH_SHA256_HEX","allowNull":false},)"
            R"({"formatType":"HASH_SHA256_HEX","allowNull":true,"inRange":{"greaterThanEquals":null,)"
            R"("greaterThan":1.0,"lessThan":null,"lessThanEquals":null}}],)"
            R"("table":{"uniqueness":{"uniqueKeys":[{"columns":[0]}]}}})");
  EXPECT_TRUE(config.columns[0].hash_with.has_value()) << "the original is kept";
}

}  // namespace
}  // namespace pvl::validation::validation_config_test
