/*
 * Carries a room to the next version by handing v6::upgrade_room the consumed room and two
 * converters, one for its configuration and one for a commit. The step from v8 converts nodes in
 * both places, while the later steps share one template.
 */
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
  // Throws std::bad_variant_access if the commit holds another kind. The reference stays valid
  // below because the other members are moved out one by one and commit.kind itself is not.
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

template <unsigned Version>
RoomOf<Version + 1> upgrade_within_family(RoomOf<Version> room) {
  return v6::upgrade_room<RoomOf<Version + 1>>(
      std::move(room),
      [](ConfigurationOf<Version> configuration) {
        // Read before the move below, which gives the configuration away, and set again on the
        // result.
        const bool force_spark = configuration.enable_force_spark_validation;
        auto out = v6::move_configuration_v6_fields<ConfigurationOf<Version + 1>>(std::move(configuration));
        out.enable_force_spark_validation = force_spark;
        return out;
      },
      v6::move_commit<CommitOf<Version + 1>, CommitOf<Version>>);
}

// The template's body is visible only in this file, so a step without a line here fails at link
// time. The argument is the source version: 9 turns a v9 room into a v10 room.
template RoomOf<10> upgrade_within_family<9>(RoomOf<9>);
template RoomOf<11> upgrade_within_family<10>(RoomOf<10>);
template RoomOf<12> upgrade_within_family<11>(RoomOf<11>);
template RoomOf<13> upgrade_within_family<12>(RoomOf<12>);
template RoomOf<14> upgrade_within_family<13>(RoomOf<13>);
template RoomOf<15> upgrade_within_family<14>(RoomOf<14>);
template RoomOf<16> upgrade_within_family<15>(RoomOf<15>);

}  // namespace pvl::data_science::family_v9
