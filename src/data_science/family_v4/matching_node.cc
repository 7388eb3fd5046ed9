/*
 * Compiles a matching computation into two chained containers and the static files they read.
 * Dependencies are first resolved through the room's directory, which yields ids to depend on,
 * paths to mount and names for the configuration. The dependency and mount lists then grow
 * together as each static file is added, until both are moved into the first container. The second
 * container reads only the first one's output and its own script.
 */
#include <utility>

#include "common/assets.h"
#include "common/compile_error.h"
#include "data_science/family_v4/node_compiler.h"
#include "data_science/matching_config.h"

namespace pvl::data_science::family_v4 {

// The matching script runs over the dependencies' outputs, mounted under their node
// names, with its configuration file; the match-filter node republishes its output
// without the joined rows ("dataset.csv").
void compile_matching_node(std::string_view id, std::string_view name, const MatchingComputationNode& node,
                           Elements& elements, const NodeCompileEnvironment& env) {
  const std::string stem(id);
  std::vector<std::string> dependencies;
  std::vector<std::string> dependency_names;
  std::vector<wire::ContainerMount> mounts;
  for (const std::string& dependency_id : node.dependencies) {
    std::optional<DependencyNode> dependency = env.directory.find(dependency_id);
    if (!dependency.has_value()) throw CompileError(format_no_node_found_error_v4(dependency_id));
    // A table leaf adds two ids to the dependencies here but gets a single mount, on its main id.
    const std::string main = push_compute_node_ids(dependency->ids, dependencies);
    dependency_names.emplace_back(dependency->name);
    // The prefix is empty, so a dependency named "left" is mounted as "left", which the script
    // finds as /input/left. A name that is no plain relative path throws here, before any element
    // is appended.
    mounts.push_back(wire::ContainerMount{.path = mount_path("", dependency->name), .dependency = main});
  }
  const EnclaveTarget static_content = lookup_enclave(env.protocols, node.static_content_specification_id);
  MatchingComputeNodeConfig config = parse_match_node_config(node);
  // The names go in by the order of node.dependencies and equal the mount paths above, so the
  // script can find its inputs by them; node ids would not match.
  replace_string_list_field(config, std::move(dependency_names));

  const std::string config_id = stem + "_matching_config";
  elements.push_back(static_content_node(config_id, config_id,
                                         write_matching_compute_node_config_json(config), static_content));
  dependencies.push_back(config_id);
  mounts.push_back(wire::ContainerMount{.path = "matching_node_config.json", .dependency = config_id});

  const std::string script_id = stem + "_script";
  elements.push_back(
      static_content_node(script_id, script_id, assets::get(kMatchingScriptAsset), static_content));
  dependencies.push_back(script_id);
  mounts.push_back(wire::ContainerMount{.path = "match.py", .dependency = script_id});

  // This lookup comes after two elements were appended, so a failure leaves them in the list for
  // the caller to abandon.
  const EnclaveTarget worker = lookup_enclave(env.protocols, node.specification_id);
  const std::string match_id = stem + "_match_node";
  elements.push_back(container_node(match_id, match_id,
                                    container_task({"python3", "/input/match.py"}, std::move(mounts),
                                                   node.enable_logs_on_error, node.enable_logs_on_success),
                                    std::move(dependencies), worker));

  const std::string filter_script_id = stem + "_match_filter_script";
  elements.push_back(static_content_node(filter_script_id, filter_script_id,
                                         assets::get(kMatchFilterScriptAsset), static_content));
  // This last container takes the node's own name, while the elements before it are named by their
  // ids. Its lists are written out afresh because the earlier ones were moved away.
  elements.push_back(container_node(
      stem + "_match_filter_node", name,
      container_task({"python3", "/input/match_filter.py"},
                     {wire::ContainerMount{.path = "match_results", .dependency = match_id},
                      wire::ContainerMount{.path = "match_filter.py", .dependency = filter_script_id}},
                     node.enable_logs_on_error, node.enable_logs_on_success),
      {match_id, filter_script_id}, worker));
}

}  // namespace pvl::data_science::family_v4
