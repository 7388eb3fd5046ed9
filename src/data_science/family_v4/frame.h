#pragma once

// What every node kind of family_v4 shares: the two element shapes (leaf and
// branch, with static-content and container branches), the lookup of enclave
// specifications, the compute-node ids a node compiles to, and the error texts of
// failed lookups.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/compute_elements.h"
#include "data_science/enclave_specifications.h"
#include "wire/messages/data_room.h"
#include "wire/messages/worker_configs.h"

namespace pvl::data_science::family_v4 {

// "No enclave specification found for '<id>'".
std::string format_no_enclave_specification_error_v4(std::string_view id);
// "No node found for '<id>'".
std::string format_no_node_found_error_v4(std::string_view id);
// The text of a scripting dependency that names no node (it carries no id).
inline constexpr std::string_view kNodeNotFound = "Node not found";

// The enclave that runs the nodes naming specification `id`: the id with its worker
// protocol. Throws CompileError("No enclave specification found for '<id>'").
EnclaveTarget lookup_enclave(const WorkerProtocols& protocols, std::string_view id);

// The compute-node ids of a node as a dependency: the main id and the auxiliary ids
// (a table leaf's check node), in this order.
struct ComputeNodeIds {
  std::string id;
  std::vector<std::string> auxiliary_ids;
  friend bool operator==(const ComputeNodeIds&, const ComputeNodeIds&) = default;
};

// The compute-node ids of a table leaf `node_id`: its validation node, then its check node.
ComputeNodeIds table_leaf_compute_node_ids(std::string_view node_id);

// Appends the main id and then the auxiliary ids to `list`; returns the main id.
std::string push_compute_node_ids(const ComputeNodeIds& ids, std::vector<std::string>& list);

// What the kind compilers and the permission builder need to know of a node of the
// room, whatever its node format.
struct DependencyNode {
  std::string_view name;
  ComputeNodeIds ids;                  // what a dependent compute node depends on
  std::string result_id;               // what a participant may run and fetch
  std::optional<std::string> leaf_id;  // leaves only: what data is uploaded to
  bool table_leaf = false;
  std::optional<std::string> report_id;  // a Python environment's report node
};

// The room's nodes as the kind compilers see them: by node id, whatever the node format.
class NodeDirectory {
 public:
  virtual ~NodeDirectory() = default;
  virtual std::optional<DependencyNode> find(std::string_view node_id) const = 0;
};

// Element shapes. Every compute node carries no rate limiting; a branch always carries
// the protocol of its enclave, also when the version is 0.
wire::ConfigurationElement leaf_element(std::string_view id, std::string_view name, bool is_required);
wire::ConfigurationElement branch_element(std::string_view id, std::string_view name, std::string config,
                                          std::vector<std::string> dependencies, std::int32_t output_format,
                                          const EnclaveTarget& enclave);
// Serves `content` as one file (output format Raw, no dependencies).
wire::ConfigurationElement static_content_node(std::string_view id, std::string_view name,
                                               std::string_view content, const EnclaveTarget& enclave);
// Runs `task` (output format Zip).
wire::ConfigurationElement container_node(std::string_view id, std::string_view name,
                                          wire::ContainerTask task,
                                          std::vector<std::string> dependencies,
                                          const EnclaveTarget& enclave);

// A task with output path "/output", the two log flags and nothing else set.
wire::ContainerTask container_task(std::vector<std::string> command, std::vector<wire::ContainerMount> mounts,
                                   bool enable_logs_on_error, bool enable_logs_on_success);

}  // namespace pvl::data_science::family_v4
