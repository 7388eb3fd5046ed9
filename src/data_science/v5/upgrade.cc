/*
 * Turns a v5 room into a v6 room by moving its contents into the v6 records and converting each
 * node to format V6. The entry point hands the room to a shared helper together with two
 * converters, one for configurations and one for commits.
 */
#include <utility>

#include "data_science/node_v6/node_v6.h"
#include "data_science/v5/v5.h"
#include "data_science/v6/upgrade_steps.h"

namespace pvl::data_science::v5 {

namespace {

// Keeps the order and number of the nodes; an empty list gives an empty list.
std::vector<node_v6::NodeV6> convert_nodes_v5_to_v6(std::vector<v4::NodeV2> nodes) {
  std::vector<node_v6::NodeV6> out;
  out.reserve(nodes.size());
  for (v4::NodeV2& node : nodes) out.push_back(node_v6::node_v6_from_v2(std::move(node)));
  return out;
}

// enableAllowEmptyFilesInValidation is not carried over: a v6 room starts with it off,
// as with the new flag enableAirlock.
v6::DataScienceDataRoomConfigurationV6 upgrade_configuration(DataScienceDataRoomConfigurationV5 c) {
  // Both flags at the end are constants, so a v5 room that had allow-empty-files on comes out with
  // it off. The remaining values are taken from c unchanged, apart from the nodes.
  return v6::DataScienceDataRoomConfigurationV6{
      .id = std::move(c.id),
      .title = std::move(c.title),
      .description = std::move(c.description),
      .participants = std::move(c.participants),
      .nodes = convert_nodes_v5_to_v6(std::move(c.nodes)),
      .enable_development = c.enable_development,
      .enclave_root_certificate_pem = std::move(c.enclave_root_certificate_pem),
      .enclave_specifications = std::move(c.enclave_specifications),
      .dcr_secret_id_base64 = std::move(c.dcr_secret_id_base64),
      .enable_serverside_wasm_validation = c.enable_serverside_wasm_validation,
      .enable_test_datasets = c.enable_test_datasets,
      .enable_post_worker = c.enable_post_worker,
      .enable_sqlite_worker = c.enable_sqlite_worker,
      .enable_safe_python_worker_stacktrace = c.enable_safe_python_worker_stacktrace,
      .enable_allow_empty_files_in_validation = false,
      .enable_airlock = false,
  };
}

v6::DataScienceCommitV6 upgrade_commit_v5_to_v6(DataScienceCommitV5 c) {
  // Refers into c.kind, so c.kind must not be moved as a whole before the node, analysts and
  // specifications have been taken out of it.
  auto& addition = std::get<v4::AddComputationCommitV2>(c.kind);
  return v6::DataScienceCommitV6{
      .id = std::move(c.id),
      .name = std::move(c.name),
      .enclave_data_room_id = std::move(c.enclave_data_room_id),
      .history_pin = std::move(c.history_pin),
      .kind =
          v6::AddComputationCommitV6{.node = node_v6::node_v6_from_v2(std::move(addition.node)),
                                     .analysts = std::move(addition.analysts),
                                     .enclave_specifications = std::move(addition.enclave_specifications)},
  };
}

}  // namespace

// Takes the room by value and consumes it; a caller that still needs the v5 room passes a copy.
v6::DataScienceDataRoomV6 upgrade_data_science_data_room_v5_to_v6(DataScienceDataRoomV5 room) {
  return v6::upgrade_room<v6::DataScienceDataRoomV6>(std::move(room), upgrade_configuration,
                                                     upgrade_commit_v5_to_v6);
}

}  // namespace pvl::data_science::v5
