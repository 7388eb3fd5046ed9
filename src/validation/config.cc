/*
 * Maps the validation configuration to and from JSON and derives a variant of it for columns that
 * are already hashed. Column positions have hand-written readers, one for streamed text and one
 * for a parsed value, while the rule records are declared as tables of member names and fields.
 * Writing starts at ValidationConfig, which wraps the inner config in an object carrying its
 * version, and descends through the records from there.
 */
#include "validation/config.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "json/codec.h"
#include "json/record.h"
#include "json/value.h"
#include "json/writer.h"

namespace pvl::validation {

using json::omitted;
using json::optional;
using json::required;

void json_read(json::Reader& reader, ColumnPositions& out) {
  out.clear();
  json::read_array(
      reader, "a sequence",
      [](json::Reader& r, void* context) {
        json::UsizeCodec::read(r, static_cast<ColumnPositions*>(context)->emplace_back());
      },
      &out);
}

void json_read(const json::Value& value, ColumnPositions& out) {
  // The kind is checked before the list is cleared, so a value that is not an array leaves out
  // unchanged.
  if (value.kind() != json::Value::Kind::Array) throw json::invalid_type(json::describe(value), "a sequence");
  out.clear();
  for (const auto& item : value.as_array()) {
    // The slot is added first and then read into. If an element is refused by an exception, out
    // keeps the items before it and the slot being filled, so it should not be used after a
    // failure.
    json::UsizeCodec::read(item, out.emplace_back());
  }
}

void json_write(json::Writer& writer, const ColumnPositions& value) {
  writer.raw('[');
  for (std::size_t i = 0; i < value.size(); ++i) {
    // The comma goes before each item but the first: positions 0 and 2 give [0,2], and an empty
    // list gives [].
    if (i > 0) writer.raw(',');
    writer.u64(value[i]);
  }
  writer.raw(']');
}

// Bounds are written even when absent (as null); every other optional member of these
// records is left out when absent.
PVL_JSON_DEFINE_RECORD(NumericRangeRule,
                       optional("greaterThanEquals", &NumericRangeRule::greater_than_equals),
                       optional("greaterThan", &NumericRangeRule::greater_than),
                       optional("lessThan", &NumericRangeRule::less_than),
                       optional("lessThanEquals", &NumericRangeRule::less_than_equals))

PVL_JSON_DEFINE_RECORD(NumRowsValidationRule, omitted("atLeast", &NumRowsValidationRule::at_least),
                       omitted("atMost", &NumRowsValidationRule::at_most))

PVL_JSON_DEFINE_RECORD(ColumnTuple, required("columns", &ColumnTuple::columns))

PVL_JSON_DEFINE_RECORD(UniquenessValidationRule,
                       required("uniqueKeys", &UniquenessValidationRule::unique_keys))

PVL_JSON_DEFINE_RECORD(TableValidationV0, omitted("allowEmpty", &TableValidationV0::allow_empty),
                       omitted("uniqueness", &TableValidationV0::uniqueness),
                       omitted("numRows", &TableValidationV0::num_rows))

PVL_JSON_DEFINE_RECORD(ColumnValidationV0, omitted("name", &ColumnValidationV0::name),
                       required("formatType", &ColumnValidationV0::format_type),
                       required("allowNull", &ColumnValidationV0::allow_null),
                       omitted("hashWith", &ColumnValidationV0::hash_with),
                       omitted("inRange", &ColumnValidationV0::in_range))

PVL_JSON_DEFINE_RECORD(ValidationConfigV0, required("columns", &ValidationConfigV0::columns),
                       omitted("table", &ValidationConfigV0::table))

void json_write(json::Writer& writer, const ValidationConfig& value) {
  json::ObjectWriter object(writer);
  // The version is a fixed text, not a field of value, and is written ahead of the config:
  // {"version":"v0","config":{...}}. A change of the config's type has to be matched here.
  object.key("version").string("v0");
  json::write(object.key("config"), value.config);
  object.close();
}

void write_validation_config_json(const ValidationConfig& config, std::string& out) {
  json::Writer writer;
  // Lends the caller's string to the writer as its buffer, which lets its capacity be used again;
  // take() hands it back at the end. In between, out does not hold its own text.
  writer.buffer().swap(out);
  json_write(writer, config);
  out = writer.take();
}

std::string validation_config_to_json_string(const ValidationConfig& config) {
  // Starts from an empty string, so nothing from the caller can end up in the result.
  std::string out;
  write_validation_config_json(config, out);
  return out;
}

// Describes the table as it looks once hashing is done. A column with hash_with set gets the
// format HashSha256Hex and loses hash_with; its name, null rule and range stay. Applying it twice
// gives the same result as once, since no column has hash_with after the first pass.
ValidationConfigV0 with_hashed_columns_as_digests(const ValidationConfigV0& config) {
  // Works on a full copy, so the caller's config still says which columns are to be hashed.
  ValidationConfigV0 copy = config;
  for (ColumnValidationV0& column : copy.columns) {
    if (!column.hash_with.has_value()) continue;
    column.format_type = json::FormatType::HashSha256Hex;
    // Without the reset the column would ask for hashing of values that are digests already. An
    // absent hash_with is also left out of the JSON.
    column.hash_with.reset();
  }
  return copy;
}

}  // namespace pvl::validation
