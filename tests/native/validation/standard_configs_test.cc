/*
 * Compares the ready-made dataset validation configs with the exact JSON they serialise to. Each
 * builder's result goes through one helper to the serialiser, and whole strings are compared, so a
 * change in key order, spacing, column order or nullability fails a test. The numbers in
 * uniqueKeys are zero-based positions in the columns array, so reordering columns changes what a
 * key covers.
 */
#include "validation/standard_configs.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "json/document.h"
#include "validation/config.h"

namespace pvl::validation::validation_standard_configs_test {
namespace {

using json::FormatType;
using json::HashingAlgorithm;

std::string written(const ValidationConfigV0& config) {
  // The inner braces build the serialiser's argument from the bare v0 config; the expected texts
  // carry the matching "version":"v0" wrapper.
  return validation_config_to_json_string({config});
}

TEST(StandardValidationConfigs, Matching) {
  // Ends in a comma inside the open columns array, so a case's column lands at index 1 and the
  // suffix's key [0,1] means the user_id and matching_id pair.
  const std::string prefix =
      R"({"version":"v0","config":{"columns":[{"name":"user_id","formatType":"STRING","allowNull":false},)";
  const std::string suffix = R"(],"table":{"uniqueness":{"uniqueKeys":[{"columns":[0,1]}]}}}})";
  struct Case {
    FormatType format;
    std::optional<HashingAlgorithm> hashing;
    std::string matching_column;
  };
  // A hashing algorithm decides the written format: Email with Sha256Hex gives HASH_SHA256_HEX,
  // while Email with nullopt stays EMAIL.
  const Case cases[] = {
      {FormatType::Email, std::nullopt, R"({"name":"matching_id","formatType":"EMAIL","allowNull":false})"},
      {FormatType::Email, HashingAlgorithm::Sha256Hex,
       R"({"name":"matching_id","formatType":"HASH_SHA256_HEX","allowNull":false})"},
      {FormatType::HashSha256Hex, std::nullopt,
       R"({"name":"matching_id","formatType":"HASH_SHA256_HEX","allowNull":false})"},
      {FormatType::PhoneNumberE164, std::nullopt,
       R"({"name":"matching_id","formatType":"PHONE_NUMBER_E164","allowNull":false})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(written(matching_dataset_validation_config(c.format, c.hashing)),
              prefix + c.matching_column + suffix);
  }
}

TEST(StandardValidationConfigs, SegmentsDemographicsAudiences) {
  EXPECT_EQ(
      written(segments_dataset_validation_config()),
      R"({"version":"v0","config":{"columns":[{"name":"user_id","formatType":"STRING","allowNull":false},)"
      R"({"name":"segment","formatType":"STRING","allowNull":false}],)"
      R"("table":{"uniqueness":{"uniqueKeys":[{"columns":[0,1]}]}}}})");
  // Here the key is column 0 alone, so user_id must be unique by itself, and only age and gender
  // may be null.
  EXPECT_EQ(
      written(demographics_dataset_validation_config()),
      R"({"version":"v0","config":{"columns":[{"name":"user_id","formatType":"STRING","allowNull":false},)"
      R"({"name":"age","formatType":"STRING","allowNull":true},)"
      R"({"name":"gender","formatType":"STRING","allowNull":true}],)"
      R"("table":{"uniqueness":{"uniqueKeys":[{"columns":[0]}]}}}})");
  // With no unique keys, table is still written, as an empty object.
  EXPECT_EQ(
      written(matching_id_and_audience_type_columns(FormatType::HashSha256Hex)),
      R"({"version":"v0","config":{"columns":[{"name":"matching_id","formatType":"HASH_SHA256_HEX",)"
      R"("allowNull":false},{"name":"audience_type","formatType":"STRING","allowNull":false}],"table":{}}})");
  // A second format shows that the argument reaches column 0 and the hash format above is not
  // fixed.
  EXPECT_EQ(matching_id_and_audience_type_columns(FormatType::Email).columns[0].format_type,
            FormatType::Email);
}

}  // namespace
}  // namespace pvl::validation::validation_standard_configs_test
