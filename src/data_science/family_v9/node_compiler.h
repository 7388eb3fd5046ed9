#pragma once

// The node compiler of node format V9, shared by the versions v9 to v16: one node in,
// its configuration elements appended. The kinds that node format V9 keeps from the
// earlier formats go to the kind compilers of family_v4 and of node format V6; the
// profile of the version picks its validation builder, what dropInvalidRows does,
// whether Snowflake imports compile (from v14) or the text that refuses them, and whether
// mount names are checked. The room's nodes are seen through NodeDirectoryV9.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/shared_map.h"
#include "data_science/family_v4/frame.h"
#include "data_science/family_v4/node_compiler.h"
#include "data_science/node_v9/node_v9.h"

namespace pvl::data_science::family_v9 {

//   node kind                 leaf id   result id            main id        auxiliary ids
//   raw leaf                  N         N                    N              -
//   table leaf                N_leaf    N_validation         N_validation   N_validation_check
//   sqlite, scripting, syntheticData
//                             -         N_container          N_container    -
//   match                     -         N_match_filter_node  N_match_node   -
//   environment               -         N_env_create         N_env_create   -
//   every other computation   -         N                    N              -
// An analyst of an environment node is also granted its report node N_env_report.

using NodesV9ById = SharedMap<std::string, node_v9::NodeV9>;

family_v4::ComputeNodeIds derive_compute_node_ids_v9(const node_v9::NodeV9& node);

// The specificationId of an import connector of kind snowflake; nullptr for any other node.
const std::string* snowflake_import_specification(const node_v9::NodeV9& node);

class NodeDirectoryV9 final : public family_v4::NodeDirectory {
 public:
  explicit NodeDirectoryV9(const NodesV9ById& nodes) : nodes_(nodes) {}
  std::optional<family_v4::DependencyNode> find(std::string_view node_id) const override;

 private:
  const NodesV9ById& nodes_;
};

// N (M): the import-connector worker (AWS S3 and Google Cloud Storage) or the Azure
// connector worker, depending on the credentials node's main id.
void compile_import_connector_node_v9(std::string_view id, std::string_view name,
                                      const node_v9::ImportConnectorNodeV9& node,
                                      family_v4::Elements& elements,
                                      const family_v4::NodeCompileEnvironment& env);
// The Snowflake environment node (its five elements, once per element list), then the
// import script node N_script_0, N_script_1, N_main_script, N_main_script_wrapped and
// N_container (M). `credentials` is the credentials node's main id.
void compile_snowflake_import_node(std::string_view id, std::string_view name,
                                   const node_v9::ImportConnectorNodeV9& node,
                                   const node_v9::SnowflakeConfig& config, std::string credentials,
                                   family_v4::Elements& elements,
                                   const family_v4::NodeCompileEnvironment& env);
// N (M): the S3 sink worker (AWS S3 and Google Cloud Storage) or the Azure connector
// worker, uploading the exported node's output.
void compile_export_connector_node_v9(std::string_view id, std::string_view name,
                                      const node_v9::ExportConnectorNodeV9& node,
                                      family_v4::Elements& elements,
                                      const family_v4::NodeCompileEnvironment& env);
// The four environment nodes N_env_creation_script, N_env_requirements, N_env_create,
// N_env_report, then the activation script N_env_activation_script.
void compile_environment_node(std::string_view id, const node_v9::EnvironmentComputationNode& node,
                              family_v4::Elements& elements, const family_v4::NodeCompileEnvironment& env);

// Dispatches on the node's kind. The environment's directory must see the room's nodes
// (a NodeDirectoryV9). Failures are CompileErrors; elements appended before one stay.
void compile_node_v9(const node_v9::NodeV9& node, family_v4::Elements& elements,
                     const family_v4::NodeCompileEnvironment& env);

}  // namespace pvl::data_science::family_v9
