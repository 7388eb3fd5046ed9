/*
 * Compiles a scripting node into static-content elements for its scripts, followed by one
 * container element that runs them. Element ids are built from the node's id, and the same ids
 * reappear in the container's mounts and in its dependency list. Mounts are gathered in three
 * separate lists (additional scripts, inputs, extras) and joined behind the main script only at
 * the end, after their ids have been copied into the dependencies. The second overload adapts a
 * plain scripting node to the first.
 */
#include <utility>

#include "common/assets.h"
#include "common/compile_error.h"
#include "common/node_names.h"
#include "common/python_env.h"
#include "data_science/family_v4/node_compiler.h"

namespace pvl::data_science::family_v4 {

// A Python main script runs behind the error prelude: the prelude is the script that
// the interpreter starts, and it imports the user's script, mounted as
// "__main_script.py", inside the enclave's error guard. An R script runs as given.
void compile_scripting_node(std::string_view id, std::string_view name, const ScriptingNodeFields& node,
                            Elements& elements, const NodeCompileEnvironment& env) {
  const EnclaveTarget static_content = lookup_enclave(env.protocols, node.static_content_specification_id);
  const bool python = node.python;
  const std::string stem(id);

  std::vector<wire::ContainerMount> script_mounts;
  script_mounts.reserve(node.additional_scripts.size());
  // The position is part of the id, so two scripts never share one: for node "n" the ids are
  // "n_script_0", "n_script_1" and so on.
  for (std::size_t i = 0; i < node.additional_scripts.size(); ++i) {
    const Script& script = node.additional_scripts[i];
    std::string script_id = stem + "_script_" + std::to_string(i);
    std::string path = mount_path("code/", script.name);
    elements.push_back(static_content_node(script_id, script.name, script.content, static_content));
    // `script_id` is moved only here, after the element above has been built from it.
    script_mounts.push_back(
        wire::ContainerMount{.path = std::move(path), .dependency = std::move(script_id)});
  }
  const std::string main_id = stem + "_main_script";
  const std::string wrapped_id = stem + "_main_script_wrapped";
  // Whatever the language, `main_id` is the element that the container starts. For Python it
  // therefore holds the prelude under the user script's name, while the user's own text goes to
  // `wrapped_id`; for R it holds the user's text directly and no wrapped element exists.
  if (python) {
    elements.push_back(
        static_content_node(main_id, node.main_script.name, assets::get(kErrorPreludeAsset), static_content));
    elements.push_back(static_content_node(wrapped_id, node.main_script.name + "_wrapped",
                                           node.main_script.content, static_content));
  } else {
    elements.push_back(
        static_content_node(main_id, node.main_script.name, node.main_script.content, static_content));
  }

  // The lists are sized once: a main script, the additional scripts, the dependencies with
  // their auxiliary nodes (a table has one), the prelude and an environment's two nodes.
  std::vector<std::string> dependencies;
  // With two additional scripts and three dependencies this reserves 4 + 2 + 6 = 12 entries.
  dependencies.reserve(4 + script_mounts.size() + 2 * node.dependencies.size());
  dependencies.push_back(main_id);
  for (const auto& mount : script_mounts) dependencies.push_back(mount.dependency);
  std::vector<wire::ContainerMount> input_mounts;
  input_mounts.reserve(node.dependencies.size());
  for (const std::string& dependency_id : node.dependencies) {
    std::optional<DependencyNode> dependency = env.directory.find(dependency_id);
    // The script elements are already in `elements` when this throws, so a caller that catches the
    // error is left with a partly compiled node.
    if (!dependency.has_value()) throw CompileError(std::string(kNodeNotFound));
    // The whole set of the dependency's ids goes into the dependency list, but only the main id is
    // mounted, under a path made from the dependency's name.
    const std::string main = push_compute_node_ids(dependency->ids, dependencies);
    input_mounts.push_back(
        wire::ContainerMount{.path = mount_path("", dependency->name), .dependency = main});
  }

  const std::string_view script_file = python ? "script.py" : "script.R";
  std::vector<wire::ContainerMount> extra_mounts;
  std::vector<std::string> command;
  // For R both `extra_mounts` and `command` stay empty here. For Python the wrapped script is
  // always mounted, and the custom environment's wrapper is handed the same list, so mounts it
  // adds are picked up by the later steps as well.
  if (python) {
    extra_mounts.reserve(3);
    extra_mounts.push_back(wire::ContainerMount{.path = "__main_script.py", .dependency = wrapped_id});
    if (node.custom_environment_id != nullptr) {
      command = wrap_command_in_custom_environment(*node.custom_environment_id, *node.custom_environment_id,
                                                   script_file, extra_mounts);
    }
  }
  // An empty command means that no environment wrapped it: an R script, or Python without a custom
  // environment. The interpreter then gets the script's path under /input/.
  if (command.empty()) {
    command.reserve(2);
    command.emplace_back(python ? "python" : "Rscript");
    command.push_back(with_suffix("/input/", script_file));
  }
  // This has to come after the environment's wrapper, which may extend the list, and before the
  // loop below, which moves the strings out of it.
  for (const auto& mount : extra_mounts) dependencies.push_back(mount.dependency);

  std::vector<wire::ContainerMount> mounts;
  mounts.reserve(1 + script_mounts.size() + input_mounts.size() + extra_mounts.size());
  mounts.push_back(wire::ContainerMount{.path = std::string(script_file), .dependency = main_id});
  // The final order is main script, additional scripts, inputs, extras. Two scripts, three inputs
  // and one extra give 1 + 2 + 3 + 1 = 7 mounts.
  for (auto* list : {&script_mounts, &input_mounts, &extra_mounts}) {
    mounts.insert(mounts.end(), std::make_move_iterator(list->begin()), std::make_move_iterator(list->end()));
  }

  wire::ContainerTask task = container_task(std::move(command), std::move(mounts), node.enable_logs_on_error,
                                            node.enable_logs_on_success);
  task.minimum_container_memory_size = node.minimum_container_memory_size;
  // Without a ratio on the node, the value that container_task set stays in place.
  if (node.extra_chunk_cache_size_to_available_memory_ratio.has_value()) {
    task.extra_chunk_cache_size_to_available_memory_ratio =
        node.extra_chunk_cache_size_to_available_memory_ratio->value;
  }
  task.scope = node.task_scope;
  const EnclaveTarget worker = lookup_enclave(env.protocols, node.scripting_specification_id);
  elements.push_back(container_node(stem + "_container", name, std::move(task), std::move(dependencies), worker));
}

// A plain scripting node has no custom environment, hence the null pointer. A language other than
// Python takes the R path.
void compile_scripting_node(std::string_view id, std::string_view name, const ScriptingComputationNode& node,
                            Elements& elements, const NodeCompileEnvironment& env) {
  compile_scripting_node(
      id, name, scripting_node_fields(node, node.scripting_language == ScriptingLanguage::Python, nullptr),
      elements, env);
}

}  // namespace pvl::data_science::family_v4
