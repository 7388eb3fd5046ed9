#pragma once

// A compiled media room before it becomes a DataRoom: every element but the participants',
// and the participants role by role. Each participant of a role receives one user-permission
// element with the role's whole permission list, and the participants' elements close the
// room's configuration. A room of a thousand participants per role is mostly these
// elements, all alike but for the address: MediaRoomEncoding writes them straight from the
// addresses and the role's list encoded once, so a compile does not build, size and free
// one element per participant to write its output.

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "wire/messages/data_room.h"

namespace pvl {

// The participants of one role: the element of an address has the id `prefix` + address
// and the user permission (address, `permissions`, the room's authentication method).
struct ParticipantRole {
  std::string_view prefix;  // static text
  // The addresses in element order; they belong to the compiled document (or static
  // storage) and must outlive the room.
  std::span<const std::string> addresses;
  wire::SharedList<wire::Permission> permissions;
};

// The text of a retrieved room that differs from the room its stored document compiles
// to: "The recompiled " + `representation` + " representation did not reproduce,
// verification failed\nGot:\n", the retrieved room, "\nRecompiled:\n" and the recompiled
// room, both in the pretty rendering, each shown whole when short and else around the
// first place where they differ (wire/difference.h), so that the text stays bounded.
std::string retrieved_room_mismatch(std::string_view representation, const wire::DataRoom& retrieved,
                                    const wire::DataRoom& recompiled);

// The model-quality participant's address as a list of one, in static storage.
std::span<const std::string> model_quality_participant();

struct MediaRoom {
  // The room with its configuration holding every element but the participants'.
  wire::DataRoom room;
  std::vector<ParticipantRole> participants;
  std::string_view authentication_method_id;  // static text

  // The room with the participants' elements appended to its configuration.
  wire::DataRoom to_data_room() &&;
};

// The room every media kind compiles: named `name` (its description too), approved by the
// affected data owners, with `elements` and then the participants' elements.
MediaRoom media_room(std::string id, std::string name, std::vector<wire::ConfigurationElement> elements,
                     std::vector<ParticipantRole> participants, std::string_view authentication_method_id);

// The length-delimited encoding of a media room: the same bytes as the encoding of its
// to_data_room(), written without building the participants' elements. `source` keeps
// whatever the participants' addresses point into alive for as long as the encoding.
class MediaRoomEncoding final : public wire::Encoding {
 public:
  MediaRoomEncoding(std::shared_ptr<const void> source, MediaRoom room);
  std::size_t size() const override;
  void write(char* out) const override;

 private:
  struct Run {
    std::size_t role;  // index in room_.participants
    std::string permissions;  // the encoded permission list: repeated field 2 of UserPermission
  };

  std::shared_ptr<const void> source_;
  MediaRoom room_;  // its room without the configuration, which is held apart
  wire::DataRoomConfiguration configuration_;
  bool has_configuration_ = false;
  std::vector<Run> runs_;
  std::size_t elements_size_ = 0;  // the configuration's other elements, framed
  std::size_t configuration_size_ = 0;
  std::size_t body_size_ = 0;
};

// The encoding of the room `compile` makes of `document`; the encoding keeps the document,
// from which it writes the participants' addresses.
template <class Document, class Compile>
MediaRoomEncoding encode_media_room(Document document, Compile&& compile) {
  auto kept = std::make_shared<const Document>(std::move(document));
  MediaRoom room = std::forward<Compile>(compile)(*kept);
  return MediaRoomEncoding(std::move(kept), std::move(room));
}

}  // namespace pvl
