/*
 * Checks that the bytes MediaRoomEncoding writes straight from a room's roles equal those obtained
 * by expanding the room with to_data_room() and encoding the result. The expanded form is the
 * reference in each test, so no expected bytes are spelled out by hand. Small builders supply
 * nodes and permissions of chosen sizes, which lets a table of cases vary the encoded lengths. The
 * last test is about lifetime and reads a copied encoding after its sources are gone.
 */
#include "common/media_room.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/permissions.h"

namespace pvl::common_media_room_test {
namespace {

std::string numbered(std::string_view prefix, std::size_t i) {
  std::string out(prefix);
  out += std::to_string(i);
  return out;
}

// The name length is a parameter so that a case can push encoded lengths past 127, where a varint
// grows from one byte to two.
wire::ConfigurationElement node_element(std::string id, std::size_t name_length) {
  return wire::ConfigurationElement{
      .id = id,
      .element = wire::ComputeNode{.node_name = std::string(name_length, 'n'),
                                   .node = wire::ComputeNodeLeaf{.is_required = true},
                                   .rate_limiting = {}}};
}

// Returns count + 1 entries: execute permissions on node_0 up to node_(count - 1), then one
// retrieve permission. A count of 0 still gives a list of one, so the empty permission lists below
// are written as {} instead.
std::vector<wire::Permission> permissions(std::size_t count) {
  std::vector<wire::Permission> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(execute_compute_permission(numbered("node_", i)));
  out.push_back(wire::Permission{.permission = wire::RetrieveDataRoomPermission{}});
  return out;
}

// The encoding written from the roles is byte for byte the engine's encoding of the room
// the roles expand to: empty and long addresses (lengths whose varints take two bytes),
// roles without participants, an empty permission list, an empty authentication method,
// rooms without other elements or without a configuration.
TEST(MediaRoomEncoding, WritesTheBytesOfTheExpandedRoom) {
  // A varint carries seven bits per byte: length 200 needs two bytes, and 20000 needs three
  // because it is above 16383. The vectors stand outside the loop so that they outlive the rooms
  // built from them.
  const std::vector<std::string> advertisers = {"a@example.com", "", std::string(200, 'x'),
                                                std::string(20000, 'y')};
  const std::vector<std::string> publishers = {"p@example.com"};
  const std::vector<std::string> nobody;
  struct Case {
    const char* name;
    bool configuration;
    std::size_t nodes;
    std::size_t node_name;
    std::size_t grants;
    std::string_view authentication;
    std::string_view prefix;
  };
  const Case cases[] = {
      {"typical", true, 3, 10, 5, "authentication_method", "permission_advertiser_"},
      {"large lists", true, 2, 300, 400, "authentication_method", "permission_advertiser_"},
      {"no nodes", true, 0, 0, 1, "authentication_method", "p_"},
      {"no configuration", false, 0, 0, 2, "authentication_method", "p_"},
      {"empty authentication and prefix", true, 1, 5, 0, "", ""},
  };
  for (const Case& c : cases) {
    // Builds a fresh, equal room on each call, because one is expanded for the reference and
    // another is handed to the encoding.
    auto make = [&] {
      MediaRoom room{.room = wire::DataRoom{.id = "room",
                                            .name = "Room",
                                            .description = "",
                                            .governance_protocol = wire::GovernanceProtocol{
                                                .policy = wire::AffectedDataOwnersApprovePolicy{}},
                                            .initial_configuration = std::nullopt},
                     .participants = {},
                     .authentication_method_id = c.authentication};
      // With zero nodes this still leaves a configuration that is present but empty, which is a
      // different room from one whose configuration is absent.
      if (c.configuration) {
        room.room.initial_configuration.emplace();
        for (std::size_t i = 0; i < c.nodes; ++i) {
          room.room.initial_configuration->elements.push_back(node_element(numbered("n", i), c.node_name));
        }
      }
      room.participants.push_back(
          {.prefix = c.prefix, .addresses = advertisers, .permissions = permissions(c.grants)});
      // This role without addresses sits between two populated ones, so stray bytes written for it
      // would shift everything after them.
      room.participants.push_back({.prefix = "permission_observer_", .addresses = nobody, .permissions = {}});
      room.participants.push_back(
          {.prefix = "permission_publisher_", .addresses = publishers, .permissions = {}});
      room.participants.push_back({.prefix = "permission_korvantix_",
                                   .addresses = model_quality_participant(),
                                   .permissions = permissions(1)});
      return room;
    };
    const std::string expected = wire::encode_length_delimited(make().to_data_room());
    const MediaRoomEncoding encoding(nullptr, make());
    // The size is compared on its own because a wrong size() would not show up in the comparison
    // of bytes().
    EXPECT_EQ(encoding.size(), expected.size()) << c.name;
    EXPECT_EQ(encoding.bytes(), expected) << c.name;
  }
}

// A room without participants encodes as its DataRoom, configuration or none.
TEST(MediaRoomEncoding, RoomWithoutParticipantsIsItsDataRoom) {
  for (const bool configuration : {false, true}) {
    MediaRoom room{.room = wire::DataRoom{.id = "r", .name = "", .description = "", .governance_protocol = {},
                                          .initial_configuration = std::nullopt},
                   .participants = {},
                   .authentication_method_id = "authentication_method"};
    if (configuration) room.room.initial_configuration.emplace();
    // Expanding a copy keeps the room intact for the move into the encoding on the next line.
    const std::string expected = wire::encode_length_delimited(MediaRoom(room).to_data_room());
    EXPECT_EQ(MediaRoomEncoding(nullptr, std::move(room)).bytes(), expected) << configuration;
  }
}

// The encoding keeps what the addresses point into alive, and copies of it stay whole.
TEST(MediaRoomEncoding, KeepsItsSourceAlive) {
  auto addresses = std::make_shared<const std::vector<std::string>>(
      std::vector<std::string>{"one@example.com", "two@example.com"});
  MediaRoom room{.room = wire::DataRoom{.id = "r", .name = "", .description = "", .governance_protocol = {},
                                        .initial_configuration = std::nullopt},
                 .participants = {{.prefix = "permission_agency_", .addresses = *addresses,
                                   .permissions = permissions(2)}},
                 .authentication_method_id = "authentication_method"};
  const std::string expected = wire::encode_length_delimited(MediaRoom(room).to_data_room());
  // The expected bytes are computed before this point, since the room is moved from here and the
  // address list loses the test's handle right after.
  auto encoding = std::make_unique<MediaRoomEncoding>(addresses, std::move(room));
  addresses.reset();
  // The copy is taken while the first encoding exists and read once it is destroyed, so bytes()
  // may depend neither on that object nor on the test's own pointer.
  const MediaRoomEncoding copy = *encoding;
  encoding.reset();
  EXPECT_EQ(copy.bytes(), expected);
}

}  // namespace
}  // namespace pvl::common_media_room_test
