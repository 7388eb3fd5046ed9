/*
 * Turns a v7 room into a v8 room by moving its fields; the shared field mover does not touch
 * enable_force_spark_validation, which so keeps its default.
 */
#include <utility>

#include "data_science/v6/upgrade_steps.h"
#include "data_science/v7/v7.h"

namespace pvl::data_science::v7 {

v8::DataScienceDataRoomV8 upgrade_data_science_data_room_v7_to_v8(DataScienceDataRoomV7 room) {
  // The nodes move over unchanged, as no node converter is given.
  return v6::upgrade_room<v8::DataScienceDataRoomV8>(
      std::move(room),
      v6::move_configuration_v6_fields<v8::DataScienceDataRoomConfigurationV8,
                                       DataScienceDataRoomConfigurationV7>,
      v6::move_commit<v8::DataScienceCommitV8, DataScienceCommitV7>);
}

}  // namespace pvl::data_science::v7
