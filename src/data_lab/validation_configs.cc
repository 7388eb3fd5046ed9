/*
 * Builds the column rules and uniqueness rules for two data-lab tables. The users table starts
 * from the shared matching configuration and has its table rule replaced, while the embeddings
 * table is built column by column.
 */
#include "data_lab/validation_configs.h"

#include <string>
#include <utility>

#include "common/error.h"
#include "validation/standard_configs.h"

namespace pvl::data_lab {

namespace {

using json::FormatType;
using validation::ColumnValidationV0;

ColumnValidationV0 column(std::string name, FormatType format, bool allow_null) {
  return ColumnValidationV0{.name = std::move(name), .format_type = format, .allow_null = allow_null};
}

// Each tuple is one key, made of zero-based column positions.
validation::TableValidationV0 unique_keys(std::vector<validation::ColumnTuple> keys) {
  return validation::TableValidationV0{.uniqueness =
                                           validation::UniquenessValidationRule{.unique_keys = keys}};
}

}  // namespace

validation::ValidationConfigV0 users_validation_config_unique_columns(
    FormatType matching_id_format, std::optional<json::HashingAlgorithm> hashing) {
  validation::ValidationConfigV0 config =
      validation::matching_dataset_validation_config(matching_id_format, hashing);
  // Two separate keys: the rows (a, x) and (a, y) clash on column 0, though the pair key of the
  // embeddings table would accept them.
  config.table = unique_keys({validation::ColumnTuple{{0}}, validation::ColumnTuple{{1}}});
  return config;
}

validation::ValidationConfigV0 embeddings_validation_config(std::uint64_t num_embeddings,
                                                            bool scope_nullable) {
  // Checked before the count sizes an allocation; 4096 itself passes and gives 4098 columns.
  if (num_embeddings > kMaxEmbeddings) throw PVL_FAULT("embeddings beyond the compile bound");
  validation::ValidationConfigV0 config;
  config.columns.reserve(static_cast<std::size_t>(num_embeddings) + 2);
  config.columns.push_back(column("user_id", FormatType::String, false));
  config.columns.push_back(column("scope", FormatType::String, scope_nullable));
  // With 2 embeddings the columns are user_id, scope, e0, e1; with 0, just the first two.
  for (std::uint64_t i = 0; i < num_embeddings; ++i) {
    std::string name(1, 'e');
    name.append(std::to_string(i));
    config.columns.push_back(column(std::move(name), FormatType::Float, true));
  }
  config.table = unique_keys({validation::ColumnTuple{{0, 1}}});
  return config;
}

}  // namespace pvl::data_lab
