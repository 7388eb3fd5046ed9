/*
 * Compiles one node of format V6 by appending its elements to the caller's list. Leaves are
 * settled first, by table or not; a computation node is dispatched on its record type through a
 * visitor that carries the node's id, name, list and environment to the kind's compiler.
 */
#include <string>
#include <variant>

#include "common/compile_error.h"
#include "data_science/node_v6/node_v6.h"

namespace pvl::data_science::node_v6 {

namespace {

// One overload per computation record: the kinds of node format V2 go to the v4
// family's kind compilers, the four kinds of V6 to this format's own.
struct KindCompiler {
  std::string_view id;
  std::string_view name;
  // Both references are borrowed from compile_node_v6, whose visitor is a temporary that lives for
  // one std::visit call.
  family_v4::Elements& elements;
  const family_v4::NodeCompileEnvironment& env;

  void operator()(const SqlComputationNode& r) const {
    family_v4::compile_sql_node(id, name, r, elements, env);
  }
  void operator()(const SqliteComputationNode& r) const {
    family_v4::compile_sqlite_node(id, name, r, elements, env);
  }
  void operator()(const ScriptingComputationNode& r) const {
    family_v4::compile_scripting_node(id, name, r, elements, env);
  }
  void operator()(const SyntheticDataComputationNode& r) const {
    family_v4::compile_synthetic_data_node(id, name, r, elements, env);
  }
  void operator()(const S3SinkComputationNode& r) const {
    family_v4::compile_s3_sink_node(id, name, r, elements, env);
  }
  void operator()(const MatchingComputationNode& r) const {
    family_v4::compile_matching_node(id, name, r, elements, env);
  }
  // This kind can be read but not compiled: the throw ends the compile before this node appends
  // anything.
  void operator()(const PostComputationNode&) const {
    throw CompileError(std::string(family_v4::kPostNodeMessage));
  }
  void operator()(const PreviewComputationNode& r) const { compile_preview_node(id, name, r, elements, env); }
  void operator()(const ImportConnectorNode& r) const {
    compile_import_connector_node(id, name, r, elements, env);
  }
  void operator()(const ExportConnectorNode& r) const {
    compile_export_connector_node(id, name, r, elements, env);
  }
  void operator()(const DatasetSinkComputationNode& r) const {
    compile_dataset_sink_node(id, name, r, elements, env);
  }
};

}  // namespace

void compile_node_v6(const NodeV6& node, family_v4::Elements& elements,
                     const family_v4::NodeCompileEnvironment& env) {
  // Testing for the leaf first, and returning on both of its paths, is what lets the std::get
  // below assume a computation node, the only other alternative.
  if (const auto* leaf = std::get_if<family_v4::LeafNodeV2>(&node.kind)) {
    if (const auto* table = std::get_if<family_v4::TableLeafNodeV2>(&leaf->kind)) {
      family_v4::compile_table_leaf_node(node.id, node.name, leaf->is_required, *table, elements, env);
      return;
    }
    // A leaf that is not a table becomes exactly one element.
    elements.push_back(family_v4::leaf_element(node.id, node.name, leaf->is_required));
    return;
  }
  const ComputationNodeKindV6& kind = std::get<ComputationNodeV6>(node.kind).kind;
  // The cast hands std::visit the underlying std::variant of the kind. A record type that no
  // overload accepts stops the build, so a new kind needs its operator() above.
  std::visit(KindCompiler{.id = node.id, .name = node.name, .elements = elements, .env = env},
             static_cast<const ComputationNodeKindV6::variant&>(kind));
}

}  // namespace pvl::data_science::node_v6
