#include "common/media_room.h"

#include <cstring>
#include <utility>

#include "common/media_participants.h"

namespace pvl {

namespace {

// Keys of the length-delimited fields written here: (field number << 3) | 2.
constexpr std::uint64_t kRoomConfigurationKey = (5 << 3) | 2;     // DataRoom.initial_configuration
constexpr std::uint64_t kConfigurationElementKey = (1 << 3) | 2;  // DataRoomConfiguration.elements
constexpr std::uint64_t kElementIdKey = (1 << 3) | 2;             // ConfigurationElement.id
constexpr std::uint64_t kUserPermissionKey = (4 << 3) | 2;        // ConfigurationElement.element
constexpr std::uint64_t kEmailKey = (1 << 3) | 2;                 // UserPermission.email
constexpr std::uint64_t kAuthenticationKey = (3 << 3) | 2;        // UserPermission.authentication_method_id

using wire::detail::varint_size;
using wire::detail::write_varint;

// A string field: left out when empty, like every default value.
std::size_t text_field_size(std::uint64_t key, std::size_t length) {
  return length == 0 ? 0 : varint_size(key) + varint_size(length) + length;
}

char* write_bytes(char* out, std::string_view bytes) {
  if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
  return out + bytes.size();
}

char* write_text_field(char* out, std::uint64_t key, std::string_view text) {
  if (text.empty()) return out;
  return write_bytes(write_varint(write_varint(out, key), text.size()), text);
}

std::size_t user_permission_size(std::size_t address, std::size_t permissions, std::size_t authentication) {
  return text_field_size(kEmailKey, address) + permissions + text_field_size(kAuthenticationKey, authentication);
}

std::size_t element_size(std::size_t id, std::size_t user_permission) {
  return text_field_size(kElementIdKey, id) + varint_size(kUserPermissionKey) + varint_size(user_permission) + user_permission;
}

}  // namespace

std::span<const std::string> model_quality_participant() {
  static const std::string kAddress(kModelQualityParticipantEmail);
  return {&kAddress, 1};
}

MediaRoom media_room(std::string id, std::string name, std::vector<wire::ConfigurationElement> elements,
                     std::vector<ParticipantRole> participants, std::string_view authentication_method_id) {
  std::string description = name;
  return MediaRoom{
      .room =
          wire::DataRoom{
              .id = std::move(id),
              .name = std::move(name),
              .description = std::move(description),
              .governance_protocol = wire::GovernanceProtocol{.policy = wire::AffectedDataOwnersApprovePolicy{}},
              .initial_configuration = wire::DataRoomConfiguration{.elements = std::move(elements)},
          },
      .participants = std::move(participants),
      .authentication_method_id = authentication_method_id,
  };
}

wire::DataRoom MediaRoom::to_data_room() && {
  std::size_t count = 0;
  for (const ParticipantRole& role : participants) count += role.addresses.size();
  if (count == 0) return std::move(room);
  if (!room.initial_configuration.has_value()) room.initial_configuration.emplace();
  std::vector<wire::ConfigurationElement>& elements = room.initial_configuration->elements;
  elements.reserve(elements.size() + count);
  for (const ParticipantRole& role : participants) {
    for (const std::string& address : role.addresses) {
      elements.push_back(wire::ConfigurationElement{
          .id = std::string(role.prefix) + address,
          .element = wire::UserPermission{.email = address,
                                          .permissions = role.permissions,
                                          .authentication_method_id = std::string(authentication_method_id)}});
    }
  }
  return std::move(room);
}

MediaRoomEncoding::MediaRoomEncoding(std::shared_ptr<const void> source, MediaRoom room)
    : source_(std::move(source)), room_(std::move(room)) {
  std::optional<wire::DataRoomConfiguration>& configuration = room_.room.initial_configuration;
  has_configuration_ = configuration.has_value();
  if (configuration.has_value()) configuration_ = std::move(*configuration);
  configuration.reset();
  runs_.reserve(room_.participants.size());
  std::size_t participants = 0;
  for (const ParticipantRole& role : room_.participants) {
    if (role.addresses.empty()) continue;
    // With no address and no authentication method, a user permission encodes as its
    // permission list alone: the bytes every participant of the role repeats.
    runs_.push_back(Run{.role = static_cast<std::size_t>(&role - room_.participants.data()),
                        .permissions = wire::encode(wire::UserPermission{.email = {}, .permissions = role.permissions, .authentication_method_id = {}})});
    for (const std::string& address : role.addresses) {
      const std::size_t element = participant_size(runs_.back(), address);
      participants += varint_size(kConfigurationElementKey) + varint_size(element) + element;
    }
  }
  if (participants > 0) has_configuration_ = true;
  elements_size_ = wire::encoded_size(configuration_);
  configuration_size_ = elements_size_ + participants;
  body_size_ = wire::encoded_size(room_.room);
  if (has_configuration_) {
    body_size_ += varint_size(kRoomConfigurationKey) + varint_size(configuration_size_) + configuration_size_;
  }
}

std::size_t MediaRoomEncoding::participant_size(const Run& run, const std::string& address) const {
  const std::size_t user_permission =
      user_permission_size(address.size(), run.permissions.size(), room_.authentication_method_id.size());
  return element_size(room_.participants[run.role].prefix.size() + address.size(), user_permission);
}

std::size_t MediaRoomEncoding::size() const { return varint_size(body_size_) + body_size_; }

void MediaRoomEncoding::write(char* out) const {
  char* at = wire::Ops<wire::DataRoom>::write_body(room_.room, write_varint(out, body_size_));
  if (has_configuration_) {
    at = write_varint(write_varint(at, kRoomConfigurationKey), configuration_size_);
    at = wire::Ops<wire::DataRoomConfiguration>::write_body(configuration_, at);
  }
  const std::string_view authentication = room_.authentication_method_id;
  for (const Run& run : runs_) {
    const ParticipantRole& role = room_.participants[run.role];
    const std::string_view prefix = role.prefix;
    for (const std::string& address : role.addresses) {
      const std::size_t id = prefix.size() + address.size();
      const std::size_t user_permission =
          user_permission_size(address.size(), run.permissions.size(), authentication.size());
      at = write_varint(write_varint(at, kConfigurationElementKey), element_size(id, user_permission));
      if (id > 0) at = write_bytes(write_bytes(write_varint(write_varint(at, kElementIdKey), id), prefix), address);
      at = write_varint(write_varint(at, kUserPermissionKey), user_permission);
      at = write_text_field(at, kEmailKey, address);
      at = write_bytes(at, run.permissions);
      at = write_text_field(at, kAuthenticationKey, authentication);
    }
  }
  const auto written = static_cast<std::size_t>(at - out);
  if (written != size()) wire::detail::size_mismatch(wire::Ops<wire::DataRoom>::kName, size(), written);
}

}  // namespace pvl
