#pragma once

// The upgrade steps into and within the versions of node format V9, without compiling
// anything. From v8 the nodes and the nodes of the commits move into node format V9, the
// flags but enableForceSparkValidation move over unchanged, and
// enableForceSparkValidation starts out false in v9.

#include "data_science/family_v9/documents.h"
#include "data_science/v8/documents.h"

namespace pvl::data_science::family_v9 {

DataScienceDataRoomV9 upgrade_data_science_data_room_v8_to_v9(v8::DataScienceDataRoomV8 room);

// The steps v9 -> v10 to v15 -> v16: the rooms of these versions have the same records,
// so every value moves over unchanged and only the version changes.
template <unsigned Version>
RoomOf<Version + 1> upgrade_within_family(RoomOf<Version> room);

}  // namespace pvl::data_science::family_v9
