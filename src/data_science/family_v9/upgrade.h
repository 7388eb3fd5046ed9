#pragma once

// The upgrade of a v8 room into a v9 room, without compiling anything: the nodes and
// the nodes of the commits move into node format V9, the flags but
// enableForceSparkValidation move over unchanged, and enableForceSparkValidation starts
// out false in v9.

#include "data_science/family_v9/documents.h"
#include "data_science/v8/documents.h"

namespace pvl::data_science::family_v9 {

DataScienceDataRoomV9 upgrade_data_science_data_room_v8_to_v9(v8::DataScienceDataRoomV8 room);

}  // namespace pvl::data_science::family_v9
