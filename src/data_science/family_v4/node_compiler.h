#pragma once

// The node compiler of family_v4: one node in, its configuration elements appended.
// The kind compilers take the node's id N, name M and record and do not depend on the
// node format; the format's dispatch picks the kind. Every failure is a CompileError;
// elements appended before it stay, and the callers abandon the whole compile.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data_science/computation_nodes.h"
#include "data_science/family_v4/frame.h"
#include "data_science/family_v4/node_v2.h"
#include "data_science/family_v4/profile.h"
#include "validation/nodes.h"
#include "wire/messages/data_room.h"

namespace pvl::data_science::family_v4 {

// Everything a node compiles against besides the node.
struct NodeCompileEnvironment {
  const DataScienceProfile& profile;
  const WorkerProtocols& protocols;  // of the room, the commit's specifications included
  const NodeDirectory& directory;    // every node of the room, the compiled one included
  bool force_spark = false;          // the validation nodes' force-spark option
  // An index of the element list being compiled into, kept up to date by the room compile
  // (none for commits: the validation builder then scans the list).
  const validation::ElementIdIndex* element_ids = nullptr;
  // The scripting specification of the room's Snowflake environment (the first Snowflake
  // import's): in a room compile, set for every node when the configuration has an
  // import; in a commit compile, set only when the room had an import before the commit.
  const std::string* snowflake_environment = nullptr;
};

using Elements = std::vector<wire::ConfigurationElement>;

inline constexpr std::string_view kErrorPreludeAsset = "data_science/error_prelude.py";
inline constexpr std::string_view kMatchingScriptAsset = "data_science/matching.py";
inline constexpr std::string_view kMatchFilterScriptAsset = "data_science/match_filter_copy.py";

inline constexpr std::string_view kPostNodeMessage = "Post computation nodes no longer supported";
inline constexpr std::string_view kS3RegionMessage = "AWS S3Sink Computation requires region to be set";

// The mount path `prefix` + `name` of a container, where the name is a node's or a
// script's. An empty name, an absolute one or one with a ".." segment fails with the
// CompileError "Invalid mount path '<prefix><name>': node and script names must be
// relative paths without '..' segments", in every version: such a name would mount over
// another input or outside the input folder, and reach a worker's arguments as a path.
std::string mount_path(std::string_view prefix, std::string_view name);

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
// What the scripting compiler reads of a scripting node, whatever the node format's
// record: every field but the language, which is given as `python` and, for Python, the
// environment node whose virtual environment runs the script (none: the worker's own).
struct ScriptingNodeFields {
  const std::string& static_content_specification_id;
  const std::string& scripting_specification_id;
  const Script& main_script;
  const std::vector<Script>& additional_scripts;
  const std::vector<std::string>& dependencies;
  bool enable_logs_on_error = false;
  bool enable_logs_on_success = false;
  std::optional<std::uint64_t> minimum_container_memory_size;
  std::optional<FiniteF32> extra_chunk_cache_size_to_available_memory_ratio;
  bool python = true;
  const std::string* custom_environment_id = nullptr;
  // Field 8 of the container's task, when the caller asks for one.
  std::optional<wire::ContainerScope> task_scope{};
};

template <class Record>
ScriptingNodeFields scripting_node_fields(const Record& node, bool python,
                                          const std::string* custom_environment_id) {
  return ScriptingNodeFields{
      .static_content_specification_id = node.static_content_specification_id,
      .scripting_specification_id = node.scripting_specification_id,
      .main_script = node.main_script,
      .additional_scripts = node.additional_scripts,
      .dependencies = node.dependencies,
      .enable_logs_on_error = node.enable_logs_on_error,
      .enable_logs_on_success = node.enable_logs_on_success,
      .minimum_container_memory_size = node.minimum_container_memory_size,
      .extra_chunk_cache_size_to_available_memory_ratio =
          node.extra_chunk_cache_size_to_available_memory_ratio,
      .python = python,
      .custom_environment_id = custom_environment_id,
  };
}

// N_script_<i> per additional script, N_main_script, for Python N_main_script_wrapped,
// then the container N_container (M). A Python script in a custom environment E also
// mounts E_env_create and E_env_activation_script and starts through the activation
// script.
void compile_scripting_node(std::string_view id, std::string_view name, const ScriptingNodeFields& node,
                            Elements& elements, const NodeCompileEnvironment& env);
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

}  // namespace pvl::data_science::family_v4
