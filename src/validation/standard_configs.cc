/*
 * Builds the fixed validation configurations of datasets whose columns are known in advance. Each
 * builder lists its columns in order through one helper and states uniqueness through another,
 * which takes column positions counted from zero, so reordering columns means changing the
 * positions too.
 */
#include "validation/standard_configs.h"

#include <string>
#include <utility>

namespace pvl::validation {

namespace {

using json::FormatType;

ColumnValidationV0 column(std::string name, FormatType format, bool allow_null) {
  return ColumnValidationV0{.name = std::move(name), .format_type = format, .allow_null = allow_null};
}

// All positions form one key: {0, 1} rejects a repeated pair but accepts the same first value with
// two different second values. Separate keys would need separate tuples.
TableValidationV0 unique_together(ColumnPositions columns) {
  return TableValidationV0{.uniqueness =
                               UniquenessValidationRule{.unique_keys = {ColumnTuple{std::move(columns)}}}};
}

}  // namespace

ValidationConfigV0 matching_dataset_validation_config(FormatType matching_id_format,
                                                      std::optional<json::HashingAlgorithm> hashing) {
  // Only the presence of an algorithm counts; which one it is has no effect on the format.
  const FormatType format = hashing.has_value() ? FormatType::HashSha256Hex : matching_id_format;
  return ValidationConfigV0{
      .columns = {column("user_id", FormatType::String, false), column("matching_id", format, false)},
      .table = unique_together({0, 1}),
  };
}

ValidationConfigV0 segments_dataset_validation_config() {
  return ValidationConfigV0{
      .columns = {column("user_id", FormatType::String, false), column("segment", FormatType::String, false)},
      .table = unique_together({0, 1}),
  };
}

ValidationConfigV0 demographics_dataset_validation_config() {
  return ValidationConfigV0{
      .columns = {column("user_id", FormatType::String, false), column("age", FormatType::String, true),
                  column("gender", FormatType::String, true)},
      .table = unique_together({0}),
  };
}

ValidationConfigV0 matching_id_and_audience_type_columns(FormatType matching_id_format) {
  return ValidationConfigV0{
      .columns = {column("matching_id", matching_id_format, false),
                  column("audience_type", FormatType::String, false)},
      .table = TableValidationV0{},
  };
}

ValidationConfigV0 unique_matching_id_and_audience_type_columns(FormatType matching_id_format) {
  ValidationConfigV0 config = matching_id_and_audience_type_columns(matching_id_format);
  // Replaces the table without rules, so the column list stays defined in one place.
  config.table = unique_together({0, 1});
  return config;
}

}  // namespace pvl::validation
