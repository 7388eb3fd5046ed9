// Framing, layout and decoding rules shared by every message: default omission, presence,
// merging, skipping, the recursion budget and the exact error texts with their paths.

#include <gtest/gtest.h>

#include <string>

#include "wire_test_util.h"

namespace pvl::wire::wire_framing_test {
namespace {

using testing::decode_error;
using testing::hex;
using testing::to_hex;

constexpr const char* kPrefix = "failed to decode Protobuf message: ";

TEST(WireFraming, DecodeFailuresOfAnyMessageCarryTheExactText) {
  const struct {
    const char* name;
    std::string input;
    std::string error;
  } cases[] = {
      {"empty input", "", "invalid varint"},
      {"count beyond the input", hex("05 0A 01 61"), "buffer underflow"},
      {"varint running out", hex("80"), "invalid varint"},
      {"varint of eleven bytes", hex("FF FF FF FF FF FF FF FF FF FF 01"), "invalid varint"},
      {"tenth varint byte above 1", hex("0A FF FF FF FF FF FF FF FF FF 02"), "invalid varint"},
      {"key above 2^32-1", hex("06 80 80 80 80 80 02 00"), "invalid key value: 68719476736"},
      {"wire type 7", hex("01 07"), "invalid wire type value: 7"},
      {"wire type 6", hex("01 0E"), "invalid wire type value: 6"},
      {"field number 0", hex("02 00 00"), "invalid tag value: 0"},
      {"undeclared end group", hex("01 4C"), "unexpected end group tag"},
      {"group closed by another number", hex("02 4B 54"), "unexpected end group tag"},
      {"undeclared string beyond the input", hex("03 4A 05 61"), "buffer underflow"},
      {"undeclared fixed64 beyond the input", hex("04 49 01 02 03"), "buffer underflow"},
      {"undeclared fixed32 beyond the input", hex("03 4D 01 02"), "buffer underflow"},
      // The string is read against the whole input, then the top-level count is exceeded.
      {"field running past the top-level count", hex("02 0A 05 68 65 6C 6C 6F"), "delimited length exceeded"},
      {"declared field with another wire type", hex("02 08 01"),
       "DataRoom.id: invalid wire type: Varint (expected LengthDelimited)"},
      {"declared field given as end group", hex("01 0C"),
       "DataRoom.id: invalid wire type: EndGroup (expected LengthDelimited)"},
      {"declared field given as start group", hex("02 0B 0C"),
       "DataRoom.id: invalid wire type: StartGroup (expected LengthDelimited)"},
      {"string that is not UTF-8", hex("03 0A 01 FF"),
       "DataRoom.id: invalid string value: data is not UTF-8 encoded"},
      {"surrogate in a string", hex("05 0A 03 ED A0 80"),
       "DataRoom.id: invalid string value: data is not UTF-8 encoded"},
      {"nested region past its parent's count", hex("07 2A 02 0A 03 0A 01 61"),
       "DataRoom.initial_configuration: delimited length exceeded"},
      {"nested count beyond the input", hex("02 2A 05"), "DataRoom.initial_configuration: buffer underflow"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_error<DataRoom>(c.input), kPrefix + c.error) << c.name;
  }
}

TEST(WireFraming, ErrorPathsListInnermostFirst) {
  // A data room whose first element is a compute node with a name that is not UTF-8.
  EXPECT_EQ(decode_error<DataRoom>(hex("0A 2A 08 0A 06 12 04 0A 02 C3 28")),
            std::string(kPrefix) +
                "ComputeNode.node_name: ConfigurationElement.element: DataRoomConfiguration.elements: "
                "DataRoom.initial_configuration: invalid string value: data is not UTF-8 encoded");

  // The same room with a leaf whose is_required arrives as LengthDelimited data.
  try {
    decode_length_delimited<DataRoom>(hex("0A 2A 08 0A 06 12 04 12 02 0A 00"));
    FAIL() << "decoded";
  } catch (const ProtobufDecodeError& e) {
    const std::vector<PathEntry> path = {{"ComputeNodeLeaf", "is_required"},
                                         {"ComputeNode", "node"},
                                         {"ConfigurationElement", "element"},
                                         {"DataRoomConfiguration", "elements"},
                                         {"DataRoom", "initial_configuration"}};
    EXPECT_EQ(e.path(), path);
    EXPECT_EQ(e.description(), "invalid wire type: LengthDelimited (expected Varint)");
    EXPECT_TRUE(dynamic_cast<const Error*>(&e) != nullptr);
  }
}

TEST(WireFraming, DefaultsAndTrailingBytes) {
  const DataRoom empty = decode_length_delimited<DataRoom>(hex("00"));
  EXPECT_EQ(empty, DataRoom{});
  EXPECT_EQ(encode_length_delimited(DataRoom{}), hex("00"));
  EXPECT_EQ(encode(DataRoom{}), "");
  // Bytes after a complete body are ignored.
  const DataRoom room = decode_length_delimited<DataRoom>(hex("03 0A 01 61 FF FF 07"));
  EXPECT_EQ(room.id, "a");
  // Body decoding reads up to the end of the input.
  EXPECT_EQ(decode<DataRoom>(hex("0A 01 61 12 01 62")).name, "b");
}

TEST(WireFraming, RepeatedOccurrencesMerge) {
  // A scalar given twice takes the second value.
  EXPECT_EQ(decode<DataRoom>(hex("0A 01 61 0A 01 62")).id, "b");
  // A singular sub-message given twice holds the merge of both.
  const UserAuth auth = decode<UserAuth>(hex("0A 03 12 01 73 0A 03 1A 01 6D"));
  ASSERT_TRUE(auth.pki.has_value());
  EXPECT_EQ(auth.pki->signature, "s");
  EXPECT_EQ(auth.pki->id_mac, "m");
  const DataRoom room = decode<DataRoom>(hex("22 02 0A 00 22 00"));
  ASSERT_TRUE(room.governance_protocol.has_value());
  EXPECT_EQ(room.governance_protocol->policy.index(), 1u);
  // A repeated field given in several places holds every element in input order.
  const UserPermission permission =
      decode<UserPermission>(hex("12 02 1A 00 0A 01 65 12 04 0A 02 0A 00 12 00"));
  ASSERT_EQ(permission.permissions.size(), 3u);
  EXPECT_EQ(permission.permissions[0].permission.index(), 3u);
  EXPECT_EQ(permission.permissions[1].permission.index(), 1u);
  EXPECT_EQ(permission.permissions[2].permission.index(), 0u);
  EXPECT_EQ(permission.email, "e");
}

TEST(WireFraming, OneofTakesTheLastMemberAndMergesTheSameOne) {
  // ComputeNode (member 2), then UserPermission (member 4): the user permission alone.
  const ConfigurationElement replaced = decode<ConfigurationElement>(hex("12 03 0A 01 6E 22 03 0A 01 65"));
  ASSERT_EQ(replaced.element.index(), 3u);
  EXPECT_EQ(std::get<UserPermission>(replaced.element).email, "e");
  // The same member twice: the merge of both.
  const ConfigurationElement merged = decode<ConfigurationElement>(hex("12 03 0A 01 6E 12 04 12 02 08 01"));
  const auto& node = std::get<ComputeNode>(merged.element);
  EXPECT_EQ(node.node_name, "n");
  ASSERT_EQ(node.node.index(), 1u);
  EXPECT_TRUE(std::get<ComputeNodeLeaf>(node.node).is_required);
  // A failure inside a replacing member fails the decode with the member's path.
  EXPECT_EQ(decode_error<ConfigurationElement>(hex("09 12 03 0A 01 6E 22 02 0A 05")),
            std::string(kPrefix) + "UserPermission.email: ConfigurationElement.element: buffer underflow");
}

TEST(WireFraming, UndeclaredFieldsAreSkippedAndDeclaredOnesChecked) {
  // Every wire type under an undeclared number, around a oneof's members (7 after 6, 15
  // after the permissions' 14), leaves the message as it was.
  const std::string unknown =
      hex("38 96 01 39 01 02 03 04 05 06 07 08 3A 02 61 62 3B 08 01 3C 3D 01 02 03 04");
  const ComputeNode node = decode<ComputeNode>(hex("0A 01 6E") + unknown + hex("12 02 08 01"));
  EXPECT_EQ(node.node_name, "n");
  EXPECT_TRUE(std::get<ComputeNodeLeaf>(node.node).is_required);
  const Permission permission = decode<Permission>(hex("1A 00 7A 01 78"));
  EXPECT_EQ(permission.permission.index(), 3u);
  // Skipped fields are not kept.
  EXPECT_EQ(to_hex(encode(node)), "0A 01 6E 12 02 08 01");
  // A declared field with the wrong wire type fails instead of being skipped.
  EXPECT_EQ(
      decode_error<ComputeNode>(hex("02 15 00")),
      std::string(kPrefix) + "ComputeNode.node: invalid wire type: ThirtyTwoBit (expected LengthDelimited)");
  EXPECT_EQ(decode_error<ComputeNodeAirlock>(hex("02 0A 00")),
            std::string(kPrefix) +
                "ComputeNodeAirlock.quota_bytes: invalid wire type: LengthDelimited (expected Varint)");
  // A message without fields skips whatever it contains.
  EXPECT_EQ(decode<DryRunPermission>(hex("08 01 12 01 61")), DryRunPermission{});
}

// `levels` nested undeclared groups (field 9) inside a DataRoom, the innermost holding one
// varint field when `inner_field` is set.
std::string nested_groups(int levels, bool inner_field) {
  std::string body(static_cast<std::size_t>(levels), '\x4b');
  if (inner_field) body += hex("50 01");
  body += std::string(static_cast<std::size_t>(levels), '\x4c');
  return body;
}

TEST(WireFraming, GroupNestingMeetsTheRecursionBudget) {
  const std::string limit = std::string(kPrefix) + "recursion limit reached";
  EXPECT_EQ(decode<DataRoom>(nested_groups(98, true) + hex("0A 01 61")).id, "a");
  EXPECT_THROW(decode<DataRoom>(nested_groups(99, true)), ProtobufDecodeError);
  EXPECT_EQ(decode<DataRoom>(nested_groups(99, false)).id, "");
  try {
    decode<DataRoom>(nested_groups(100, false));
    FAIL() << "decoded";
  } catch (const ProtobufDecodeError& e) {
    EXPECT_EQ(e.message(), limit);
    EXPECT_TRUE(e.path().empty());
  }
  // Inside a sub-message the budget is one lower: 97 levels below an element fit, 98 not.
  const std::string fits = hex("0A 01 61") + nested_groups(97, true);
  const std::string too_deep = hex("0A 01 61") + nested_groups(98, true);
  EXPECT_EQ(decode<DataRoomConfiguration>(hex("0A") + testing::length_prefixed(fits)).elements.at(0).id, "a");
  EXPECT_EQ(decode_error<DataRoomConfiguration>(
                testing::length_prefixed(hex("0A") + testing::length_prefixed(too_deep))),
            std::string(kPrefix) + "DataRoomConfiguration.elements: recursion limit reached");
}

TEST(WireFraming, DeepInputIsRefusedWithoutDeepRecursion) {
  // A million nested groups: refused at the budget, and read without native recursion.
  EXPECT_EQ(decode_error<DataRoom>(testing::length_prefixed(std::string(1000000, '\x4b'))),
            std::string(kPrefix) + "recursion limit reached");
}

TEST(WireFraming, PresenceOfSubMessagesSurvivesTheRoundTrip) {
  DataRoom present;
  present.governance_protocol.emplace();
  EXPECT_EQ(to_hex(encode(present)), "22 00");
  EXPECT_EQ(encode(DataRoom{}), "");
  const DataRoom decoded = decode<DataRoom>(hex("22 00"));
  EXPECT_TRUE(decoded.governance_protocol.has_value());
  EXPECT_EQ(decoded, present);
  EXPECT_NE(decoded, DataRoom{});
}

TEST(WireFraming, NegativeEnumerationsTakeTenBytes) {
  ComputeNodeBranch branch;
  branch.output_format = -1;
  EXPECT_EQ(to_hex(encode(branch)), "18 FF FF FF FF FF FF FF FF FF 01");
  EXPECT_EQ(decode<ComputeNodeBranch>(encode(branch)).output_format, -1);
  // uint32 keeps the low 32 bits of a wider varint; bool is true for any non-zero value.
  EXPECT_EQ(decode<ComputeNodeProtocol>(hex("08 FF FF FF FF 1F")).version, 0xffffffffu);
  EXPECT_EQ(decode<ComputeNodeProtocol>(hex("08 80 80 80 80 10")).version, 0u);
  EXPECT_TRUE(decode<ComputeNodeLeaf>(hex("08 80 02")).is_required);
}

TEST(WireFraming, EncodingAllocatesTheComputedSize) {
  DataRoom room;
  room.id = std::string(300, 'x');
  room.initial_configuration.emplace().elements.resize(200);
  const std::string body = encode(room);
  EXPECT_EQ(body.size(), encoded_size(room));
  const std::string framed = encode_length_delimited(room);
  EXPECT_EQ(framed.size(), encoded_size(room) + 2);
  EXPECT_EQ(framed.substr(2), body);
  std::string appended = "xy";
  encode_into(appended, room);
  EXPECT_EQ(appended, "xy" + body);
}

}  // namespace
}  // namespace pvl::wire::wire_framing_test
