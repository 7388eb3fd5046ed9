#pragma once

// The upgrade of a data-science room to the next version, without compiling anything.
// Every step moves every value over; the nodes (and the nodes of the commits) move into
// the next version's node format where its row names another one, and the flags that
// the step's row in upgrade.cc lists start out false. Cannot fail.

#include "data_science/version_documents.h"

namespace pvl::data_science {

template <unsigned Version>
  requires(Version >= kFirstVersion && Version < kLastVersion)
RoomOf<Version + 1> upgrade_data_science_data_room(RoomOf<Version> room);

}  // namespace pvl::data_science
