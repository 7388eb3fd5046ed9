#pragma once

// The node compiler of the v4 family: one node in, its configuration elements appended.
// The kind compilers take the node's id N, name M and record and do not depend on the
// node format; the format's dispatch picks the kind. Every failure is a CompileError;
// elements appended before it stay, and the callers abandon the whole compile.

#include <string_view>
#include <vector>

#include "data_science/computation_nodes.h"
#include "data_science/v4/frame.h"
#include "data_science/v4/node_v2.h"
#include "data_science/v4/profile.h"
#include "validation/nodes.h"
#include "wire/messages/data_room.h"

namespace pvl::data_science::v4 {

// Everything a node compiles against besides the node.
struct NodeCompileEnvironment {
  const DataScienceProfile& profile;
  const WorkerProtocols& protocols;  // of the room, the commit's specifications included
  const NodeDirectory& directory;    // every node of the room, the compiled one included
  bool force_spark = false;          // the validation nodes' force-spark option
  // An index of the element list being compiled into, kept up to date by the room compile
  // (none for commits: the validation builder then scans the list).
  const validation::ElementIdIndex* element_ids = nullptr;
};

using Elements = std::vector<wire::ConfigurationElement>;

inline constexpr std::string_view kErrorPreludeAsset = "data_science/error_prelude.py";
inline constexpr std::string_view kMatchingScriptAsset = "data_science/matching.py";
inline constexpr std::string_view kMatchFilterScriptAsset = "data_science/match_filter_copy.py";

inline constexpr std::string_view kPostNodeMessage = "Post computation nodes no longer supported";
inline constexpr std::string_view kS3RegionMessage = "AWS S3Sink Computation requires region to be set";

// N_leaf (named M_leaf), then the validation nodes of the profile's validation version.
void compile_table_leaf_node(std::string_view id, std::string_view name, bool is_required,
                             const TableLeafNodeV2& table, Elements& elements,
                             const NodeCompileEnvironment& env);
// N (M): the SQL worker.
void compile_sql_node(std::string_view id, std::string_view name, const SqlComputationNode& node,
                      Elements& elements, const NodeCompileEnvironment& env);
// N_configuration, then the SQLite container N_container (M).
void compile_sqlite_node(std::string_view id, std::string_view name, const SqliteComputationNode& node,
                         Elements& elements, const NodeCompileEnvironment& env);
// N_script_<i> per additional script, N_main_script, for Python N_main_script_wrapped,
// then the container N_container (M).
void compile_scripting_node(std::string_view id, std::string_view name, const ScriptingComputationNode& node,
                            Elements& elements, const NodeCompileEnvironment& env);
// N_configuration, then the generator container N_container (M).
void compile_synthetic_data_node(std::string_view id, std::string_view name,
                                 const SyntheticDataComputationNode& node, Elements& elements,
                                 const NodeCompileEnvironment& env);
// N (M): the S3 sink worker.
void compile_s3_sink_node(std::string_view id, std::string_view name, const S3SinkComputationNode& node,
                          Elements& elements, const NodeCompileEnvironment& env);
// N_matching_config, N_script, N_match_node, N_match_filter_script, N_match_filter_node (M).
void compile_matching_node(std::string_view id, std::string_view name, const MatchingComputationNode& node,
                           Elements& elements, const NodeCompileEnvironment& env);

// Node format V2: dispatches on the node's kind.
void compile_node_v2(const NodeV2& node, Elements& elements, const NodeCompileEnvironment& env);

}  // namespace pvl::data_science::v4
