/*
 * Fills in the element shapes that the node compilers share and resolves the names they refer to.
 * A kind compiler looks up its enclave, collects the ids of its dependencies, builds a task where
 * it runs a container, and hands these to a builder here. The functions keep no state between
 * calls; a builder returns a finished element, which the caller appends to its own list.
 */
#include "data_science/family_v4/frame.h"

#include <utility>

#include "common/compile_error.h"
#include "common/node_names.h"

namespace pvl::data_science::family_v4 {

std::string format_no_enclave_specification_error_v4(std::string_view id) {
  std::string text = "No enclave specification found for '";
  text.append(id).append("'");
  return text;
}

std::string format_no_node_found_error_v4(std::string_view id) {
  std::string text = "No node found for '";
  text.append(id).append("'");
  return text;
}

EnclaveTarget lookup_enclave(const WorkerProtocols& protocols, std::string_view id) {
  const auto found = protocols.find(std::string(id));
  if (found == protocols.end()) throw CompileError(format_no_enclave_specification_error_v4(id));
  // The id comes from the map's key and not from the argument, so a target that holds it as a view
  // depends on `protocols` staying alive, not on the caller's text.
  return EnclaveTarget{.specification_id = found->first, .protocol_version = found->second};
}

ComputeNodeIds table_leaf_compute_node_ids(std::string_view node_id) {
  ComputeNodeIds ids{.id = validation_node_name(node_id), .auxiliary_ids = {}};
  // As an auxiliary id the check node is listed among a dependent's dependencies, while the main
  // id, the one a dependent mounts, stays the validation node's.
  ids.auxiliary_ids.push_back(validation_check_node_name(node_id));
  return ids;
}

std::string push_compute_node_ids(const ComputeNodeIds& ids, std::vector<std::string>& list) {
  // With main id v and auxiliary id c, a list [x] becomes [x, v, c] and v is returned, ready to be
  // named by a mount. Ids already in the list are appended again.
  list.push_back(ids.id);
  list.insert(list.end(), ids.auxiliary_ids.begin(), ids.auxiliary_ids.end());
  return ids.id;
}

wire::ConfigurationElement leaf_element(std::string_view id, std::string_view name, bool is_required) {
  // A leaf carries no config, dependencies or enclave, which is why no EnclaveTarget is passed.
  return wire::ConfigurationElement{
      .id = std::string(id),
      .element = wire::ComputeNode{.node_name = std::string(name),
                                   .node = wire::ComputeNodeLeaf{.is_required = is_required},
                                   .rate_limiting = std::nullopt},
  };
}

wire::ConfigurationElement branch_element(std::string_view id, std::string_view name, std::string config,
                                          std::vector<std::string> dependencies, std::int32_t output_format,
                                          const EnclaveTarget& enclave) {
  return wire::ConfigurationElement{
      .id = std::string(id),
      .element =
          wire::ComputeNode{
              .node_name = std::string(name),
              .node =
                  wire::ComputeNodeBranch{
                      .config = std::move(config),
                      .dependencies = std::move(dependencies),
                      .output_format = output_format,
                      .protocol = wire::ComputeNodeProtocol{.version = enclave.protocol_version},
                      .attestation_specification_id = std::string(enclave.specification_id),
                  },
              .rate_limiting = std::nullopt},
  };
}

wire::ConfigurationElement static_content_node(std::string_view id, std::string_view name,
                                               std::string_view content, const EnclaveTarget& enclave) {
  return static_content_element(id, name, content, enclave);
}

wire::ConfigurationElement container_node(std::string_view id, std::string_view name,
                                          wire::ContainerTask task,
                                          std::vector<std::string> dependencies,
                                          const EnclaveTarget& enclave) {
  // The mounts inside the task name compute nodes that also belong in `dependencies`;
  // compile_matching_node fills both lists side by side for this reason.
  return container_element(id, name, std::move(task), std::move(dependencies), enclave);
}

wire::ContainerTask container_task(std::vector<std::string> command, std::vector<wire::ContainerMount> mounts,
                                   bool enable_logs_on_error, bool enable_logs_on_success) {
  // The optional settings start unset; a caller that needs one can set it on the returned task
  // before handing it to container_node.
  return wire::ContainerTask{
      .command = std::move(command),
      .mounts = std::move(mounts),
      .output_path = std::string(kContainerOutputPath),
      .enable_logs_on_error = enable_logs_on_error,
      .enable_logs_on_success = enable_logs_on_success,
      .minimum_container_memory_size = std::nullopt,
      .extra_chunk_cache_size_to_available_memory_ratio = std::nullopt,
      .scope = std::nullopt,
  };
}

}  // namespace pvl::data_science::family_v4
