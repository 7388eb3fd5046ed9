/*
 * Turns one node of format V2 into configuration elements appended to the caller's list. A leaf is
 * dealt with first: a table leaf goes to its own compiler, and a raw leaf becomes a single
 * element. A computation is dispatched on the type of its record to the function for that kind,
 * which gets the node's id and name beside the record.
 */
#include <variant>

#include "common/compile_error.h"
#include "data_science/family_v4/node_compiler.h"

namespace pvl::data_science::family_v4 {

void compile_node_v2(const NodeV2& node, Elements& elements, const NodeCompileEnvironment& env) {
  if (const auto* leaf = std::get_if<LeafNodeV2>(&node.kind)) {
    if (const auto* table = std::get_if<TableLeafNodeV2>(&leaf->kind)) {
      compile_table_leaf_node(node.id, node.name, leaf->is_required, *table, elements, env);
      return;
    }
    elements.push_back(leaf_element(node.id, node.name, leaf->is_required));
    return;
  }
  // Both leaf cases have returned by now, so this get, which would throw on a leaf, finds a
  // computation.
  const ComputationNodeKindV2& kind = std::get<ComputationNodeV2>(node.kind).kind;
  // The visitor is instantiated once per alternative, and each instance keeps just the branch for
  // its own record type.
  std::visit(
      [&](const auto& record) {
        using Record = std::decay_t<decltype(record)>;
        if constexpr (std::is_same_v<Record, SqlComputationNode>) {
          compile_sql_node(node.id, node.name, record, elements, env);
        } else if constexpr (std::is_same_v<Record, SqliteComputationNode>) {
          compile_sqlite_node(node.id, node.name, record, elements, env);
        } else if constexpr (std::is_same_v<Record, ScriptingComputationNode>) {
          compile_scripting_node(node.id, node.name, record, elements, env);
        } else if constexpr (std::is_same_v<Record, SyntheticDataComputationNode>) {
          compile_synthetic_data_node(node.id, node.name, record, elements, env);
        } else if constexpr (std::is_same_v<Record, S3SinkComputationNode>) {
          compile_s3_sink_node(node.id, node.name, record, elements, env);
        } else if constexpr (std::is_same_v<Record, MatchingComputationNode>) {
          compile_matching_node(node.id, node.name, record, elements, env);
        } else {
          // A new alternative without a branch above stops the build here instead of ending in the
          // throw meant for post nodes.
          static_assert(std::is_same_v<Record, PostComputationNode>);
          throw CompileError(std::string(kPostNodeMessage));
        }
      },
      static_cast<const ComputationNodeKindV2::variant&>(kind));
}

}  // namespace pvl::data_science::family_v4
