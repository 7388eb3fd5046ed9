#include "data_science/family_v9/upgrade.h"

#include <utility>

#include "data_science/v6/upgrade_steps.h"

namespace pvl::data_science::family_v9 {

namespace {

DataScienceDataRoomConfigurationV9 configuration_v8_to_v9(
    v8::DataScienceDataRoomConfigurationV8 configuration) {
  return v6::move_configuration_v6_fields<DataScienceDataRoomConfigurationV9>(
      std::move(configuration), node_v9::convert_nodes_v6_to_v9);
}

DataScienceCommitV9 commit_v8_to_v9(v8::DataScienceCommitV8 commit) {
  auto& addition = std::get<v6::AddComputationCommitV6>(commit.kind);
  return DataScienceCommitV9{
      .id = std::move(commit.id),
      .name = std::move(commit.name),
      .enclave_data_room_id = std::move(commit.enclave_data_room_id),
      .history_pin = std::move(commit.history_pin),
      .kind = AddComputationCommitV9{.node = node_v9::node_v9_from_v6(std::move(addition.node)),
                                     .analysts = std::move(addition.analysts),
                                     .enclave_specifications = std::move(addition.enclave_specifications)},
  };
}

}  // namespace

DataScienceDataRoomV9 upgrade_data_science_data_room_v8_to_v9(v8::DataScienceDataRoomV8 room) {
  return v6::upgrade_room<DataScienceDataRoomV9>(std::move(room), configuration_v8_to_v9, commit_v8_to_v9);
}

}  // namespace pvl::data_science::family_v9
