// A Snowflake import is not a worker of its own: it becomes a Python environment holding
// the Snowflake connector and a Python script node, named as the import, that runs the
// embedded import script there. Dependents see the script's container.

#include <string>
#include <utility>
#include <vector>

#include "common/assets.h"
#include "common/compile_error.h"
#include "common/node_names.h"
#include "common/python_env.h"
#include "data_science/family_v9/node_compiler.h"
#include "json/writer.h"

namespace pvl::data_science::family_v9 {

namespace {

inline constexpr std::string_view kDriverSpecification = "korvantix.driver";
inline constexpr std::string_view kEnvironmentId = "snowflake-python-environment";
inline constexpr std::string_view kRequirementsAsset = "data_science/snowflake/requirements.txt";
inline constexpr std::string_view kImportScriptAsset = "data_science/snowflake/snowflake_import.py";
inline constexpr std::string_view kProtobufModuleAsset = "data_science/snowflake/compute_sql_pb2.py";

// The script's configuration: six members in ascending byte order of their keys.
std::string snowflake_config(const node_v9::SnowflakeConfig& config, const std::string& credentials) {
  json::Writer writer;
  json::ObjectWriter object(writer);
  object.key("credentialsDependency").string(credentials);
  object.key("databaseName").string(config.database_name);
  object.key("schemaName").string(config.schema_name);
  object.key("stageName").string(config.stage_name);
  object.key("tableName").string(config.table_name);
  object.key("warehouseName").string(config.warehouse_name);
  object.close();
  return writer.take();
}

// Whether the room has the Snowflake environment already. The room compile (the one
// with an element index) finds its elements in the list, through the index for the
// indexed part and by a scan of the rest; a commit compile lists only its own elements,
// and the room has the environment exactly when an earlier Snowflake import built it.
bool has_environment(const family_v4::Elements& elements, const family_v4::NodeCompileEnvironment& env) {
  if (env.element_ids == nullptr) return env.snowflake_environment != nullptr;
  const std::string element_id = with_suffix(kEnvironmentId, kEnvCreateSuffix);
  std::vector<std::size_t> found;
  env.element_ids->find(element_id, elements, found);
  if (!found.empty()) return true;
  for (std::size_t i = env.element_ids->covered(); i < elements.size(); ++i) {
    if (elements[i].id == element_id) return true;
  }
  return false;
}

}  // namespace

void compile_snowflake_import_node(std::string_view id, std::string_view name,
                                   const node_v9::ImportConnectorNodeV9& node,
                                   const node_v9::SnowflakeConfig& config, std::string credentials,
                                   family_v4::Elements& elements,
                                   const family_v4::NodeCompileEnvironment& env) {
  // The script reads its credentials from "/input/" + the credentials id, and a
  // dependency is mounted under its node's name: a name other than the id would leave
  // the script without its credentials at run time.
  if (const std::optional<family_v4::DependencyNode> holder = env.directory.find(credentials);
      holder.has_value() && holder->name != credentials) {
    throw CompileError(
        "The credentials node '" + credentials + "' of the Snowflake import '" + std::string(id) +
        "' must be named as its id, under which the import reads the credentials (its name is '" +
        std::string(holder->name) + "')");
  }

  // The room's imports share one environment, built on the scripting specification of
  // the first: its element ids are fixed, so a second environment would repeat them, and
  // an import on another specification would run its script in an environment made for
  // another enclave.
  if (env.snowflake_environment != nullptr && *env.snowflake_environment != node.specification_id) {
    throw CompileError("The Snowflake import '" + std::string(id) + "' runs on the enclave specification '" +
                       node.specification_id + "', but the room's Snowflake environment '" +
                       std::string(kEnvironmentId) + "' is built on '" + *env.snowflake_environment +
                       "': every Snowflake import of a room must use the same Python enclave specification");
  }
  if (!has_environment(elements, env)) {
    const node_v9::NodeV9 environment{
        .id = std::string(kEnvironmentId),
        .name = std::string(kEnvironmentId),
        .kind = node_v9::ComputationNodeV9{
            .kind = node_v9::EnvironmentComputationNode{
                .kind = node_v9::PythonEnvironmentComputationNode{
                    .static_content_specification_id = std::string(kDriverSpecification),
                    .scripting_specification_id = node.specification_id,
                    .requirements_txt_content = std::string(assets::get(kRequirementsAsset)),
                    .minimum_container_memory_size = std::nullopt,
                    .extra_chunk_cache_size_to_available_memory_ratio = std::nullopt}}}};
    compile_node_v9(environment, elements, env);
  }

  const std::string driver(kDriverSpecification);
  const std::string environment_id(kEnvironmentId);
  const Script main_script{.name = "snowflake_import",
                           .content = std::string(assets::get(kImportScriptAsset))};
  const std::vector<Script> additional_scripts{
      Script{.name = "snowflake-config", .content = snowflake_config(config, credentials)},
      Script{.name = "compute_sql_pb2.py", .content = std::string(assets::get(kProtobufModuleAsset))},
  };
  const std::vector<std::string> dependencies{std::move(credentials)};
  family_v4::compile_scripting_node(
      id, name,
      family_v4::ScriptingNodeFields{
          .static_content_specification_id = driver,
          .scripting_specification_id = node.specification_id,
          .main_script = main_script,
          .additional_scripts = additional_scripts,
          .dependencies = dependencies,
          .enable_logs_on_error = true,
          .enable_logs_on_success = false,
          .minimum_container_memory_size = std::nullopt,
          .extra_chunk_cache_size_to_available_memory_ratio = std::nullopt,
          .python = true,
          .custom_environment_id = &environment_id,
          .task_scope = wire::ContainerScope{.selection = wire::ContainerScopeAll{}},
      },
      elements, env);
}

}  // namespace pvl::data_science::family_v9
