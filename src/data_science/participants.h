#pragma once

// Participants of a data-science room and the roles they hold, shared by every version
// (v4 to v16): the records, their JSON form, the permission kinds that every
// participant receives, and the map from user to participant that commit compile
// contexts keep.

#include <map>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "json/declare.h"
#include "wire/messages/data_room.h"

namespace pvl::data_science {

// Data owner of the leaf node `node_id` ({"dataOwner":{"nodeId":...}}).
struct DataOwnerPermission {
  std::string node_id;
  friend bool operator==(const DataOwnerPermission&, const DataOwnerPermission&) = default;
};
PVL_JSON_DECLARE_RECORD(DataOwnerPermission);

// Analyst of the compute node `node_id` ({"analyst":{"nodeId":...}}).
struct AnalystPermission {
  std::string node_id;
  friend bool operator==(const AnalystPermission&, const AnalystPermission&) = default;
};
PVL_JSON_DECLARE_RECORD(AnalystPermission);

// Manager of the room ({"manager":{}}); reads from any object or an empty array.
struct ManagerPermission {
  friend bool operator==(const ManagerPermission&, const ManagerPermission&) = default;
};
PVL_JSON_DECLARE_RECORD(ManagerPermission);

// One role of a participant: an object with exactly one key, "dataOwner", "analyst" or
// "manager" (in this declaration order), whose value is the role's record.
struct ParticipantPermission : std::variant<DataOwnerPermission, AnalystPermission, ManagerPermission> {
  using variant::variant;
  friend bool operator==(const ParticipantPermission&, const ParticipantPermission&) = default;
};
PVL_JSON_DECLARE(ParticipantPermission);

struct Participant {
  std::string user;  // the participant's e-mail address
  std::vector<ParticipantPermission> permissions;
  friend bool operator==(const Participant&, const Participant&) = default;
};
PVL_JSON_DECLARE_RECORD(Participant);

// Participants by user; a user given twice keeps the later record.
using ParticipantsByUser = std::map<std::string, Participant>;

// The participants of a room right after a commit, with the history pin (32 bytes) of
// that state.
struct ParticipantMapWithPin {
  ParticipantsByUser participants_by_user;
  std::string history_pin;
  friend bool operator==(const ParticipantMapWithPin&, const ParticipantMapWithPin&) = default;
};

// The room-level permissions that every participant receives, in this order:
// RetrieveDataRoomStatus, RetrieveAuditLog, RetrieveDataRoom, RetrievePublishedDatasets,
// DryRun, CasAuxiliaryState, ReadAuxiliaryState; then ExecuteDevelopmentCompute when
// `enable_development`; then GenerateMergeSignature and MergeConfigurationCommit when
// `interactive` (the room is interactive). None of them names a node.
std::vector<wire::Permission> default_participant_permissions(bool enable_development, bool interactive);

// Inserts a copy of every participant into `map` under its user, in list order; a user
// already present is replaced.
void extend_participant_map(std::span<const Participant> participants, ParticipantsByUser& map);

// A new map filled by extend_participant_map, together with a copy of `history_pin`.
ParticipantMapWithPin participant_map_from_list(std::span<const Participant> participants,
                                                std::string history_pin);

}  // namespace pvl::data_science
