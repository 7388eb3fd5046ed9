#include "data_science/matching_config.h"

#include <string_view>
#include <utility>

#include "common/compile_error.h"
#include "data_science/computation_nodes.h"
#include "json/document.h"
#include "json/enumeration.h"
#include "json/reader.h"
#include "json/record.h"

namespace pvl::data_science {

namespace {

constexpr std::string_view kQueryKinds[] = {"or", "==", "and", "var"};

template <class Source>
void read_query_content(Source& source, std::size_t index, MatchingQuery& out) {
  out.kind = static_cast<MatchingQuery::Kind>(index);
  out.operands.clear();
  out.var.clear();
  if (out.kind == MatchingQuery::Kind::Var) {
    json::read(source, out.var);
  } else {
    json::read(source, out.operands);
  }
}

// What a participant gives in `config`: the query alone. Its other keys are never read,
// so a value of any type there is skipped.
struct MatchingConfigInput {
  MatchingQuery query;
};

constexpr auto kConfigInput = json::record<MatchingConfigInput>(
    "MatchingComputeNodeConfig", json::required("query", &MatchingConfigInput::query));

}  // namespace

// An expression is an object with exactly one member; a bare kind name is not one.
void json_read(json::Reader& reader, MatchingQuery& out) {
  std::size_t index = 0;
  if (!json::read_enum_head(reader, kQueryKinds, index)) {
    throw json::unit_variant_instead_of(json::VariantKind::Newtype);
  }
  read_query_content(reader, index, out);
  json::finish_enum_object(reader);
}

void json_read(const json::Value& value, MatchingQuery& out) {
  std::size_t index = 0;
  const json::Value* content = json::read_enum_head(value, kQueryKinds, index);
  if (content == nullptr) throw json::unit_variant_instead_of(json::VariantKind::Newtype);
  read_query_content(*content, index, out);
}

// Recursive like the expression; its depth is bounded by the nesting budget of the
// text the expression was read from.
void json_write(json::Writer& writer, const MatchingQuery& value) {
  json::ObjectWriter object(writer);
  json::Writer& inner = object.key(kQueryKinds[static_cast<std::size_t>(value.kind)]);
  if (value.kind == MatchingQuery::Kind::Var) {
    inner.string(value.var);
  } else {
    json::write(inner, value.operands);
  }
  object.close();
}

PVL_JSON_DEFINE_RECORD(MatchingComputeNodeConfig, json::required("query", &MatchingComputeNodeConfig::query),
                       json::required("round", &MatchingComputeNodeConfig::round),
                       json::required("epsilon", &MatchingComputeNodeConfig::epsilon),
                       json::required("sensitivity", &MatchingComputeNodeConfig::sensitivity),
                       json::required("dependency_paths", &MatchingComputeNodeConfig::dependency_paths));

MatchingComputeNodeConfig parse_match_node_config(const MatchingComputationNode& node) {
  MatchingComputeNodeConfig out;
  try {
    json::Reader reader(node.config);
    MatchingConfigInput input;
    json::read_record(reader, input, kConfigInput);
    reader.end();
    out.query = std::move(input.query);
  } catch (const Error&) {
    throw CompileError("Failed to deserialise Match node config");
  }
  return out;
}

void replace_string_list_field(MatchingComputeNodeConfig& config, std::vector<std::string> paths) {
  config.dependency_paths = std::move(paths);
}

std::string write_matching_compute_node_config_json(const MatchingComputeNodeConfig& config) {
  return json::to_text(config);
}

}  // namespace pvl::data_science
