#include "data_science/participants.h"

#include <string_view>

#include "json/enumeration.h"
#include "json/record.h"

namespace pvl::data_science {

PVL_JSON_DEFINE_RECORD(DataOwnerPermission, json::required("nodeId", &DataOwnerPermission::node_id));
PVL_JSON_DEFINE_RECORD(AnalystPermission, json::required("nodeId", &AnalystPermission::node_id));
PVL_JSON_DEFINE_RECORD_AS(ManagerPermission, json::record<ManagerPermission>("ManagerPermission"));
PVL_JSON_DEFINE_RECORD(Participant, json::required("user", &Participant::user),
                       json::required("permissions", &Participant::permissions));

// ParticipantPermission is written by hand: its manager variant carries a record
// without fields, which the generic enumeration codec treats as a unit variant.
namespace {

constexpr std::string_view kPermissionKinds[] = {"dataOwner", "analyst", "manager"};

template <class Source>
void read_permission_content(Source& source, std::size_t index, ParticipantPermission& out) {
  switch (index) {
    case 0:
      json::read(source, out.emplace<DataOwnerPermission>());
      return;
    case 1:
      json::read(source, out.emplace<AnalystPermission>());
      return;
    default:
      json::read(source, out.emplace<ManagerPermission>());
      return;
  }
}

}  // namespace

void json_read(json::Reader& reader, ParticipantPermission& out) {
  std::size_t index = 0;
  if (!json::read_enum_head(reader, kPermissionKinds, index)) {
    throw json::unit_variant_instead_of(json::VariantKind::Newtype);
  }
  read_permission_content(reader, index, out);
  json::finish_enum_object(reader);
}

void json_read(const json::Value& value, ParticipantPermission& out) {
  std::size_t index = 0;
  const json::Value* content = json::read_enum_head(value, kPermissionKinds, index);
  if (content == nullptr) throw json::unit_variant_instead_of(json::VariantKind::Newtype);
  read_permission_content(*content, index, out);
}

void json_write(json::Writer& writer, const ParticipantPermission& value) {
  json::ObjectWriter object(writer);
  json::Writer& inner = object.key(kPermissionKinds[value.index()]);
  std::visit([&](const auto& permission) { json::write(inner, permission); },
             static_cast<const ParticipantPermission::variant&>(value));
  object.close();
}

std::vector<wire::Permission> default_participant_permissions(bool enable_development, bool interactive) {
  std::vector<wire::Permission> out;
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
