/*
 * Defines how the shared computation-node records are read from and written to JSON. Most of it is
 * declarative: each record pairs its keys with members, and each enumeration lists its names. The
 * exception is the finite 32-bit float, which has handwritten readers for raw text and for an
 * already parsed value; both narrow first and then refuse an infinite result. Records that hold
 * such a float get that check through its codec.
 */
#include "data_science/computation_nodes.h"

#include <cmath>
#include <string_view>

#include "data_science/scripting_node_codec.h"
#include "json/enumeration.h"
#include "json/record.h"

namespace pvl::data_science {

namespace {

// Shared by both readers, so an out-of-range number names the same expectation whichever form it
// came from.
constexpr std::string_view kFiniteF32 = "a finite f32";

// Converts from the field that `kind` selects, since the number is held as unsigned, signed or
// floating point. Rounding is accepted: 16777217 becomes 16777216. Even the largest 64-bit integer
// fits the float range, so only the F64 case can give infinity.
float narrow(const json::Number& number) {
  switch (number.kind) {
    case json::Number::Kind::U64:
      return static_cast<float>(number.u);
    case json::Number::Kind::I64:
      return static_cast<float>(number.i);
    case json::Number::Kind::F64:
      break;
  }
  return static_cast<float>(number.f);
}

}  // namespace

// Looks at the next character before parsing, so that the end of input, a value of another type
// and a number out of range each get their own error.
void json_read(json::Reader& reader, FiniteF32& out) {
  const int c = reader.peek_ws();
  if (c == json::Reader::kEnd) throw reader.at_byte(json::kEofValue);
  // A JSON number starts with a minus sign or a digit; a string, null, object or array is refused
  // here, before number() runs.
  if (c != '-' && (c < '0' || c > '9')) throw reader.invalid_type_here("f32");
  const json::Number number = reader.number();
  const float value = narrow(number);
  // The test must follow the narrowing: 1e39 is finite as a double but not as a float. A tiny
  // number such as 1e-50 narrows to 0 and passes.
  if (!std::isfinite(value))
    throw reader.positioned(json::invalid_value(json::describe_number(number), kFiniteF32));
  // Assigned only after the check, so a refused number leaves `out` as it was.
  out.value = value;
}

// The counterpart for a parsed value: read_f32 does the conversion, and the same finiteness test
// follows.
void json_read(const json::Value& value, FiniteF32& out) {
  const float narrowed = json::read_f32(value);
  if (!std::isfinite(narrowed)) throw json::invalid_value(json::describe(value), kFiniteF32);
  out.value = narrowed;
}

// Only the readers test for finiteness; a FiniteF32 constructed from a float in code arrives here
// unchecked.
void json_write(json::Writer& writer, const FiniteF32& value) {
  writer.f32(value.value);
}

// The order of the entries is part of the format, because a record also reads from an array: ["t",
// "n"] gives table_name "t" and node_id "n". Swapping two entries would change what such an array
// means.
PVL_JSON_DEFINE_RECORD(TableMapping, json::required("tableName", &TableMapping::table_name),
                       json::required("nodeId", &TableMapping::node_id));

PVL_JSON_DEFINE_RECORD(SqlNodePrivacyFilter,
                       json::required("minimumRowsCount", &SqlNodePrivacyFilter::minimum_rows_count));

PVL_JSON_DEFINE_RECORD(SqlComputationNode,
                       json::required("specificationId", &SqlComputationNode::specification_id),
                       json::required("statement", &SqlComputationNode::statement),
                       json::optional("privacyFilter", &SqlComputationNode::privacy_filter),
                       json::required("dependencies", &SqlComputationNode::dependencies));

// The names match the enumerators by position, so a new enumerator needs its name at the same
// place in this list.
PVL_JSON_DEFINE_UNIT_ENUM(ColumnDataType, "integer", "float", "string");

PVL_JSON_DEFINE_RECORD(ColumnDataFormat, json::required("isNullable", &ColumnDataFormat::is_nullable),
                       json::required("dataType", &ColumnDataFormat::data_type));

// There are no fields to list, so the record description is passed in ready-made.
PVL_JSON_DEFINE_RECORD_AS(RawLeafNode, json::record<RawLeafNode>("RawLeafNode"));

PVL_JSON_DEFINE_RECORD(Script, json::required("name", &Script::name),
                       json::required("content", &Script::content));

PVL_JSON_DEFINE_UNIT_ENUM(ScriptingLanguage, "python", "r");

// The keys come from the shared scripting description, so a change there also reaches the other
// node formats that use it.
PVL_JSON_DEFINE_RECORD_AS(ScriptingComputationNode,
                          scripting_node_record<ScriptingComputationNode>("ScriptingComputationNode"));

PVL_JSON_DEFINE_UNIT_ENUM(MaskType, "genericString", "genericNumber", "name", "address", "postcode",
                          "phoneNumber", "socialSecurityNumber", "email", "date", "timestamp", "iban");

PVL_JSON_DEFINE_RECORD(SyntheticNodeColumn, json::required("index", &SyntheticNodeColumn::index),
                       json::optional("name", &SyntheticNodeColumn::name),
                       json::required("shouldMaskColumn", &SyntheticNodeColumn::should_mask_column),
                       json::required("dataFormat", &SyntheticNodeColumn::data_format),
                       json::required("maskType", &SyntheticNodeColumn::mask_type));

// `epsilon` is a FiniteF32, so a value such as 1e39 fails the read of the whole node.
PVL_JSON_DEFINE_RECORD(
    SyntheticDataComputationNode,
    json::required("staticContentSpecificationId",
                   &SyntheticDataComputationNode::static_content_specification_id),
    json::required("synthSpecificationId", &SyntheticDataComputationNode::synth_specification_id),
    json::required("columns", &SyntheticDataComputationNode::columns),
    json::required("dependency", &SyntheticDataComputationNode::dependency),
    json::required("outputOriginalDataStatistics",
                   &SyntheticDataComputationNode::output_original_data_statistics),
    json::required("epsilon", &SyntheticDataComputationNode::epsilon),
    json::required("enableLogsOnError", &SyntheticDataComputationNode::enable_logs_on_error),
    json::required("enableLogsOnSuccess", &SyntheticDataComputationNode::enable_logs_on_success));

// These names begin with a capital, unlike those of the other enumerations here.
PVL_JSON_DEFINE_UNIT_ENUM(S3Provider, "Aws", "Gcs");

// The two defaults equal the struct's initial values, so a node read without these keys matches
// one built in code with both members untouched.
PVL_JSON_DEFINE_RECORD(S3SinkComputationNode,
                       json::required("specificationId", &S3SinkComputationNode::specification_id),
                       json::required("endpoint", &S3SinkComputationNode::endpoint),
                       json::defaulted("region", &S3SinkComputationNode::region, std::string_view()),
                       json::required("credentialsDependencyId",
                                      &S3SinkComputationNode::credentials_dependency_id),
                       json::required("uploadDependencyId", &S3SinkComputationNode::upload_dependency_id),
                       json::defaulted("s3Provider", &S3SinkComputationNode::s3_provider, S3Provider::Aws));

// `config` is read as a plain string, so a malformed matching configuration inside it does not
// fail here.
PVL_JSON_DEFINE_RECORD(MatchingComputationNode,
                       json::required("staticContentSpecificationId",
                                      &MatchingComputationNode::static_content_specification_id),
                       json::required("specificationId", &MatchingComputationNode::specification_id),
                       json::required("output", &MatchingComputationNode::output),
                       json::required("dependencies", &MatchingComputationNode::dependencies),
                       json::required("config", &MatchingComputationNode::config),
                       json::required("enableLogsOnError", &MatchingComputationNode::enable_logs_on_error),
                       json::required("enableLogsOnSuccess",
                                      &MatchingComputationNode::enable_logs_on_success));

PVL_JSON_DEFINE_RECORD(SnowflakeConfig, json::required("warehouseName", &SnowflakeConfig::warehouse_name),
                       json::required("databaseName", &SnowflakeConfig::database_name),
                       json::required("schemaName", &SnowflakeConfig::schema_name),
                       json::required("tableName", &SnowflakeConfig::table_name),
                       json::required("stageName", &SnowflakeConfig::stage_name));

}  // namespace pvl::data_science
