/*
 * Binds the structs of a configuration commit to their wire field numbers and names, from the
 * commit through its list of modifications down to the single element that is added, changed or
 * deleted.
 */
#include "wire/messages/commit.h"

#include "wire/engine.h"

namespace pvl::wire {

// Renumbering a field here changes the encoded commit body, and with it the history pins computed
// over that body.
PVL_WIRE_DEFINE(AddModification, field(1, "element", &AddModification::element))
PVL_WIRE_DEFINE(ChangeModification, field(1, "element", &ChangeModification::element))
PVL_WIRE_DEFINE(DeleteModification, field(1, "id", &DeleteModification::id))

PVL_WIRE_DEFINE(ConfigurationModification,
                oneof("modification", &ConfigurationModification::modification, member<1>(1, "Add"),
                      member<2>(2, "Change"), member<3>(3, "Delete")))

PVL_WIRE_DEFINE(ConfigurationCommit, field(1, "id", &ConfigurationCommit::id),
                field(2, "name", &ConfigurationCommit::name),
                field(3, "data_room_id", &ConfigurationCommit::data_room_id, kBytes),
                field(4, "data_room_history_pin", &ConfigurationCommit::data_room_history_pin, kBytes),
                field(5, "modifications", &ConfigurationCommit::modifications))

}  // namespace pvl::wire
