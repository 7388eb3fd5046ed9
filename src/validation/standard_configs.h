#pragma once

// The validation rules of the datasets whose shape the system itself fixes: the matching,
// segments, demographics and audiences datasets of data labs and media data rooms. Each
// call returns a fresh configuration owned by the caller.

#include <optional>

#include "json/shared_records.h"
#include "validation/config.h"

namespace pvl::validation {

// "user_id" (STRING) and "matching_id"; the pair is unique. The matching identifier has
// the format "HASH_SHA256_HEX" whenever a hashing algorithm is given (it is not recorded
// as the column's hashing), else `matching_id_format`.
ValidationConfigV0 matching_dataset_validation_config(json::FormatType matching_id_format,
                                                      std::optional<json::HashingAlgorithm> hashing);

// "user_id" and "segment" (both STRING, no nulls); the pair is unique.
ValidationConfigV0 segments_dataset_validation_config();

// "user_id" (STRING, no nulls, unique on its own), "age" and "gender" (STRING, nulls
// allowed).
ValidationConfigV0 demographics_dataset_validation_config();

// "matching_id" in `matching_id_format` and "audience_type" (STRING), no nulls; the table
// is present with no rule, so repeated rows are accepted. The audiences datasets of every
// media kind use this one builder.
ValidationConfigV0 matching_id_and_audience_type_columns(json::FormatType matching_id_format);

// The same two columns, with the pair of matching identifier and audience type unique.
ValidationConfigV0 unique_matching_id_and_audience_type_columns(json::FormatType matching_id_format);

}  // namespace pvl::validation
