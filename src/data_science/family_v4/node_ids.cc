/*
 * Derives compute-node ids from a node's own id and kind, and answers lookups by node id with
 * them. The derivation from a node is the base; the find functions and the directory first look
 * the node up, give nullopt when it is absent, and then apply it. Nothing is stored, so each call
 * builds its strings anew. Dependency resolution works on the abstract directory and turns an
 * absent node into an error.
 */
#include "data_science/family_v4/node_ids.h"

#include <utility>
#include <variant>

#include "common/compile_error.h"
#include "common/node_names.h"

namespace pvl::data_science::family_v4 {

namespace {

// Null both for a computation and for a raw leaf, so a non-null result alone tells that the node
// is a table leaf.
const TableLeafNodeV2* table_leaf_of(const NodeV2& node) {
  const auto* leaf = std::get_if<LeafNodeV2>(&node.kind);
  return leaf == nullptr ? nullptr : std::get_if<TableLeafNodeV2>(&leaf->kind);
}

}  // namespace

std::string_view computation_suffix(std::size_t kind) {
  switch (kind) {
    case ComputationNodeKindV2::kSqlite:
    case ComputationNodeKindV2::kScripting:
    case ComputationNodeKindV2::kSyntheticData:
      return "_container";
    case ComputationNodeKindV2::kMatch:
      return "_match_node";
    // Covers sql, s3Sink and post as well as indexes beyond this enum; with no suffix the compute
    // node keeps the node's own id.
    default:
      return "";
  }
}

// The main id is the one dependants are wired to. For example, a scripting node N gives
// N_container and a match node N gives N_match_node, while a table leaf takes its main and
// auxiliary ids from a shared helper.
ComputeNodeIds derive_compute_node_ids_v4(const NodeV2& node) {
  if (const auto* leaf = std::get_if<LeafNodeV2>(&node.kind)) {
    if (leaf->kind.index() == LeafNodeKindV2::kRaw) return ComputeNodeIds{.id = node.id, .auxiliary_ids = {}};
    return table_leaf_compute_node_ids(node.id);
  }
  const auto& computation = std::get<ComputationNodeV2>(node.kind);
  return ComputeNodeIds{.id = with_suffix(node.id, computation_suffix(computation.kind.index())),
                        .auxiliary_ids = {}};
}

namespace {

// The result id of `node`, whose main compute node id is `main_id`.
std::string result_id_of(const NodeV2& node, const std::string& main_id) {
  // A match is the one kind whose result sits on another compute node than its main id:
  // N_match_filter_node rather than N_match_node.
  if (const auto* computation = std::get_if<ComputationNodeV2>(&node.kind)) {
    if (computation->kind.index() == ComputationNodeKindV2::kMatch)
      return with_suffix(node.id, "_match_filter_node");
  }
  return main_id;
}

// The id that uploads belong to: N for a raw leaf, N_leaf for a table leaf. It differs from the
// main id of a table leaf, which is that of the validation result.
std::optional<std::string> leaf_compute_node_id(const NodeV2& node) {
  const auto* leaf = std::get_if<LeafNodeV2>(&node.kind);
  if (leaf == nullptr) return std::nullopt;
  if (leaf->kind.index() == LeafNodeKindV2::kRaw) return node.id;
  return with_suffix(node.id, "_leaf");
}

}  // namespace

std::string result_compute_node_id_v4(const NodeV2& node) {
  return result_id_of(node, derive_compute_node_ids_v4(node).id);
}

std::optional<std::string> find_leaf_compute_node_id_v4(std::string_view node_id, const NodesV2ById& nodes) {
  const NodeV2* found = nodes.find(node_id);
  if (found == nullptr) return std::nullopt;
  return leaf_compute_node_id(*found);
}

std::optional<ComputeNodeIds> find_compute_node_ids_by_node_id_v4(std::string_view node_id,
                                                                  const NodesV2ById& nodes) {
  const NodeV2* found = nodes.find(node_id);
  if (found == nullptr) return std::nullopt;
  return derive_compute_node_ids_v4(*found);
}

std::string lookup_node_string_by_id_v4(std::string_view node_id, const NodesV2ById& nodes) {
  const NodeV2* found = nodes.find(node_id);
  if (found == nullptr) throw CompileError(std::string(kNodeNotFound));
  return found->name;
}

// The result has one entry per mapping, duplicates included, in the order given. A mapping of
// table t to a sqlite node N comes back as table t on N_container when the directory is a
// NodeDirectoryV2.
std::vector<ResolvedTableDependency> resolve_node_dependency_ids(std::span<const TableMapping> mappings,
                                                                 const NodeDirectory& directory) {
  std::vector<ResolvedTableDependency> resolved;
  resolved.reserve(mappings.size());
  for (const TableMapping& mapping : mappings) {
    std::optional<DependencyNode> node = directory.find(mapping.node_id);
    if (!node.has_value()) throw CompileError(format_no_node_found_error_v4(mapping.node_id));
    // Copied before the ids are moved below: the initializers run in order, so reading the id in
    // the last one would find a moved-from string.
    std::string main_id = node->ids.id;
    resolved.push_back(ResolvedTableDependency{
        .node_id = mapping.node_id,
        .node_name = node->name,
        .compute_node_ids = std::move(node->ids),
        .table_mapping = TableMapping{.table_name = mapping.table_name, .node_id = std::move(main_id)},
    });
  }
  return resolved;
}

std::optional<DependencyNode> NodeDirectoryV2::find(std::string_view node_id) const {
  const NodeV2* found = nodes_.find(node_id);
  if (found == nullptr) return std::nullopt;
  // One lookup and one derivation of the ids.
  const NodeV2& node = *found;
  // The result id is built from the main id, so it must be derived before the ids are moved into
  // the returned record. The report id stays empty for each V2 node, so analysts of these rooms
  // get no report entries.
  ComputeNodeIds ids = derive_compute_node_ids_v4(node);
  std::string result_id = result_id_of(node, ids.id);
  return DependencyNode{
      .name = node.name,
      .ids = std::move(ids),
      .result_id = std::move(result_id),
      .leaf_id = leaf_compute_node_id(node),
      .table_leaf = table_leaf_of(node) != nullptr,
      .report_id = std::nullopt,
  };
}

}  // namespace pvl::data_science::family_v4
