/*
 * Turns a v6 room into a v7 room by moving its fields; both versions hold the same node format and
 * commit kind, so nothing is converted inside them.
 */
#include <utility>

#include "data_science/v6/upgrade_steps.h"
#include "data_science/v6/v6.h"

namespace pvl::data_science::v6 {

v7::DataScienceDataRoomV7 upgrade_data_science_data_room_v6_to_v7(DataScienceDataRoomV6 room) {
  // Naming only To and From picks the overload that leaves the nodes as they are.
  return v6::upgrade_room<v7::DataScienceDataRoomV7>(
      std::move(room),
      v6::move_configuration_v6_fields<v7::DataScienceDataRoomConfigurationV7,
                                       DataScienceDataRoomConfigurationV6>,
      v6::move_commit<v7::DataScienceCommitV7, DataScienceCommitV6>);
}

}  // namespace pvl::data_science::v6
