#pragma once

// The configuration of a matching node: the JSON text that a participant gives in the
// node's `config` holds the query; compiling adds the fixed noise parameters and the
// dependency paths, and writes the result as the file "matching_node_config.json" that
// the matching worker reads.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/declare.h"

namespace pvl::data_science {

struct MatchingComputationNode;

// A query expression: {"or": [...]}, {"==": [...]}, {"and": [...]} or {"var": "column"}.
// Any kind may stand at any level and a list may be empty; the depth is bounded by the
// JSON nesting budget of the text it is read from.
struct MatchingQuery {
  enum class Kind : std::uint8_t { Or, Equal, And, Var };
  Kind kind = Kind::Var;
  std::vector<MatchingQuery> operands;  // Or, Equal, And
  std::string var;                      // Var: the column name
  friend bool operator==(const MatchingQuery&, const MatchingQuery&) = default;
};
PVL_JSON_DECLARE(MatchingQuery);

struct MatchingComputeNodeConfig {
  MatchingQuery query;
  std::int16_t round = 100;
  std::int8_t epsilon = 1;
  std::int8_t sensitivity = 10;
  std::vector<std::string> dependency_paths;
  friend bool operator==(const MatchingComputeNodeConfig&, const MatchingComputeNodeConfig&) = default;
};
PVL_JSON_DECLARE_RECORD(MatchingComputeNodeConfig);

// Reads the node's `config` text (an object whose "query" is taken and whose other keys
// are skipped, or an array of the query alone; only whitespace after it) and sets round
// 100, epsilon 1, sensitivity 10 and no dependency paths. Any failure is the
// CompileError "Failed to deserialise Match node config".
MatchingComputeNodeConfig parse_match_node_config(const MatchingComputationNode& node);

// Replaces the configuration's dependency paths by `paths`.
void replace_string_list_field(MatchingComputeNodeConfig& config, std::vector<std::string> paths);

// The compact JSON text of the configuration: query, round, epsilon, sensitivity,
// dependency_paths, in this order.
std::string write_matching_compute_node_config_json(const MatchingComputeNodeConfig& config);

}  // namespace pvl::data_science
