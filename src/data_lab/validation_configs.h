#pragma once

// The validation configurations of the data-lab tables that the shared standard builders
// do not give: the users table of compute v0 and the embeddings table.

#include <cstdint>
#include <optional>

#include "json/shared_records.h"
#include "validation/config.h"

namespace pvl::data_lab {

// The most embedding columns a data lab compiles; more is refused rather than building
// a configuration of millions of columns.
inline constexpr std::uint64_t kMaxEmbeddings = 4096;

// "user_id" (STRING) and "matching_id" (HASH_SHA256_HEX when hashed, else the format),
// no nulls, each column unique on its own.
validation::ValidationConfigV0 users_validation_config_unique_columns(
    json::FormatType matching_id_format, std::optional<json::HashingAlgorithm> hashing);

// "user_id" (STRING, no nulls), "scope" (STRING, nulls allowed when `scope_nullable`),
// then "e0" ... "e<n-1>" (FLOAT, nulls allowed); the pair (user_id, scope) is unique.
// `num_embeddings` is at most kMaxEmbeddings.
validation::ValidationConfigV0 embeddings_validation_config(std::uint64_t num_embeddings,
                                                            bool scope_nullable);

}  // namespace pvl::data_lab
