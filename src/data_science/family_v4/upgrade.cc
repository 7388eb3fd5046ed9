/*
 * Converts a v4 room into a v5 room member by member, moving strings and lists over instead of
 * copying them. A static room is just a configuration; an interactive one is an initial
 * configuration plus commits, and both forms go through the same configuration helper. Nothing is
 * looked up or checked on the way.
 */
#include <utility>
#include <variant>

#include "data_science/family_v4/v4.h"

namespace pvl::data_science::v4 {

namespace {

// Members left out of such an initializer are silently defaulted, so a member added to the v5
// configuration has to be listed here to be carried over. The last flag has no v4 source and gets
// a constant.
v5::DataScienceDataRoomConfigurationV5 upgrade_configuration(DataScienceDataRoomConfigurationV4 c) {
  return v5::DataScienceDataRoomConfigurationV5{
      .id = std::move(c.id),
      .title = std::move(c.title),
      .description = std::move(c.description),
      .participants = std::move(c.participants),
      .nodes = std::move(c.nodes),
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
  };
}

v5::DataScienceCommitV5 upgrade_commit(DataScienceCommitV4 c) {
  return v5::DataScienceCommitV5{.id = std::move(c.id),
                                 .name = std::move(c.name),
                                 .enclave_data_room_id = std::move(c.enclave_data_room_id),
                                 .history_pin = std::move(c.history_pin),
                                 .kind = std::move(c.kind)};
}

}  // namespace

v5::DataScienceDataRoomV5 upgrade_data_science_data_room_v4_to_v5(DataScienceDataRoomV4 room) {
  // get_if gives null when the room holds the other alternative, and the code then goes on to the
  // interactive case.
  if (auto* configuration = std::get_if<DataScienceDataRoomConfigurationV4>(&room)) {
    return upgrade_configuration(std::move(*configuration));
  }
  // This refers into the by-value parameter, so the moves below empty only this function's own
  // room.
  auto& interactive = std::get<InteractiveDataScienceDataRoomV4>(room);
  v5::InteractiveDataScienceDataRoomV5 out{
      .initial_configuration = upgrade_configuration(std::move(interactive.initial_configuration)),
      .commits = {},
      .enable_automerge_feature = interactive.enable_automerge_feature,
  };
  // Commits are converted one for one and keep their order.
  out.commits.reserve(interactive.commits.size());
  for (auto& commit : interactive.commits) out.commits.push_back(upgrade_commit(std::move(commit)));
  return out;
}

}  // namespace pvl::data_science::v4
