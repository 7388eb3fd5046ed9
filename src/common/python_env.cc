/*
 * Appends the nodes that build a Python environment and ties them together by name: two static
 * files feed a creation container, whose output is mounted by the report container and by
 * containers that run scripts in the environment. The ties hold only if the creation call and the
 * command wrapper get the same environment id, since both derive the node name from it. The
 * activation script is a separate node under its own owner id, added by its own call. The
 * functions only append to the caller's vectors and keep no state.
 */
#include "common/python_env.h"

#include <utility>

#include "common/assets.h"
#include "common/node_names.h"

namespace pvl {

namespace {

// These are keys for assets::get, not container paths; inside the containers the scripts appear as
// env_creation.py and env_activation.sh.
constexpr std::string_view kCreationScriptAsset = "python_env/create_env.py";
constexpr std::string_view kActivationScriptAsset = "python_env/activate_env.sh";

// Fills in what the creation and report tasks have in common. The scope starts out empty, and only
// the creation task sets it afterwards.
wire::ContainerTask environment_task(std::vector<std::string> command,
                                     std::vector<wire::ContainerMount> mounts,
                                     const PythonEnvironment& environment) {
  return wire::ContainerTask{
      .command = std::move(command),
      .mounts = std::move(mounts),
      .output_path = std::string(kContainerOutputPath),
      .enable_logs_on_error = true,
      .enable_logs_on_success = true,
      .minimum_container_memory_size = environment.minimum_container_memory_size,
      .extra_chunk_cache_size_to_available_memory_ratio =
          environment.extra_chunk_cache_size_to_available_memory_ratio,
      .scope = std::nullopt,
  };
}

}  // namespace

std::string env_create_node_name(std::string_view environment_id) {
  return with_suffix(environment_id, kEnvCreateSuffix);
}

std::string env_activation_script_node_name(std::string_view activation_owner_id) {
  return with_suffix(activation_owner_id, kEnvActivationScriptSuffix);
}

std::string env_report_node_name(std::string_view environment_id) {
  return with_suffix(environment_id, kEnvReportSuffix);
}

std::string add_python_environment_creation_nodes(std::vector<wire::ConfigurationElement>& elements,
                                                  const PythonEnvironment& environment) {
  const std::string_view id = environment.environment_id;
  // Not const, unlike the two names below, so that the return at the end can move it out.
  std::string creation_script = with_suffix(id, kEnvCreationScriptSuffix);
  const std::string requirements = with_suffix(id, kEnvRequirementsSuffix);
  const std::string create = env_create_node_name(id);

  // Each element is appended after the ones it depends on: both static files, then the creation
  // container, then the report container.
  elements.push_back(
      static_content_element(creation_script, assets::get(kCreationScriptAsset), environment.driver));
  elements.push_back(
      static_content_element(requirements, environment.requirements_txt_content, environment.driver));

  // The creation container asks the worker for the whole-output scope (field 8 holding
  // an empty message in its field 1); the report container leaves it out.
  wire::ContainerTask create_task =
      environment_task({"python", "/input/env_creation.py"},
                       {{.path = "env_creation.py", .dependency = creation_script},
                        {.path = "requirements.txt", .dependency = requirements}},
                       environment);
  create_task.scope = wire::ContainerScope{.selection = wire::ContainerScopeAll{}};
  // The dependency list repeats the two nodes mounted above, so a mount added there needs its node
  // added here too. The script's name is copied, not moved, because it is still returned below.
  elements.push_back(
      container_element(create, std::move(create_task), {creation_script, requirements}, environment.python));

  // Mount paths are relative to /input, so the creation node's output mounted as
  // "custom_environment" is read under /input/custom_environment. Renaming the mount means
  // changing the cp source as well.
  wire::ContainerTask report_task =
      environment_task({"cp", "/input/custom_environment/report.json", "/output/report.json"},
                       {{.path = "custom_environment", .dependency = create}}, environment);
  elements.push_back(
      container_element(env_report_node_name(id), std::move(report_task), {create}, environment.python));
  return creation_script;
}

void add_environment_activation_script_node(std::vector<wire::ConfigurationElement>& elements,
                                            std::string_view activation_owner_id,
                                            const EnclaveTarget& driver) {
  elements.push_back(static_content_element(env_activation_script_node_name(activation_owner_id),
                                            assets::get(kActivationScriptAsset), driver));
}

std::vector<std::string> wrap_command_in_custom_environment(std::string_view environment_id,
                                                            std::string_view activation_owner_id,
                                                            std::string_view script_file_name,
                                                            std::vector<wire::ContainerMount>& mounts) {
  // Mounts already in the vector stay in place. The two ids may differ: environment "e" with owner
  // "job" mounts "e_env_create" and "job_env_activation_script".
  mounts.push_back({.path = "custom_environment", .dependency = env_create_node_name(environment_id)});
  mounts.push_back(
      {.path = "env_activation.sh", .dependency = env_activation_script_node_name(activation_owner_id)});
  // Built in place: a braced list would copy each of its strings once more.
  std::vector<std::string> command;
  command.reserve(3);
  command.emplace_back("bash");
  command.emplace_back("/input/env_activation.sh");
  // The script itself is not mounted here; the caller has to mount it under script_file_name. For
  // "main.py" the last argument is "/input/main.py".
  command.push_back(with_suffix("/input/", script_file_name));
  return command;
}

}  // namespace pvl
