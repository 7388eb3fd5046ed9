/*
 * Compiles the two kinds of SQL node, which share the encoding of the worker configuration and the
 * way table dependencies become table mappings. The SQL node carries its configuration inside a
 * single branch element. The SQLite node puts it into a static-content element of its own and adds
 * a container that mounts that element beside the tables. In both, the dependencies are resolved
 * once and the result feeds the mappings as well as the dependency list.
 */
#include <utility>

#include "data_science/family_v4/node_compiler.h"
#include "data_science/family_v4/node_ids.h"
#include "data_science/sql_configuration.h"
#include "wire/messages/compute_sql.h"

namespace pvl::data_science::family_v4 {

namespace {

// Wraps the computation in the worker's outer message and encodes it length-delimited, so both
// node kinds hand over the same format.
std::string sql_worker_configuration(wire::ComputationConfiguration computation) {
  return wire::encode_sql_worker_configuration_length_delimited(
      wire::SqlWorkerConfiguration{.configuration = std::move(computation)});
}

// Gives one mapping per resolved dependency, in the same order.
std::vector<TableMapping> table_mappings_of(const std::vector<ResolvedTableDependency>& resolved) {
  std::vector<TableMapping> mappings;
  mappings.reserve(resolved.size());
  for (const auto& dependency : resolved) mappings.push_back(dependency.table_mapping);
  return mappings;
}

}  // namespace

void compile_sql_node(std::string_view id, std::string_view name, const SqlComputationNode& node,
                      Elements& elements, const NodeCompileEnvironment& env) {
  const std::vector<ResolvedTableDependency> resolved =
      resolve_node_dependency_ids(node.dependencies, env.directory);
  std::vector<std::string> dependencies;
  // Ids are added dependency by dependency, unlike in the SQLite compile, which lists the mounted
  // ids first and the auxiliary ones at the end.
  for (const auto& dependency : resolved) push_compute_node_ids(dependency.compute_node_ids, dependencies);
  const auto mappings = table_mappings_of(resolved);
  std::string config = sql_worker_configuration(
      build_sql_computation_configuration(node.statement, node.privacy_filter, mappings));
  const EnclaveTarget worker = lookup_enclave(env.protocols, node.specification_id);
  elements.push_back(branch_element(id, name, std::move(config), std::move(dependencies),
                                    wire::ComputeNodeOutputFormat::Zip, worker));
}

void compile_sqlite_node(std::string_view id, std::string_view name, const SqliteComputationNode& node,
                         Elements& elements, const NodeCompileEnvironment& env) {
  const EnclaveTarget static_content = lookup_enclave(env.protocols, node.static_content_specification_id);
  const std::vector<ResolvedTableDependency> resolved =
      resolve_node_dependency_ids(node.dependencies, env.directory);
  const auto mappings = table_mappings_of(resolved);
  const std::string configuration_id = std::string(id) + "_configuration";
  const std::string configuration_name = std::string(name) + "_configuration";
  // No privacy filter is passed for a SQLite node, whereas the SQL node passes its own.
  elements.push_back(static_content_node(
      configuration_id, configuration_name,
      sql_worker_configuration(build_sql_computation_configuration(node.statement, std::nullopt, mappings)),
      static_content));

  const EnclaveTarget worker = lookup_enclave(env.protocols, node.sqlite_specification_id);
  // The returned path is dropped: the configuration is mounted below under its plain name, which
  // is also the name that --config receives.
  mount_path("", configuration_name);
  std::vector<std::string> command{"run-sql-worker"};
  std::vector<wire::ContainerMount> mounts;
  // Each table adds an --input pair and a mount. For tables "a" and "b" and a node named "q" the
  // command becomes: run-sql-worker --input a --input b --config q_configuration.
  for (const auto& dependency : resolved) {
    command.push_back("--input");
    command.emplace_back(dependency.node_name);
    mounts.push_back(wire::ContainerMount{.path = mount_path("", dependency.node_name),
                                          .dependency = dependency.compute_node_ids.id});
  }
  mounts.push_back(wire::ContainerMount{.path = configuration_name, .dependency = configuration_id});
  command.push_back("--config");
  command.push_back(configuration_name);

  // The ids are copied before the mounts are moved into the task. The order is tables,
  // configuration, then auxiliary ids; two tables with one auxiliary id each give 2 + 1 + 2 = 5
  // entries. Auxiliary nodes are dependencies without being mounted.
  std::vector<std::string> dependencies;
  for (const auto& mount : mounts) dependencies.push_back(mount.dependency);
  for (const auto& dependency : resolved) {
    const auto& auxiliary = dependency.compute_node_ids.auxiliary_ids;
    dependencies.insert(dependencies.end(), auxiliary.begin(), auxiliary.end());
  }
  wire::ContainerTask task = container_task(std::move(command), std::move(mounts), node.enable_logs_on_error,
                                            node.enable_logs_on_success);
  // Both limits are fixed here instead of being read from the node. The value is 2 to the power of
  // 31, one more than a signed 32-bit integer can hold, so it is spelled as a 64-bit one.
  task.minimum_container_memory_size = std::uint64_t{2147483648};
  task.extra_chunk_cache_size_to_available_memory_ratio = 1.0f;
  elements.push_back(
      container_node(std::string(id) + "_container", name, std::move(task), std::move(dependencies), worker));
}

}  // namespace pvl::data_science::family_v4
