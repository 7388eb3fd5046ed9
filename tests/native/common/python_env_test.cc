/*
 * Checks the configuration elements that set up a custom Python environment and the command that
 * runs a script inside it. Elements are appended to a caller's list, and the helpers here unwrap
 * them through the nested variants and decode their stored worker configuration. Two shared checks
 * cover what static nodes and container nodes have in common, so each test states just its own
 * ids, mounts, commands and settings. The ids matter across nodes, since dependencies and mounts
 * refer to other nodes by them.
 */
#include "common/python_env.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/assets.h"

namespace pvl::common_python_env_test {
namespace {

using Elements = std::vector<wire::ConfigurationElement>;

// The two targets differ in both id and version, so a node built for the wrong one fails the
// shared checks below.
constexpr EnclaveTarget kDriver{.specification_id = "driver", .protocol_version = 1};
constexpr EnclaveTarget kPython{.specification_id = "python", .protocol_version = 7};

// The accessors use std::get, which throws if the element holds another alternative, so a node of
// the wrong kind fails the test at once.
const wire::ComputeNode& node_of(const wire::ConfigurationElement& element) {
  return std::get<wire::ComputeNode>(element.element);
}
const wire::ComputeNodeBranch& branch_of(const wire::ConfigurationElement& element) {
  return std::get<wire::ComputeNodeBranch>(node_of(element).node);
}
// The branch stores its configuration as length-delimited bytes, so the content has to be decoded
// before it can be compared.
std::string content_of(const wire::ConfigurationElement& element) {
  const auto config =
      wire::decode_length_delimited<wire::StaticContentConfiguration>(branch_of(element).config);
  return std::get<wire::StaticContentData>(config.source).content;
}
// Returns the task by value because the configuration it is read from is a temporary. The task
// must be present, as it is dereferenced without a check.
wire::ContainerTask task_of(const wire::ConfigurationElement& element) {
  return *wire::decode_length_delimited<wire::ContainerWorkerConfiguration>(branch_of(element).config).task;
}
std::vector<std::string> ids_of(const Elements& elements) {
  std::vector<std::string> ids;
  for (const auto& element : elements) ids.push_back(element.id);
  return ids;
}

// A static node has no dependencies, gives raw output and runs on the driver target. Its name
// equals its id.
void expect_static(const wire::ConfigurationElement& element, const std::string& content) {
  EXPECT_EQ(node_of(element).node_name, element.id);
  EXPECT_FALSE(node_of(element).rate_limiting.has_value());
  const auto& branch = branch_of(element);
  EXPECT_TRUE(branch.dependencies.empty()) << element.id;
  EXPECT_EQ(branch.output_format, wire::ComputeNodeOutputFormat::Raw) << element.id;
  EXPECT_EQ(branch.attestation_specification_id, "driver") << element.id;
  EXPECT_EQ(branch.protocol->version, 1u) << element.id;
  EXPECT_EQ(content_of(element), content) << element.id;
}

// The dependency list is compared in order. Container nodes run on the python target, give zipped
// output and keep logs on success as well as on error.
void expect_container(const wire::ConfigurationElement& element,
                      const std::vector<std::string>& dependencies) {
  EXPECT_EQ(node_of(element).node_name, element.id);
  const auto& branch = branch_of(element);
  EXPECT_EQ(branch.dependencies, dependencies) << element.id;
  EXPECT_EQ(branch.output_format, wire::ComputeNodeOutputFormat::Zip) << element.id;
  EXPECT_EQ(branch.attestation_specification_id, "python") << element.id;
  EXPECT_EQ(branch.protocol->version, 7u) << element.id;
  const wire::ContainerTask task = task_of(element);
  EXPECT_EQ(task.output_path, "/output") << element.id;
  EXPECT_TRUE(task.enable_logs_on_error) << element.id;
  EXPECT_TRUE(task.enable_logs_on_success) << element.id;
}

// Turns mounts into (path, dependency) pairs, which compare and print easily while keeping their
// order.
std::vector<std::pair<std::string, std::string>> mounts_of(const wire::ContainerTask& task) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& mount : task.mounts) out.emplace_back(mount.path, mount.dependency);
  return out;
}

TEST(PythonEnvironment, CreationNodes) {
  // An element already in the list must stay first, which is why the new nodes start at index 1
  // below.
  Elements elements = {static_content_element("earlier", "kept", kDriver)};
  const std::string script_id = add_python_environment_creation_nodes(
      elements, PythonEnvironment{.environment_id = "x",
                                  .requirements_txt_content = "pandas==2.0\nnumpy",
                                  .driver = kDriver,
                                  .python = kPython});
  // The returned id is that of the creation script, the first of the four nodes added.
  EXPECT_EQ(script_id, "x_env_creation_script");
  EXPECT_EQ(ids_of(elements),
            (std::vector<std::string>{"earlier", "x_env_creation_script", "x_env_requirements",
                                      "x_env_create", "x_env_report"}));
  expect_static(elements[1], std::string(assets::get("python_env/create_env.py")));
  expect_static(elements[2], "pandas==2.0\nnumpy");

  expect_container(elements[3], {"x_env_creation_script", "x_env_requirements"});
  const wire::ContainerTask create = task_of(elements[3]);
  EXPECT_EQ(create.command, (std::vector<std::string>{"python", "/input/env_creation.py"}));
  // Mount paths are relative to /input: the mount env_creation.py is the file the command above
  // opens as /input/env_creation.py. Each mount names a node that is also listed as a dependency.
  EXPECT_EQ(mounts_of(create),
            (std::vector<std::pair<std::string, std::string>>{{"env_creation.py", "x_env_creation_script"},
                                                              {"requirements.txt", "x_env_requirements"}}));
  // Stops the test if the scope is absent, because the next line dereferences it.
  ASSERT_TRUE(create.scope.has_value());
  EXPECT_TRUE(std::holds_alternative<wire::ContainerScopeAll>(create.scope->selection));
  // Field 8 holding an empty message in its field 1 ends the encoded task.
  EXPECT_TRUE(branch_of(elements[3]).config.ends_with(std::string("\x42\x02\x0a\x00", 4)));

  // The report node depends on the creation node alone and copies report.json out of its result,
  // mounted as custom_environment.
  expect_container(elements[4], {"x_env_create"});
  const wire::ContainerTask report = task_of(elements[4]);
  EXPECT_EQ(report.command,
            (std::vector<std::string>{"cp", "/input/custom_environment/report.json", "/output/report.json"}));
  EXPECT_EQ(mounts_of(report),
            (std::vector<std::pair<std::string, std::string>>{{"custom_environment", "x_env_create"}}));
  // Unlike the creation task, the report task carries no scope.
  EXPECT_FALSE(report.scope.has_value());
  EXPECT_EQ(env_report_node_name("x"), "x_env_report");
}

TEST(PythonEnvironment, MemorySettingsReachBothContainers) {
  // Both directions matter: given values must arrive unchanged, and absent ones must stay absent
  // and not turn into zero.
  for (const bool given : {false, true}) {
    Elements elements;
    add_python_environment_creation_nodes(
        elements, PythonEnvironment{.environment_id = "e",
                                    .requirements_txt_content = "",
                                    .driver = kDriver,
                                    .python = kPython,
                                    .minimum_container_memory_size =
                                        given ? std::optional<std::uint64_t>(1 << 30) : std::nullopt,
                                    .extra_chunk_cache_size_to_available_memory_ratio =
                                        given ? std::optional<float>(0.25f) : std::nullopt});
    EXPECT_EQ(content_of(elements[1]), "") << "an empty requirements text is stored as it is";
    // The list started empty, so indices 2 and 3 are the creation and report containers, after the
    // script and the requirements. The ratio 0.25 is exact in binary, which makes comparing floats
    // for equality sound here.
    for (const auto* element : {&elements[2], &elements[3]}) {
      const wire::ContainerTask task = task_of(*element);
      EXPECT_EQ(task.minimum_container_memory_size,
                given ? std::optional<std::uint64_t>(1 << 30) : std::nullopt);
      EXPECT_EQ(task.extra_chunk_cache_size_to_available_memory_ratio,
                given ? std::optional<float>(0.25f) : std::nullopt);
    }
  }
}

TEST(PythonEnvironment, ActivationScriptNodes) {
  Elements elements;
  // Each compute node gets an activation script node of its own, named after that node. The
  // content is the same for both.
  add_environment_activation_script_node(elements, "n1", kDriver);
  add_environment_activation_script_node(elements, "n2", kDriver);
  EXPECT_EQ(ids_of(elements),
            (std::vector<std::string>{"n1_env_activation_script", "n2_env_activation_script"}));
  for (const auto& element : elements)
    expect_static(element, std::string(assets::get("python_env/activate_env.sh")));
}

TEST(PythonEnvironment, WrapCommand) {
  std::vector<wire::ContainerMount> mounts = {{.path = "data", .dependency = "d"}};
  // The command runs bash on the activation script and passes the user's script to it as an
  // argument. The call also extends the mounts in place, so they are inspected only after it.
  EXPECT_EQ(wrap_command_in_custom_environment("e", "n", "run.py", mounts),
            (std::vector<std::string>{"bash", "/input/env_activation.sh", "/input/run.py"}));
  wire::ContainerTask task;
  task.mounts = mounts;
  // The caller's mount stays first. The environment mount derives from the environment id "e" and
  // the activation script from the node id "n", matching the ids the functions tested above
  // produce.
  EXPECT_EQ(mounts_of(task), (std::vector<std::pair<std::string, std::string>>{
                                 {"data", "d"},
                                 {"custom_environment", "e_env_create"},
                                 {"env_activation.sh", "n_env_activation_script"}}));
}

}  // namespace
}  // namespace pvl::common_python_env_test
