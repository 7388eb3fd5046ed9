/*
 * Pins the column order, null rules and unique keys of the users and embeddings validation
 * configs. Whole configs are compared as JSON text, so a changed key order fails too, while single
 * properties are read from the struct. Unique keys refer to columns by zero-based position, so
 * moving a column changes what they mean.
 */
#include "data_lab/validation_configs.h"

#include <gtest/gtest.h>

#include <string>

namespace pvl::data_lab::data_lab_validation_configs_test {
namespace {

using json::FormatType;

std::string text(const validation::ValidationConfigV0& config) {
  return validation::validation_config_to_json_string(validation::ValidationConfig{config});
}

TEST(DataLabValidationConfigs, UsersUniqueOnEachColumn) {
  // Two keys of one column each: neither a user_id nor a matching_id may repeat by itself.
  EXPECT_EQ(
      text(users_validation_config_unique_columns(FormatType::Email, std::nullopt)),
      R"({"version":"v0","config":{"columns":[{"name":"user_id","formatType":"STRING","allowNull":false},)"
      R"({"name":"matching_id","formatType":"EMAIL","allowNull":false}],)"
      R"("table":{"uniqueness":{"uniqueKeys":[{"columns":[0]},{"columns":[1]}]}}}})");
  const auto hashed =
      users_validation_config_unique_columns(FormatType::Email, json::HashingAlgorithm::Sha256Hex);
  // With a hashing algorithm the column's format is the hash itself, replacing EMAIL, and
  // hash_with stays empty.
  EXPECT_EQ(hashed.columns[1].format_type, FormatType::HashSha256Hex);
  EXPECT_FALSE(hashed.columns[1].hash_with.has_value());
}

TEST(DataLabValidationConfigs, Embeddings) {
  // One key over both columns: a user_id may recur under another scope.
  EXPECT_EQ(
      text(embeddings_validation_config(2, true)),
      R"({"version":"v0","config":{"columns":[{"name":"user_id","formatType":"STRING","allowNull":false},)"
      R"({"name":"scope","formatType":"STRING","allowNull":true},)"
      R"({"name":"e0","formatType":"FLOAT","allowNull":true},{"name":"e1","formatType":"FLOAT","allowNull":true}],)"
      R"("table":{"uniqueness":{"uniqueKeys":[{"columns":[0,1]}]}}}})");
  EXPECT_EQ(embeddings_validation_config(0, true).columns.size(), 2U);
  EXPECT_FALSE(embeddings_validation_config(0, false).columns[1].allow_null);
  const auto widest = embeddings_validation_config(kMaxEmbeddings, true);
  EXPECT_EQ(widest.columns.size(), kMaxEmbeddings + 2);
  // Names count from zero, so 4096 embeddings end at e4095.
  EXPECT_EQ(*widest.columns.back().name, "e4095");
  EXPECT_EQ(*embeddings_validation_config(12, true).columns.back().name, "e11");
}

}  // namespace
}  // namespace pvl::data_lab::data_lab_validation_configs_test
