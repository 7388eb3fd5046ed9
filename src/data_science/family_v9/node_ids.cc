/*
 * Maps a node to the names of the compute nodes it compiles to, so that dependents can refer to
 * them without compiling it. derive_compute_node_ids_v9 picks the main id from the node's kind;
 * NodeDirectoryV9::find builds on it, adding the result id and, for some kinds, a leaf or report
 * id. The suffixes must match the names the node compilers give their elements, otherwise a
 * dependency would point at nothing.
 */
#include <optional>
#include <string>
#include <variant>

#include "common/node_names.h"
#include "common/python_env.h"
#include "data_science/family_v9/node_compiler.h"

namespace pvl::data_science::family_v9 {

namespace {

using node_v9::NodeV9;

const family_v4::LeafNodeV2* leaf_of(const NodeV9& node) {
  return std::get_if<family_v4::LeafNodeV2>(&node.kind);
}

// Null for a leaf, which is how holds answers false and snowflake_import_specification returns
// null for one.
const node_v9::ComputationNodeKindV9* computation_of(const NodeV9& node) {
  const auto* computation = std::get_if<node_v9::ComputationNodeV9>(&node.kind);
  return computation == nullptr ? nullptr : &computation->kind;
}

template <class Record>
bool holds(const NodeV9& node) {
  const node_v9::ComputationNodeKindV9* kind = computation_of(node);
  return kind != nullptr && std::holds_alternative<Record>(*kind);
}

// The suffix of the compute node that carries a computation's result for dependents.
std::string_view computation_suffix(const node_v9::ComputationNodeKindV9& kind) {
  if (std::holds_alternative<SqliteComputationNode>(kind) ||
      std::holds_alternative<node_v9::ScriptingComputationNodeV9>(kind) ||
      std::holds_alternative<SyntheticDataComputationNode>(kind)) {
    return "_container";
  }
  // A Snowflake import runs as a script; only versions that compile it reach its ids.
  if (const auto* import = std::get_if<node_v9::ImportConnectorNodeV9>(&kind);
      import != nullptr && std::holds_alternative<node_v9::SnowflakeConfig>(import->kind)) {
    return "_container";
  }
  if (std::holds_alternative<MatchingComputationNode>(kind)) return "_match_node";
  if (std::holds_alternative<node_v9::EnvironmentComputationNode>(kind)) return kEnvCreateSuffix;
  // No suffix: the main id is the node's own id, so an SQL node q stays q.
  return "";
}

}  // namespace

family_v4::ComputeNodeIds derive_compute_node_ids_v9(const NodeV9& node) {
  if (const family_v4::LeafNodeV2* leaf = leaf_of(node)) {
    if (leaf->kind.index() == family_v4::LeafNodeKindV2::kRaw)
      return family_v4::ComputeNodeIds{.id = node.id, .auxiliary_ids = {}};
    return family_v4::table_leaf_compute_node_ids(node.id);
  }
  // Dereferenced without a null test: leaves have returned above, and a node that is no leaf is
  // taken to be a computation.
  return family_v4::ComputeNodeIds{.id = with_suffix(node.id, computation_suffix(*computation_of(node))),
                                   .auxiliary_ids = {}};
}

std::optional<family_v4::DependencyNode> NodeDirectoryV9::find(std::string_view node_id) const {
  const NodeV9* found = nodes_.find(node_id);
  if (found == nullptr) return std::nullopt;
  const NodeV9& node = *found;
  const family_v4::LeafNodeV2* leaf = leaf_of(node);
  const bool table_leaf = leaf != nullptr && leaf->kind.index() == family_v4::LeafNodeKindV2::kTable;
  family_v4::ComputeNodeIds ids = derive_compute_node_ids_v9(node);
  // Matching is the one kind whose two ids differ: node m has result m_match_filter_node but main
  // id m_match_node. For the rest, ids.id is copied here, before ids is moved into the record.
  std::string result_id =
      holds<MatchingComputationNode>(node) ? with_suffix(node.id, "_match_filter_node") : ids.id;
  std::optional<std::string> leaf_id;
  // A table leaf t gives t_leaf, a raw leaf t just t; computations leave it empty.
  if (leaf != nullptr) leaf_id = table_leaf ? with_suffix(node.id, "_leaf") : node.id;
  std::optional<std::string> report_id;
  if (holds<node_v9::EnvironmentComputationNode>(node)) report_id = env_report_node_name(node.id);
  return family_v4::DependencyNode{
      .name = node.name,
      .ids = std::move(ids),
      .result_id = std::move(result_id),
      .leaf_id = std::move(leaf_id),
      .table_leaf = table_leaf,
      .report_id = std::move(report_id),
  };
}

const std::string* snowflake_import_specification(const NodeV9& node) {
  const node_v9::ComputationNodeKindV9* kind = computation_of(node);
  const auto* import = kind == nullptr ? nullptr : std::get_if<node_v9::ImportConnectorNodeV9>(kind);
  if (import == nullptr || !std::holds_alternative<node_v9::SnowflakeConfig>(import->kind)) return nullptr;
  // Points into the given node, so it is valid only while that node lives.
  return &import->specification_id;
}

}  // namespace pvl::data_science::family_v9
