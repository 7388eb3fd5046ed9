#pragma once

// The computation-node records that every data-science node format shares (V2, V6 and
// V9), with their JSON form: SQL, scripting, synthetic-data, S3-sink and matching
// nodes, table mappings, privacy filters, column formats and raw leaves.
//
// Reading follows the record rules of json/declare.h: an object with keys in any order
// (unknown keys skipped, a repeated key fails) or an array of the fields in
// declaration order. Writing is compact, keys in declaration order.
//
// Records without fields (RawLeafNode) have a codec of their own; a choice that carries
// one as a newtype variant must write its value through that codec ("{}"), not leave it
// out.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/declare.h"

namespace pvl::data_science {

// A 32-bit float read from any JSON number (converted to the nearest float). A number
// that leaves the float range would become infinite and could never be written back
// (infinite floats are written as null), so reading refuses it with
// "invalid value: floating point `<x>`, expected a finite f32".
struct FiniteF32 {
  float value = 0;
  FiniteF32() = default;
  FiniteF32(float v) : value(v) {}          // NOLINT(google-explicit-constructor)
  operator float() const { return value; }  // NOLINT(google-explicit-constructor)
  friend bool operator==(const FiniteF32&, const FiniteF32&) = default;
};
PVL_JSON_DECLARE(FiniteF32);

// --- SQL nodes, table mappings, column formats, raw leaves --------------------------

struct TableMapping {
  std::string table_name;  // tableName: the name under which the statement sees the data
  std::string node_id;     // nodeId: the node that supplies it
  friend bool operator==(const TableMapping&, const TableMapping&) = default;
};
PVL_JSON_DECLARE_RECORD(TableMapping);

struct SqlNodePrivacyFilter {
  std::int64_t minimum_rows_count = 0;
  friend bool operator==(const SqlNodePrivacyFilter&, const SqlNodePrivacyFilter&) = default;
};
PVL_JSON_DECLARE_RECORD(SqlNodePrivacyFilter);

// The "sql" computation kind. `privacyFilter` is optional and written as null when none.
struct SqlComputationNode {
  std::string specification_id;
  std::string statement;
  std::optional<SqlNodePrivacyFilter> privacy_filter;
  std::vector<TableMapping> dependencies;
  friend bool operator==(const SqlComputationNode&, const SqlComputationNode&) = default;
};
PVL_JSON_DECLARE_RECORD(SqlComputationNode);

enum class ColumnDataType : std::uint8_t { Integer, Float, String };  // "integer", "float", "string"
PVL_JSON_DECLARE(ColumnDataType);

struct ColumnDataFormat {
  bool is_nullable = false;
  ColumnDataType data_type = ColumnDataType::Integer;
  friend bool operator==(const ColumnDataFormat&, const ColumnDataFormat&) = default;
};
PVL_JSON_DECLARE_RECORD(ColumnDataFormat);

// The payload of a "raw" leaf: no fields; reads from any object or an empty array,
// written as {}.
struct RawLeafNode {
  friend bool operator==(const RawLeafNode&, const RawLeafNode&) = default;
};
PVL_JSON_DECLARE_RECORD(RawLeafNode);

// --- Scripting nodes ----------------------------------------------------------------

struct Script {
  std::string name;     // file name
  std::string content;  // full text
  friend bool operator==(const Script&, const Script&) = default;
};
PVL_JSON_DECLARE_RECORD(Script);

enum class ScriptingLanguage : std::uint8_t { Python, R };  // "python", "r"
PVL_JSON_DECLARE(ScriptingLanguage);

// The "scripting" kind of every node format, over its language: ScriptingLanguage in
// node formats V2 and V6, a language that carries Python options in V9
// (node_v9::ScriptingLanguageV9). The two optional members are left out when written
// absent. scripting_node_codec.h describes its JSON form once.
template <class Language>
struct ScriptingComputationNodeOf {
  std::string static_content_specification_id;
  std::string scripting_specification_id;
  Language scripting_language{};
  std::string output;
  Script main_script;
  std::vector<Script> additional_scripts;
  std::vector<std::string> dependencies;
  bool enable_logs_on_error = false;
  bool enable_logs_on_success = false;
  std::optional<std::uint64_t> minimum_container_memory_size;
  std::optional<FiniteF32> extra_chunk_cache_size_to_available_memory_ratio;
  friend bool operator==(const ScriptingComputationNodeOf&, const ScriptingComputationNodeOf&) = default;
};
using ScriptingComputationNode = ScriptingComputationNodeOf<ScriptingLanguage>;
PVL_JSON_DECLARE_RECORD(ScriptingComputationNode);

// --- Synthetic-data nodes -----------------------------------------------------------

enum class MaskType : std::uint8_t {
  GenericString,
  GenericNumber,
  Name,
  Address,
  Postcode,
  PhoneNumber,
  SocialSecurityNumber,
  Email,
  Date,
  Timestamp,
  Iban,
};
PVL_JSON_DECLARE(MaskType);

struct SyntheticNodeColumn {
  std::int32_t index = 0;
  std::optional<std::string> name;  // written as null when none
  bool should_mask_column = false;
  ColumnDataFormat data_format;
  MaskType mask_type = MaskType::GenericString;
  friend bool operator==(const SyntheticNodeColumn&, const SyntheticNodeColumn&) = default;
};
PVL_JSON_DECLARE_RECORD(SyntheticNodeColumn);

struct SyntheticDataComputationNode {
  std::string static_content_specification_id;
  std::string synth_specification_id;
  std::vector<SyntheticNodeColumn> columns;
  std::string dependency;
  bool output_original_data_statistics = false;
  FiniteF32 epsilon;
  bool enable_logs_on_error = false;
  bool enable_logs_on_success = false;
  friend bool operator==(const SyntheticDataComputationNode&, const SyntheticDataComputationNode&) = default;
};
PVL_JSON_DECLARE_RECORD(SyntheticDataComputationNode);

// --- S3-sink nodes ------------------------------------------------------------------

enum class S3Provider : std::uint8_t { Aws, Gcs };  // "Aws", "Gcs"
PVL_JSON_DECLARE(S3Provider);

// `region` defaults to the empty text and `s3Provider` to Aws; both are always written.
struct S3SinkComputationNode {
  std::string specification_id;
  std::string endpoint;
  std::string region;
  std::string credentials_dependency_id;
  std::string upload_dependency_id;
  S3Provider s3_provider = S3Provider::Aws;
  friend bool operator==(const S3SinkComputationNode&, const S3SinkComputationNode&) = default;
};
PVL_JSON_DECLARE_RECORD(S3SinkComputationNode);

// --- Matching nodes -----------------------------------------------------------------

// `config` holds the JSON text of a matching configuration (matching_config.h); it is
// read and written as a plain string and parsed only when the node is compiled.
struct MatchingComputationNode {
  std::string static_content_specification_id;
  std::string specification_id;
  std::string output;
  std::vector<std::string> dependencies;
  std::string config;
  bool enable_logs_on_error = false;
  bool enable_logs_on_success = false;
  friend bool operator==(const MatchingComputationNode&, const MatchingComputationNode&) = default;
};
PVL_JSON_DECLARE_RECORD(MatchingComputationNode);

// --- Snowflake import settings (node format V9) --------------------------------------

struct SnowflakeConfig {
  std::string warehouse_name;
  std::string database_name;
  std::string schema_name;
  std::string table_name;
  std::string stage_name;
  friend bool operator==(const SnowflakeConfig&, const SnowflakeConfig&) = default;
};
PVL_JSON_DECLARE_RECORD(SnowflakeConfig);

}  // namespace pvl::data_science
