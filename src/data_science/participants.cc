/*
 * Defines the JSON codecs of the participant records, and builds the default permission list and
 * the map from user to participant. The role keys of ParticipantPermission name no type, so they
 * pair with the variant's alternatives by position: reordering one side alone would change which
 * role a key means.
 */
#include "data_science/participants.h"

#include "json/enumeration.h"
#include "json/record.h"

namespace pvl::data_science {

PVL_JSON_DEFINE_RECORD(DataOwnerPermission, json::required("nodeId", &DataOwnerPermission::node_id));
PVL_JSON_DEFINE_RECORD(AnalystPermission, json::required("nodeId", &AnalystPermission::node_id));
PVL_JSON_DEFINE_RECORD_AS(ManagerPermission, json::record<ManagerPermission>("ManagerPermission"));
PVL_JSON_DEFINE_RECORD(Participant, json::required("user", &Participant::user),
                       json::required("permissions", &Participant::permissions));

// The manager variant carries a record without fields, written {"manager":{}}.
PVL_JSON_DEFINE_ENUM(ParticipantPermission, json::newtype("dataOwner"), json::newtype("analyst"),
                     json::newtype("manager"));

std::vector<wire::Permission> default_participant_permissions(bool enable_development, bool interactive) {
  std::vector<wire::Permission> out;
  // Seven kinds are unconditional, one depends on `enable_development` and two on `interactive`,
  // so 10 is the longest list and no push reallocates; with `interactive` alone it has 9.
  out.reserve(10);
  auto add = [&out](auto kind) { out.push_back(wire::Permission{.permission = kind}); };
  add(wire::RetrieveDataRoomStatusPermission{});
  add(wire::RetrieveAuditLogPermission{});
  add(wire::RetrieveDataRoomPermission{});
  add(wire::RetrievePublishedDatasetsPermission{});
  add(wire::DryRunPermission{});
  add(wire::CasAuxiliaryStatePermission{});
  add(wire::ReadAuxiliaryStatePermission{});
  if (enable_development) add(wire::ExecuteDevelopmentComputePermission{});
  if (interactive) {
    add(wire::GenerateMergeSignaturePermission{});
    add(wire::MergeConfigurationCommitPermission{});
  }
  return out;
}

void extend_participant_map(std::span<const Participant> participants, ParticipantsByUser& map) {
  // A replaced record is not merged: a user listed with analyst of "a", then analyst of "b", keeps
  // only "b". Entries for users outside the list stay.
  for (const Participant& participant : participants) map.insert_or_assign(participant.user, participant);
}

ParticipantMapWithPin participant_map_from_list(std::span<const Participant> participants,
                                                std::string history_pin) {
  ParticipantMapWithPin out;
  extend_participant_map(participants, out.participants_by_user);
  out.history_pin = std::move(history_pin);
  return out;
}

}  // namespace pvl::data_science
