#pragma once

// Nodes by which a data room builds a Python environment inside itself.
//
// An environment E is four nodes: E + "_env_creation_script" and E + "_env_requirements"
// (static content), E + "_env_create" (a container that pip-installs the requirements
// into a virtual environment and publishes it as "custom_environment.tar.zst" with a
// "report.json") and E + "_env_report" (a container that republishes the report). A
// container that runs a script inside the environment mounts E + "_env_create" as
// "custom_environment" and an activation script node A + "_env_activation_script" as
// "env_activation.sh", and starts through the activation script. The operations build
// what they are asked to build; they neither look at nor check the elements already there.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/compute_elements.h"
#include "wire/messages/data_room.h"
#include "wire/messages/worker_configs.h"

namespace pvl {

inline constexpr std::string_view kEnvCreationScriptSuffix = "_env_creation_script";
inline constexpr std::string_view kEnvRequirementsSuffix = "_env_requirements";
inline constexpr std::string_view kEnvCreateSuffix = "_env_create";
inline constexpr std::string_view kEnvReportSuffix = "_env_report";
inline constexpr std::string_view kEnvActivationScriptSuffix = "_env_activation_script";

// environment_id + "_env_create": the node whose output is the packed environment.
std::string env_create_node_name(std::string_view environment_id);
// activation_owner_id + "_env_activation_script".
std::string env_activation_script_node_name(std::string_view activation_owner_id);
// environment_id + "_env_report": the node that publishes the installation report.
std::string env_report_node_name(std::string_view environment_id);

struct PythonEnvironment {
  std::string_view environment_id{};
  // One pip requirement per line, stored byte for byte (no line end is added).
  std::string_view requirements_txt_content{};
  EnclaveTarget driver{};  // runs the two static-content nodes
  EnclaveTarget python{};  // runs the two containers
  // Copied into both containers' tasks when given.
  std::optional<std::uint64_t> minimum_container_memory_size{};
  std::optional<float> extra_chunk_cache_size_to_available_memory_ratio{};
};

// Appends, in this order, E + "_env_creation_script", E + "_env_requirements",
// E + "_env_create" and E + "_env_report". Returns the id of the creation script node.
std::string add_python_environment_creation_nodes(std::vector<wire::ConfigurationElement>& elements,
                                                  const PythonEnvironment& environment);

// Appends the activation script node activation_owner_id + "_env_activation_script".
void add_environment_activation_script_node(std::vector<wire::ConfigurationElement>& elements,
                                            std::string_view activation_owner_id,
                                            const EnclaveTarget& driver);

// Appends to `mounts` ("custom_environment", E + "_env_create") and then
// ("env_activation.sh", A + "_env_activation_script"), and returns the command that runs
// "/input/" + script_file_name inside the environment: "bash", "/input/env_activation.sh",
// "/input/" + script_file_name. The caller lists the two mounted nodes among the
// container's dependencies.
std::vector<std::string> wrap_command_in_custom_environment(std::string_view environment_id,
                                                            std::string_view activation_owner_id,
                                                            std::string_view script_file_name,
                                                            std::vector<wire::ContainerMount>& mounts);

}  // namespace pvl
