/*
 * Works out the ids by which compiled nodes are referred to, from the node record alone and
 * without compiling it. A node has a main id, a result id that dependents read and, if it is a
 * leaf, a leaf id. NodeDirectoryV6 looks a node up once and bundles all of these into one
 * DependencyNode, while the free functions give them singly.
 */
#include "data_science/family_v4/node_ids.h"

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "common/node_names.h"
#include "data_science/node_v6/node_v6.h"

namespace pvl::data_science::node_v6 {

namespace {

const family_v4::LeafNodeV2* leaf_of(const NodeV6& node) {
  return std::get_if<family_v4::LeafNodeV2>(&node.kind);
}

bool is_table_leaf(const NodeV6& node) {
  const family_v4::LeafNodeV2* leaf = leaf_of(node);
  return leaf != nullptr && leaf->kind.index() == family_v4::LeafNodeKindV2::kTable;
}

// The kinds of node format V2 stand at the same places in V6.
using KindV2 = family_v4::ComputationNodeKindV2;
// computation_suffix belongs to the v4 family but is given a V6 index below, so moving one of
// these kinds in V6 would pick another kind's suffix. The build stops instead.
static_assert(std::size_t{ComputationNodeKindV6::kSqlite} == KindV2::kSqlite &&
              std::size_t{ComputationNodeKindV6::kScripting} == KindV2::kScripting &&
              std::size_t{ComputationNodeKindV6::kSyntheticData} == KindV2::kSyntheticData &&
              std::size_t{ComputationNodeKindV6::kMatch} == KindV2::kMatch);

}  // namespace

family_v4::ComputeNodeIds derive_compute_node_ids_v6(const NodeV6& node) {
  if (const family_v4::LeafNodeV2* leaf = leaf_of(node)) {
    // A raw leaf "a" keeps "a" as its main, result and leaf id.
    if (leaf->kind.index() == family_v4::LeafNodeKindV2::kRaw)
      return family_v4::ComputeNodeIds{.id = node.id, .auxiliary_ids = {}};
    return family_v4::table_leaf_compute_node_ids(node.id);
  }
  const auto& computation = std::get<ComputationNodeV6>(node.kind);
  return family_v4::ComputeNodeIds{
      .id = with_suffix(node.id, family_v4::computation_suffix(computation.kind.index())),
      .auxiliary_ids = {}};
}

namespace {

// The result id of `node`, whose main compute node id is `main_id`.
std::string result_id_of(const NodeV6& node, const std::string& main_id) {
  // A match node's result sits under an id of its own, built from the node id and not from
  // main_id. For other nodes the two ids coincide.
  if (const auto* computation = std::get_if<ComputationNodeV6>(&node.kind)) {
    if (computation->kind.index() == ComputationNodeKindV6::kMatch)
      return with_suffix(node.id, "_match_filter_node");
  }
  return main_id;
}

}  // namespace

std::string result_compute_node_id_v6(const NodeV6& node) {
  return result_id_of(node, derive_compute_node_ids_v6(node).id);
}

namespace {

// Empty for a computation node, which has no leaf id.
std::optional<std::string> leaf_compute_node_id(const NodeV6& node) {
  if (leaf_of(node) == nullptr) return std::nullopt;
  if (is_table_leaf(node)) return with_suffix(node.id, "_leaf");
  return node.id;
}

}  // namespace

// An empty result has two causes that the caller cannot tell apart: the id is unknown, or it names
// a computation node.
std::optional<std::string> find_leaf_compute_node_id_v6(std::string_view node_id, const NodesV6ById& nodes) {
  const NodeV6* found = nodes.find(node_id);
  if (found == nullptr) return std::nullopt;
  return leaf_compute_node_id(*found);
}

// Empty only for an unknown id; a computation node is found, with an empty leaf_id.
std::optional<family_v4::DependencyNode> NodeDirectoryV6::find(std::string_view node_id) const {
  const NodeV6* found = nodes_.find(node_id);
  if (found == nullptr) return std::nullopt;
  // One lookup and one derivation of the ids.
  const NodeV6& node = *found;
  family_v4::ComputeNodeIds ids = derive_compute_node_ids_v6(node);
  // Must come before ids is moved into the result, since it reads ids.id.
  std::string result_id = result_id_of(node, ids.id);
  return family_v4::DependencyNode{
      .name = node.name,
      .ids = std::move(ids),
      .result_id = std::move(result_id),
      .leaf_id = leaf_compute_node_id(node),
      .table_leaf = is_table_leaf(node),
      .report_id = std::nullopt,
  };
}

}  // namespace pvl::data_science::node_v6
