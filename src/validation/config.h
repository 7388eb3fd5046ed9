#pragma once

// The validation configuration of one table: per column a format, a null rule, an
// optional hashing and an optional numeric range; per table an emptiness rule, column
// combinations that must be unique and bounds on the number of rows. The records are
// read from the table definitions of the high-level documents and written, wrapped as
// a versioned `ValidationConfig`, into every validation node of a data room.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/declare.h"
#include "json/shared_records.h"

namespace pvl::validation {

// Bounds on the numeric values of a column. Absent bounds are written as null, so a
// written rule always carries its four keys.
struct NumericRangeRule {
  std::optional<double> greater_than_equals{};
  std::optional<double> greater_than{};
  std::optional<double> less_than{};
  std::optional<double> less_than_equals{};
  friend bool operator==(const NumericRangeRule&, const NumericRangeRule&) = default;
};
PVL_JSON_DECLARE_RECORD(NumericRangeRule);

// Bounds on the number of rows of a table.
struct NumRowsValidationRule {
  std::optional<std::uint64_t> at_least{};
  std::optional<std::uint64_t> at_most{};
  friend bool operator==(const NumRowsValidationRule&, const NumRowsValidationRule&) = default;
};
PVL_JSON_DECLARE_RECORD(NumRowsValidationRule);

// 0-based positions into a configuration's column list. Read as a list of unsigned
// integers whose errors name the platform's address-wide unsigned type ("usize").
struct ColumnPositions : std::vector<std::uint64_t> {
  using std::vector<std::uint64_t>::vector;
};
PVL_JSON_DECLARE(ColumnPositions);

// One uniqueness key: no two rows may agree on all of these columns.
struct ColumnTuple {
  ColumnPositions columns{};
  friend bool operator==(const ColumnTuple&, const ColumnTuple&) = default;
};
PVL_JSON_DECLARE_RECORD(ColumnTuple);

struct UniquenessValidationRule {
  std::vector<ColumnTuple> unique_keys{};
  friend bool operator==(const UniquenessValidationRule&, const UniquenessValidationRule&) = default;
};
PVL_JSON_DECLARE_RECORD(UniquenessValidationRule);

// Table-level rules; a table with no rule set is written as an empty object.
struct TableValidationV0 {
  std::optional<bool> allow_empty{};
  std::optional<UniquenessValidationRule> uniqueness{};
  std::optional<NumRowsValidationRule> num_rows{};
  friend bool operator==(const TableValidationV0&, const TableValidationV0&) = default;
};
PVL_JSON_DECLARE_RECORD(TableValidationV0);

struct ColumnValidationV0 {
  std::optional<std::string> name{};
  json::FormatType format_type = json::FormatType::String;
  bool allow_null = false;
  std::optional<json::HashingAlgorithm> hash_with{};
  std::optional<NumericRangeRule> in_range{};
  friend bool operator==(const ColumnValidationV0&, const ColumnValidationV0&) = default;
};
PVL_JSON_DECLARE_RECORD(ColumnValidationV0);

// The rules of one table: one column entry per table column, in column order, and the
// optional table rules.
struct ValidationConfigV0 {
  std::vector<ColumnValidationV0> columns{};
  std::optional<TableValidationV0> table{};
  friend bool operator==(const ValidationConfigV0&, const ValidationConfigV0&) = default;
};
PVL_JSON_DECLARE_RECORD(ValidationConfigV0);

// The versioned wrapper that validation nodes carry; "v0" is its only version. It is
// only written: {"version":"v0","config":{...}}.
struct ValidationConfig {
  ValidationConfigV0 config{};
  friend bool operator==(const ValidationConfig&, const ValidationConfig&) = default;
};
void json_write(json::Writer& writer, const ValidationConfig& value);

// Appends the compact JSON text of `config` to `out`. Writing cannot fail.
void write_validation_config_json(const ValidationConfig& config, std::string& out);
std::string validation_config_to_json_string(const ValidationConfig& config);

// A copy of `config` in which every column with a hashing algorithm is declared with the
// format "HASH_SHA256_HEX" and no hashing algorithm: the uploaded column is expected to
// hold the digests already. Names, null rules, ranges, the column order and the table
// rules are kept.
ValidationConfigV0 with_hashed_columns_as_digests(const ValidationConfigV0& config);

}  // namespace pvl::validation
