/*
 * Builds media rooms and turns them into a DataRoom or directly into its encoded bytes.
 * MediaRoom::to_data_room() creates one user-permission element per address. MediaRoomEncoding
 * takes the same MediaRoom, computes the nested lengths in its constructor and writes the
 * participants' elements by hand in write(). Both paths must agree on element order, omitted
 * fields and the presence of the configuration, so a change to one needs the same change in the
 * other.
 */
#include "common/media_room.h"

#include <cstring>
#include <utility>

#include "common/media_participants.h"
#include "wire/difference.h"

namespace pvl {

std::string retrieved_room_mismatch(std::string_view representation, const wire::DataRoom& retrieved,
                                    const wire::DataRoom& recompiled) {
  const std::string lead = "The recompiled " + std::string(representation) +
                           " representation did not reproduce, verification failed\nGot:\n";
  return wire::describe_difference(lead, retrieved, "\nRecompiled:\n", recompiled, wire::RenderStyle::Pretty);
}

namespace {

// Keys of the length-delimited fields written here: (field number << 3) | 2, one byte each.
constexpr char kRoomConfigurationKey = (5 << 3) | 2;     // DataRoom.initial_configuration
// Field numbers count per message, so this key, the element id's and the email's are all 10 and
// only the nesting tells them apart. A one-byte key works up to field 15; field 16 would give 130,
// which needs two bytes, while field_size() counts one.
constexpr char kConfigurationElementKey = (1 << 3) | 2;  // DataRoomConfiguration.elements
constexpr char kElementIdKey = (1 << 3) | 2;             // ConfigurationElement.id
constexpr char kUserPermissionKey = (4 << 3) | 2;        // ConfigurationElement.element (UserPermission)
constexpr char kEmailKey = (1 << 3) | 2;                 // UserPermission.email
constexpr char kAuthenticationKey = (3 << 3) | 2;        // UserPermission.authentication_method_id

// The varint helpers of the per-participant loop, inline there: a length and its bytes.
std::size_t varint_length(std::size_t value) {
  // Seven bits fit in each byte, and zero still takes one: 127 needs one byte, 128 needs two.
  std::size_t length = 1;
  for (; value >= 0x80; value >>= 7) ++length;
  return length;
}

char* put_varint(char* out, std::size_t value) {
  // The low seven bits go first, with the high bit set while more follow: 300 is written as 0xac
  // 0x02.
  for (; value >= 0x80; value >>= 7) *out++ = static_cast<char>((value & 0x7f) | 0x80);
  *out++ = static_cast<char>(value);
  return out;
}

// A length-delimited field of `length` bytes with its one-byte key.
std::size_t field_size(std::size_t length) { return 1 + varint_length(length) + length; }

// A string field: left out when empty, like every default value.
std::size_t text_field_size(std::size_t length) { return length == 0 ? 0 : field_size(length); }

char* put_bytes(char* out, std::string_view bytes) {
  // An empty view may hold a null pointer, which memcpy must not be given even for a length of
  // zero.
  if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
  return out + bytes.size();
}

char* put_text_field(char* out, char key, std::string_view text) {
  // Has to skip the field in exactly the case where text_field_size() counts nothing, or the
  // lengths already written would be wrong.
  if (text.empty()) return out;
  *out = key;
  return put_bytes(put_varint(out + 1, text.size()), text);
}

// The sizes of one participant's element, from the lengths of its parts.
struct ElementSizes {
  std::size_t id;               // the element id: prefix and address
  std::size_t user_permission;  // the body of the user permission
  std::size_t body;             // the body of the element

  // Members are initialized in declaration order, and `body` reads the two before it. With a
  // prefix of 5 bytes, an address of 10, permissions of 4 and an authentication method of 3, the
  // id is 15, the user permission 12 + 4 + 5 = 21 and the body 17 + 23 = 40.
  ElementSizes(std::size_t prefix, std::size_t address, std::size_t permissions, std::size_t authentication)
      : id(prefix + address),
        user_permission(text_field_size(address) + permissions + text_field_size(authentication)),
        body(text_field_size(id) + field_size(user_permission)) {}
};

}  // namespace

std::span<const std::string> model_quality_participant() {
  static const std::string kAddress(kModelQualityParticipantEmail);
  return {&kAddress, 1};
}

MediaRoom media_room(std::string id, std::string name, std::vector<wire::ConfigurationElement> elements,
                     std::vector<ParticipantRole> participants, std::string_view authentication_method_id) {
  // Copied before `name` is moved into the room below.
  std::string description = name;
  return MediaRoom{
      .room =
          wire::DataRoom{
              .id = std::move(id),
              .name = std::move(name),
              .description = std::move(description),
              .governance_protocol =
                  wire::GovernanceProtocol{.policy = wire::AffectedDataOwnersApprovePolicy{}},
              .initial_configuration = wire::DataRoomConfiguration{.elements = std::move(elements)},
          },
      .participants = std::move(participants),
      .authentication_method_id = authentication_method_id,
  };
}

wire::DataRoom MediaRoom::to_data_room() && {
  std::size_t count = 0;
  for (const ParticipantRole& role : participants) count += role.addresses.size();
  // Without addresses the room is returned as it is, and a missing configuration stays missing.
  // The encoding follows the same rule through has_configuration_.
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
                                          .authentication_method_id = std::string(authentication_method_id)},
      });
    }
  }
  return std::move(room);
}

// Takes the configuration out of the room so that the room's other fields can be sized and written
// separately, then adds up the participants' elements from lengths alone. The flag records
// presence: an empty configuration that was present still costs two bytes, its key and a zero
// length.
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
                        .permissions = wire::encode(wire::UserPermission{
                            .email = {}, .permissions = role.permissions, .authentication_method_id = {}})});
    for (const std::string& address : role.addresses) {
      const ElementSizes sizes(role.prefix.size(), address.size(), runs_.back().permissions.size(),
                               room_.authentication_method_id.size());
      // Counts the element with its key and length: a body of 40 bytes adds 42.
      participants += field_size(sizes.body);
    }
  }
  if (participants > 0) has_configuration_ = true;
  elements_size_ = wire::encoded_size(configuration_);
  configuration_size_ = elements_size_ + participants;
  body_size_ = wire::encoded_size(room_.room);
  if (has_configuration_) {
    body_size_ += field_size(configuration_size_);
  }
}

std::size_t MediaRoomEncoding::size() const { return varint_length(body_size_) + body_size_; }

// `out` must have room for size() bytes. Lengths precede their contents in this format, so the
// constructor's totals are needed before the first element is written.
void MediaRoomEncoding::write(char* out) const {
  char* at = wire::Ops<wire::DataRoom>::write_body(room_.room, put_varint(out, body_size_));
  if (has_configuration_) {
    *at = kRoomConfigurationKey;
    // This length covers the elements written next and the participants' elements from the loop
    // below, which continue the same configuration.
    at = put_varint(at + 1, configuration_size_);
    at = wire::Ops<wire::DataRoomConfiguration>::write_body(configuration_, at);
  }
  const std::string_view authentication = room_.authentication_method_id;
  for (const Run& run : runs_) {
    const ParticipantRole& role = room_.participants[run.role];
    for (const std::string& address : role.addresses) {
      const ElementSizes sizes(role.prefix.size(), address.size(), run.permissions.size(),
                               authentication.size());
      *at = kConfigurationElementKey;
      at = put_varint(at + 1, sizes.body);
      // The id is left out only when prefix and address are both empty, as text_field_size()
      // assumes.
      if (sizes.id > 0) {
        *at = kElementIdKey;
        at = put_bytes(put_bytes(put_varint(at + 1, sizes.id), role.prefix), address);
      }
      *at = kUserPermissionKey;
      // Written even when its length is zero, matching field_size() in ElementSizes, because the
      // element holds a user permission either way.
      at = put_varint(at + 1, sizes.user_permission);
      at = put_text_field(at, kEmailKey, address);
      // The encoded list already carries its own keys and lengths, so it is copied unframed,
      // between fields 1 and 3 to keep them in field order.
      at = put_bytes(at, run.permissions);
      at = put_text_field(at, kAuthenticationKey, authentication);
    }
  }
  // The sizes and the bytes come from separate code; comparing the totals reveals a change made to
  // only one of them.
  const auto written = static_cast<std::size_t>(at - out);
  if (written != size()) wire::detail::size_mismatch(wire::Ops<wire::DataRoom>::kName, size(), written);
}

}  // namespace pvl
