#pragma once

// The compute-node ids that a node of format V2 compiles to, and the room's nodes as the
// kind compilers and the permission builder see them.
//
//   node kind        leaf id     result id            main id              auxiliary ids
//   raw leaf         N           N                    N                    -
//   table leaf       N_leaf      N_validation         N_validation         N_validation_check
//   sql, s3Sink, post  -         N                    N                    -
//   sqlite, scripting, syntheticData
//                    -           N_container          N_container          -
//   match            -           N_match_filter_node  N_match_node         -

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "data_science/computation_nodes.h"
#include "data_science/family_v4/context.h"
#include "data_science/family_v4/frame.h"
#include "data_science/family_v4/node_v2.h"

namespace pvl::data_science::family_v4 {

// The suffix of the container or node that carries the result of a computation whose
// kind has the index `kind` in ComputationNodeKindV2 ("_container", "_match_node" or
// none). Node format V6 keeps the V2 kinds at their places, and the kinds it adds take
// no suffix.
std::string_view computation_suffix(std::size_t kind);

ComputeNodeIds derive_compute_node_ids_v4(const NodeV2& node);
std::string result_compute_node_id_v4(const NodeV2& node);
// The leaf id of the node under `node_id`; none when there is no such node or it is no leaf.
std::optional<std::string> find_leaf_compute_node_id_v4(std::string_view node_id, const NodesV2ById& nodes);
std::optional<ComputeNodeIds> find_compute_node_ids_by_node_id_v4(std::string_view node_id,
                                                                  const NodesV2ById& nodes);
// The name of the node under `node_id`; CompileError("Node not found") when absent.
std::string lookup_node_string_by_id_v4(std::string_view node_id, const NodesV2ById& nodes);

// One table mapping whose node was found.
struct ResolvedTableDependency {
  std::string node_id;         // the mapping's node id, unchanged
  std::string_view node_name;  // the name of that node
  ComputeNodeIds compute_node_ids;
  TableMapping table_mapping;  // the mapping's table name and the main compute-node id
};

// Resolves each mapping in order; CompileError("No node found for '<id>'") at the first
// mapping whose node is absent.
std::vector<ResolvedTableDependency> resolve_node_dependency_ids(std::span<const TableMapping> mappings,
                                                                 const NodeDirectory& directory);

// The nodes of a v4 or v5 room.
class NodeDirectoryV2 final : public NodeDirectory {
 public:
  explicit NodeDirectoryV2(const NodesV2ById& nodes) : nodes_(nodes) {}
  std::optional<DependencyNode> find(std::string_view node_id) const override;

 private:
  const NodesV2ById& nodes_;
};

}  // namespace pvl::data_science::family_v4
