// Byte layouts of the messages: the examples of the data-room, commit, attestation,
// identity, gateway and worker-configuration messages.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "wire_test_util.h"

namespace pvl::wire::wire_messages_test {
namespace {

using testing::decode_error;
using testing::hex;
using testing::to_hex;

// Decoder errors are expected to read as this prefix, then the field path with the innermost field
// first, then the cause. Each error test spells out the path and cause after it.
constexpr const char* kPrefix = "failed to decode Protobuf message: ";

// The exact bytes of this element are written into the layout table below, and the equality test
// reads its `element` with `std::get<ComputeNode>`. Changing a value here therefore means changing
// expectations elsewhere. It encodes as `0A 01 61` for the id "a", then `12 07` and a seven-byte
// node holding the name "n" and a leaf whose flag is true.
ConfigurationElement leaf_element() {
  ConfigurationElement element;
  element.id = "a";
  ComputeNode node;
  node.node_name = "n";
  node.node = ComputeNodeLeaf{true};
  element.element = node;
  return element;
}

// Rows hold bare bodies, without a leading length. To read them, a tag byte is the field number
// times eight plus the wire type: `0A` is field 1 and `12` is field 2, both length-delimited,
// while `18` is field 3 as a varint.
TEST(DataRoomMessages, BodyLayouts) {
  DataRoomConfiguration configuration;
  configuration.elements.push_back(leaf_element());

  // The airlock is field 6 (`32`) and the rate limit field 5 (`2A`), yet the airlock comes first
  // in the expected bytes, so this message is not written in strict field order. The value 1024
  // becomes `80 08`: low seven bits 0, then 8 times 128.
  ComputeNode airlock;
  airlock.node_name = "n";
  airlock.node = ComputeNodeAirlock{1024, "d"};
  airlock.rate_limiting.emplace().method = WindowRateLimitingConfig{60, 5};

  // Zip has the value 1 and is written as `18 01`. The untouched branch keeps the default format,
  // which is zero and leaves no bytes at all.
  ComputeNodeBranch zip;
  zip.output_format = ComputeNodeOutputFormat::Zip;
  ComputeNodeBranch raw;
  // A present rate limit with no method chosen must still appear, as `2A 00`. Dropping it would
  // make it decode as absent.
  ComputeNode empty_limit;
  empty_limit.rate_limiting.emplace();

  DataRoom present;
  present.governance_protocol.emplace();
  present.initial_configuration.emplace();
  DataRoom affected;
  // The policy is an empty message, but its tag is what records the choice: `22 02` wraps `12 00`,
  // where `present` above, with no policy, gives just `22 00`.
  affected.governance_protocol.emplace().policy = AffectedDataOwnersApprovePolicy{};

  AuthenticationMethod all_empty;
  all_empty.personal_pki.emplace();
  all_empty.kx_pki.emplace();
  all_empty.dcr_secret.emplace();

  // A list entry is written even when no permission is chosen (`12 00`), so the entry count
  // survives. Choosing the dry run adds its empty member inside the entry, `42 00`.
  UserPermission unset_permission;
  unset_permission.permissions.emplace_back();
  UserPermission dry_run;
  dry_run.permissions.emplace_back().permission = DryRunPermission{};

  ComputeNodeBranch full;
  // `config` is carried as opaque bytes: the three bytes appear unchanged after `0A 03`, including
  // their own leading length. The empty second dependency also keeps its place as `12 00`.
  full.config = hex("02 12 00");
  full.dependencies = {"x", ""};
  full.protocol.emplace();
  full.attestation_specification_id = "s";

  const struct {
    const char* name;
    std::string bytes;
    const char* expected;
  } cases[] = {
      {"leaf element", encode(leaf_element()), "0A 01 61 12 07 0A 01 6E 12 02 08 01"},
      {"element in a configuration", encode(configuration), "0A 0C 0A 01 61 12 07 0A 01 6E 12 02 08 01"},
      {"airlock before rate limit", encode(airlock),
       "0A 01 6E 32 06 08 80 08 12 01 64 2A 06 0A 04 08 3C 10 05"},
      {"zip output", encode(zip), "18 01"},
      {"raw output", encode(raw), ""},
      {"rate limit without window", encode(empty_limit), "2A 00"},
      {"present empty protocol and configuration", encode(present), "22 00 2A 00"},
      {"affected owners policy", encode(affected), "22 02 12 00"},
      {"empty policies", encode(all_empty), "0A 00 12 00 1A 00"},
      {"permission without member", encode(unset_permission), "12 00"},
      {"dry run permission", encode(dry_run), "12 02 42 00"},
      {"branch with empty protocol and dependency", encode(full),
       "0A 03 02 12 00 12 01 78 12 00 22 00 2A 01 73"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_hex(c.bytes), c.expected) << c.name;
}

TEST(DataRoomMessages, DecodingKeepsValuesOrderAndPresence) {
  // An unknown output format survives decoding and re-encoding.
  const auto branch = decode<ComputeNodeBranch>(hex("18 07"));
  EXPECT_EQ(branch.output_format, 7);
  EXPECT_EQ(to_hex(encode(branch)), "18 07");
  // Both independent policies present; re-encoded field 1 before field 3.
  const auto method = decode<AuthenticationMethod>(hex("1A 00 0A 00"));
  EXPECT_TRUE(method.personal_pki && method.dcr_secret && !method.kx_pki);
  EXPECT_EQ(to_hex(encode(method)), "0A 00 1A 00");
  // Permissions keep their order; the reversed order is another value.
  UserPermission permission;
  permission.permissions.emplace_back().permission = RetrieveDataRoomPermission{};
  permission.permissions.emplace_back().permission = ExecuteComputePermission{"c"};
  const auto decoded = decode<UserPermission>(encode(permission));
  EXPECT_EQ(decoded, permission);
  // The index shows which alternative was decoded in first place, without relying on the equality
  // operator used just above.
  EXPECT_EQ(decoded.permissions[0].permission.index(), 3u);
  UserPermission reversed = permission;
  // The swap works on the underlying vector. The two permissions must differ, otherwise the
  // reversed list would equal the original and the inequality check would fail.
  std::vector<Permission>& items = reversed.permissions.mutable_items();
  std::swap(items[0], items[1]);
  EXPECT_NE(reversed, permission);
  // Absent and empty configurations differ; a room equals its own decode.
  DataRoom room;
  room.id = "r";
  room.initial_configuration.emplace().elements.push_back(leaf_element());
  // Both rooms are derived by copying, so they share the id "r" and differ only in whether a
  // configuration is present. That makes presence the one thing the comparison can react to.
  DataRoom without = room;
  without.initial_configuration.reset();
  DataRoom with_empty = without;
  with_empty.initial_configuration.emplace();
  EXPECT_FALSE(data_room_eq(without, with_empty));
  EXPECT_TRUE(data_room_eq(room, decode_length_delimited<DataRoom>(encode_data_room_length_delimited(room))));
  EXPECT_TRUE(configuration_element_eq(leaf_element(), leaf_element()));
}

// The releasing encoder writes the same bytes as the ordinary one, for random rooms (with
// and without a configuration, empty or long element lists), and leaves no element behind.
TEST(DataRoomMessages, ReleasingEncoderWritesTheSameBytes) {
  // One generator with a fixed seed runs through the whole loop, so the content of a room depends
  // on the draws made for the rooms before it. Adding or removing a draw changes the later rooms.
  Generator generator(20261214);
  for (int i = 0; i < 300; ++i) {
    DataRoom room;
    Ops<DataRoom>::generate(room, generator, 0);
    // `emplace` discards any generated configuration, so the list starts empty and ends with
    // exactly 40 + i elements: 40 for i = 0 and 337 for i = 297.
    if (i % 3 == 0) {
      // Enough elements that the framing lengths take several bytes.
      auto& elements = room.initial_configuration.emplace().elements;
      for (int k = 0; k < 40 + i; ++k)
        Ops<ConfigurationElement>::generate(elements.emplace_back(), generator, 1);
    }
    // The order of these two steps matters, because each overrides what came before. At i = 21 the
    // 61 elements are dropped and no configuration remains; at i = 77 the configuration is removed
    // and then put back empty; i = 0 passes through the three steps and ends with an empty one.
    if (i % 7 == 0) room.initial_configuration.reset();
    if (i % 11 == 0) room.initial_configuration.emplace();
    // The expected bytes come from `room`, and the releasing encoder gets a separate copy because
    // it empties its argument. The untouched `room` is still needed afterwards to compare the id.
    const std::string expected = encode_data_room_length_delimited(room);
    DataRoom consumed = room;
    EXPECT_EQ(encode_data_room_length_delimited_releasing(consumed), expected) << i;
    // Either outcome is accepted: the configuration may be gone or may remain with an empty list.
    // The id, in contrast, has to survive.
    EXPECT_TRUE(!consumed.initial_configuration.has_value() ||
                consumed.initial_configuration->elements.empty());
    EXPECT_EQ(consumed.id, room.id);
  }
}

TEST(DataRoomMessages, EqualityComparesEveryMember) {
  const ConfigurationElement base = leaf_element();
  // Each call copies the base and applies one change, so a failing variant points to the single
  // member that the comparison overlooked.
  auto changed = [&](auto&& change) {
    ConfigurationElement other = base;
    change(other);
    return other;
  };
  const ConfigurationElement variants[] = {
      changed([](ConfigurationElement& e) { e.id = "b"; }),
      changed([](ConfigurationElement& e) { std::get<ComputeNode>(e.element).node_name = "m"; }),
      changed(
          [](ConfigurationElement& e) { std::get<ComputeNode>(e.element).node = ComputeNodeLeaf{false}; }),
      changed([](ConfigurationElement& e) {
        // This alternative is built from the same `true` as the leaf in the base element, so
        // equality has to compare which alternative is held and not just its content.
        std::get<ComputeNode>(e.element).node = ComputeNodeParameter{true};
      }),
      changed([](ConfigurationElement& e) { std::get<ComputeNode>(e.element).rate_limiting.emplace(); }),
      changed([](ConfigurationElement& e) { e.element = std::monostate{}; }),
      changed([](ConfigurationElement& e) { e.element = AuthenticationMethod{}; }),
  };
  // The self-comparison guards the other direction: an equality that returned false for everything
  // would pass the inequality check alone.
  for (const auto& v : variants) {
    EXPECT_NE(v, base) << render_compact(v);
    EXPECT_EQ(v, v);
  }
}

TEST(CommitMessages, BodyLayoutsAndEquality) {
  // Traced from the outside: `2A 05` opens a modification, `1A 03` its delete member, and `0A 01
  // 78` is the id "x". The body is seven bytes, which is both the reported encoded length and the
  // `07` prefix of the delimited form.
  ConfigurationCommit delete_x;
  delete_x.modifications.emplace_back().modification = DeleteModification{"x"};
  EXPECT_EQ(to_hex(encode(delete_x)), "2A 05 1A 03 0A 01 78");
  EXPECT_EQ(to_hex(encode_configuration_commit_length_delimited(delete_x)), "07 2A 05 1A 03 0A 01 78");
  EXPECT_EQ(configuration_commit_encoded_len(delete_x), 7u);
  // The raw encoder appends to the string it is given and writes no length, so the existing "p"
  // (`70`) stays in front of the seven body bytes.
  std::string raw = "p";
  encode_configuration_commit_raw(delete_x, raw);
  EXPECT_EQ(to_hex(raw), "70 2A 05 1A 03 0A 01 78");

  const ConfigurationCommit empty;
  EXPECT_EQ(encode(empty), "");
  EXPECT_EQ(to_hex(encode_length_delimited(empty)), "00");
  EXPECT_TRUE(configuration_commit_eq(decode_length_delimited<ConfigurationCommit>(hex("00")), empty));

  // An addition without an element and one with an empty element are different values. The first
  // writes `0A 00` for the member alone; the second nests another `0A 00` inside it. The decode
  // below confirms that the shorter form does not invent an element.
  ConfigurationCommit add_absent;
  add_absent.modifications.emplace_back().modification = AddModification{};
  ConfigurationCommit add_empty;
  add_empty.modifications.emplace_back().modification = AddModification{ConfigurationElement{}};
  EXPECT_EQ(to_hex(encode(add_absent)), "2A 02 0A 00");
  EXPECT_EQ(to_hex(encode(add_empty)), "2A 04 0A 02 0A 00");
  EXPECT_FALSE(configuration_commit_eq(add_absent, add_empty));
  EXPECT_FALSE(
      std::get<AddModification>(decode<ConfigurationCommit>(hex("2A 02 0A 00")).modifications[0].modification)
          .element.has_value());

  // An empty id is left out, but the delete member itself is still written as `1A 00`. With no
  // member chosen, just the empty list entry `2A 00` remains.
  ConfigurationCommit delete_empty;
  delete_empty.modifications.emplace_back().modification = DeleteModification{};
  EXPECT_EQ(to_hex(encode(delete_empty)), "2A 02 1A 00");
  ConfigurationCommit no_member;
  no_member.modifications.emplace_back();
  EXPECT_EQ(to_hex(encode(no_member)), "2A 00");

  // Uses the three kinds of modification together and a pin containing a zero byte, so the clone
  // must preserve list order, alternatives and binary content. Swapping the first and last
  // modifications must break equality.
  ConfigurationCommit full;
  full.id = "i";
  full.name = "n";
  full.data_room_id = std::string(32, '\x07');
  full.data_room_history_pin = hex("FF 00");
  full.modifications.emplace_back().modification = AddModification{leaf_element()};
  full.modifications.emplace_back().modification = ChangeModification{leaf_element()};
  full.modifications.emplace_back().modification = DeleteModification{"a"};
  ConfigurationCommit reordered = full;
  std::swap(reordered.modifications[0], reordered.modifications[2]);
  EXPECT_FALSE(configuration_commit_eq(full, reordered));
  const ConfigurationCommit copy = clone_configuration_commit(full);
  EXPECT_TRUE(configuration_commit_eq(copy, full));
  EXPECT_EQ(encode(copy), encode(full));
  EXPECT_TRUE(configuration_modifications_eq(copy.modifications, full.modifications));

  // Two Add occurrences merge into one; a different member replaces the first.
  const auto merged = decode<ConfigurationModification>(hex("0A 05 0A 03 0A 01 61 0A 04 0A 02 12 00"));
  const auto& element = std::get<AddModification>(merged.modification).element;
  // Stops the test before the optional is dereferenced. The merge reaches into the nested element:
  // the id "a" comes from the first occurrence, and the compute node from the second, which
  // carries just `12 00`.
  ASSERT_TRUE(element.has_value());
  EXPECT_EQ(element->id, "a");
  EXPECT_EQ(element->element.index(), 1u);
  EXPECT_EQ(decode<ConfigurationModification>(hex("0A 00 1A 03 0A 01 62")).modification.index(), 3u);
  // `decode_error` reads a length-prefixed message, unlike `decode`, which takes a bare body;
  // hence the leading `09`. The byte `FF` can never occur in UTF-8, so the innermost string, the
  // id, fails.
  EXPECT_EQ(decode_error<ConfigurationCommit>(hex("09 2A 07 0A 05 0A 03 0A 01 FF")),
            std::string(kPrefix) +
                "ConfigurationElement.id: AddModification.element: ConfigurationModification.modification: "
                "ConfigurationCommit.modifications: invalid string value: data is not UTF-8 encoded");
}

TEST(AttestationMessages, LayoutsMergingAndErrors) {
  const AttestationSpecification none = merge_attestation_specification(hex("00"));
  EXPECT_EQ(none.attestation_specification.index(), 0u);
  // The unset specification is still the chosen member of the element, so its tag is written with
  // length zero.
  ConfigurationElement element;
  element.element = none;
  EXPECT_EQ(to_hex(encode(element)), "1A 00");

  AttestationSpecification dcap;
  AttestationSpecificationIntelDcap debug;
  debug.accept_debug = true;
  dcap.attestation_specification = debug;
  EXPECT_EQ(to_hex(encode(dcap)), "12 02 18 01");

  // A list with one empty chip id differs from an empty list: the entry adds `22 00` inside the
  // specification, where the empty list leaves the outer message with no content.
  AttestationSpecification one_empty_chip;
  AttestationSpecificationAmdSnp chips;
  chips.authorized_chip_ids = {""};
  one_empty_chip.attestation_specification = chips;
  AttestationSpecification no_chips;
  no_chips.attestation_specification = AttestationSpecificationAmdSnp{};
  EXPECT_EQ(to_hex(encode(one_empty_chip)), "22 02 22 00");
  EXPECT_EQ(to_hex(encode(no_chips)), "22 00");
  EXPECT_NE(one_empty_chip, no_chips);

  AttestationSpecificationIntelDcapMrsigner mrsigner;
  // 65535 needs three varint bytes, since each carries seven bits: 127 + 127 * 128 + 3 * 16384.
  mrsigner.isvprodid = 65535;
  EXPECT_EQ(to_hex(encode(mrsigner)), "38 FF FF 03");

  // AwsNitro, then AmdSnp: AmdSnp alone. The same member twice merges (chip ids append).
  EXPECT_EQ(
      decode<AttestationSpecification>(hex("1A 02 12 00 22 02 12 00")).attestation_specification.index(), 4u);
  const auto snp = decode<AttestationSpecification>(hex("22 05 12 01 6D 22 00 22 03 22 01 63"));
  const auto& amd = std::get<AttestationSpecificationAmdSnp>(snp.attestation_specification);
  // The second occurrence has no measurement, so the "m" from the first is kept while the chip ids
  // are appended.
  EXPECT_EQ(amd.measurement, "m");
  EXPECT_EQ(amd.authorized_chip_ids, (std::vector<std::string>{"", "c"}));

  // Empty input lacks even the length prefix and fails, whereas the single byte `00` used at the
  // top of this test is a valid empty message.
  EXPECT_EQ(decode_error<AttestationSpecification>(""), std::string(kPrefix) + "invalid varint");
  // `10` addresses field 2 as a varint, but the measurement is length-delimited. The mismatch is
  // an error even though the field number is known; it is not skipped like an unknown field.
  EXPECT_EQ(
      decode_error<AttestationSpecification>(hex("04 22 02 10 01")),
      std::string(kPrefix) +
          "AttestationSpecificationAmdSnp.measurement: AttestationSpecification.attestation_specification: "
          "invalid wire type: Varint (expected LengthDelimited)");
}

TEST(IdentityMessages, LayoutsMergingAndErrors) {
  const UserAuth empty = decode_user_auth(hex("00"));
  EXPECT_FALSE(empty.pki || empty.enclave_endorsements);
  OrxRequest request;
  request.user_auth = empty;
  EXPECT_EQ(to_hex(encode(request)), "0A 00");
  EXPECT_EQ(decode_error<UserAuth>(""), std::string(kPrefix) + "invalid varint");

  UserAuth auth;
  auth.enclave_endorsements.emplace().dcr_secret.emplace();
  EXPECT_EQ(to_hex(encode(auth)), "12 02 1A 00");
  // cert_chain_pem is bytes: no UTF-8 test.
  EXPECT_EQ(decode_user_auth(hex("05 0A 03 0A 01 FF")).pki->cert_chain_pem, "\xff");
  // "ok" is what the helper returns when decoding succeeds. The length of four ends before the
  // last `00`, so that byte is not read as a tag. The next case sends the same field 3 as a varint
  // and fails.
  EXPECT_EQ(decode_error<UserAuth>(hex("04 0A 02 1A 00 00")), "ok");
  EXPECT_EQ(decode_error<UserAuth>(hex("04 0A 02 18 00")),
            std::string(kPrefix) +
                "Pki.id_mac: UserAuth.pki: invalid wire type: Varint (expected LengthDelimited)");

  // Tag 2, then tag 3: the later member; a field 1 is skipped.
  const auto response = decode<EndorsementResponse>(hex("0A 01 78 12 00 1A 04 12 02 69 64"));
  // Checked before `std::get`, which would throw if another alternative were held.
  ASSERT_EQ(response.endorsement_response.index(), 2u);
  EXPECT_EQ(std::get<DcrSecretEndorsementResponse>(response.endorsement_response).dcr_secret_id, "id");

  // The endorsement is copied into the request while it still has no member, so the body is empty.
  // The tag takes two bytes: `AA 06` is 810, which is field 101 with wire type 2.
  EndorsementRequest endorsement;
  OrxRequest with_endorsement;
  with_endorsement.orx_request = endorsement;
  EXPECT_EQ(to_hex(encode(with_endorsement)), "AA 06 00");
  endorsement.endorsement_request = DcrSecretEndorsementRequest{"c"};
  EXPECT_EQ(to_hex(encode(endorsement)), "1A 03 0A 01 63");
}

TEST(GatewayRequest, BodyLayouts) {
  EXPECT_EQ(to_hex(encode_orx_request_length_delimited(OrxRequest{})), "00");

  OrxRequest retrieve;
  retrieve.orx_request = RetrieveDataRoomRequest{};
  EXPECT_EQ(to_hex(encode(retrieve)), "1A 00");

  // The string is optional, so an empty one is written as `12 00`, and it has to be reset to
  // disappear from the later encoding.
  CreateDataRoomRequest create;
  create.high_level_representation = "";
  EXPECT_EQ(to_hex(encode(create)), "12 00");
  create.high_level_representation.reset();
  create.data_room.emplace();
  PublishedDataRoomSettings settings;
  settings.data_room_kind = PublishedDataRoomKind::MediaInsights;
  // The settings are stored as already encoded bytes with their own length. That is why two
  // lengths follow the tag in `1A 03 02 20 04`: 3 for the field and 2 for the settings inside.
  create.published_data_room_settings = encode_published_data_room_settings_length_delimited(settings);
  EXPECT_EQ(to_hex(encode(create)), "0A 00 1A 03 02 20 04");

  PublishDatasetRequest publish{"h", "r", "leaf", "k", "s"};
  EXPECT_EQ(to_hex(encode(publish)), "0A 01 68 12 01 72 1A 04 6C 65 61 66 22 01 6B 2A 01 73");

  ExecuteComputeRequest execute;
  execute.data_room_id = "r";
  execute.compute_node_ids = {"n", ""};
  EXPECT_EQ(to_hex(encode(execute)), "0A 01 72 12 01 6E 12 00");
  execute.dry_run = true;
  // The entries are listed with "lal" first, but the output must be ordered by key, which puts
  // "generate" ahead. Its entry length `1B` is 27: 2 bytes of tag and length, 22 of key and 3 for
  // the value "2".
  execute.parameters = {{"lal_audience.json", "1"}, {"generate_audience.json", "2"}};
  const std::string with_maps = encode(execute);
  EXPECT_LT(with_maps.find("generate_audience.json"), with_maps.find("lal_audience.json"));
  EXPECT_EQ(to_hex(with_maps.substr(0, 14)), "0A 01 72 12 01 6E 12 00 18 01 2A 1B 0A 16");

  // Inside a map entry, empty keys and default values are omitted, even when the value is a
  // message: "a" with an empty pair is just `0A 01 61`. The empty key sorts first, so the entry
  // for "v" precedes the one for "k".
  ExecuteComputeRequest maps;
  maps.parameters = {{"k", ""}, {"", "v"}};
  maps.keyed_pairs = {{"a", KeyedPair{}}, {"b", KeyedPair{"f", ""}}};
  EXPECT_EQ(to_hex(encode(maps)),
            "2A 03 12 01 76 2A 03 0A 01 6B 32 03 0A 01 61 32 08 0A 01 62 12 03 0A 01 66");

  // Field 16 is the first number whose tag no longer fits in one byte, hence `82 01`.
  OrxRequest development;
  development.orx_request = ExecuteDevelopmentComputeRequest{};
  EXPECT_EQ(to_hex(encode(development)), "82 01 00");

  UpdateDataRoomStatusRequest status;
  // A negative status is sign-extended to 64 bits before it is written, so it takes ten varint
  // bytes.
  status.status = -2;
  EXPECT_EQ(to_hex(encode(status)), "10 FE FF FF FF FF FF FF FF FF 01");
  CasAuxiliaryStateRequest cas;
  cas.index = 300;
  cas.value = "";
  EXPECT_EQ(to_hex(encode(cas)), "10 AC 02 1A 00");
  MergeConfigurationCommitRequest merge;
  merge.approvals = {{"a", "b"}};
  EXPECT_EQ(to_hex(encode(merge)), "12 06 0A 01 61 12 01 62");
}

TEST(GatewayResponse, DecodingRules) {
  EXPECT_EQ(merge_orx_response(hex("00")).orx_response.index(), 0u);
  // Tag 3 twice: one response holding the commits of both, in order.
  const auto twice = merge_orx_response(hex("0E 1A 05 12 03 0A 01 61 1A 05 12 03 0A 01 62"));
  ASSERT_EQ(twice.orx_response.index(), OrxResponse::kRetrieveDataRoom);
  // The same constant serves as the variant index in the check above and in `std::get`, so the two
  // cannot disagree.
  const auto& commits = std::get<OrxResponse::kRetrieveDataRoom>(twice.orx_response).commits;
  ASSERT_EQ(commits.size(), 2u);
  EXPECT_EQ(commits[0].id, "a");
  EXPECT_EQ(commits[1].id, "b");
  // Tag 11 then tag 1: the failure alone.
  const auto failure = merge_orx_response(hex("08 5A 02 0A 00 0A 02 6E 6F"));
  ASSERT_EQ(failure.orx_response.index(), OrxResponse::kFailure);
  EXPECT_EQ(std::get<OrxResponse::kFailure>(failure.orx_response), "no");
  // Undeclared tags 24 and 100 are skipped; bytes after the declared length are ignored.
  const auto skipped = merge_orx_response(hex("09 5A 00 C2 01 00 A2 06 01 6A") + "trailing");
  // The length `09` covers the empty member with tag 11 and the two skipped fields, of 2, 3 and 4
  // bytes. Skipping them must leave the member chosen earlier in place.
  EXPECT_EQ(skipped.orx_response.index(), OrxResponse::kExecuteCompute);
  // The five empty members are told apart by their tag.
  const struct {
    // These are length-prefixed messages. The last one is a byte longer because tag 18 needs two
    // bytes, `92 01`.
    const char* bytes;
    std::size_t index;
  } empties[] = {{"02 32 00", OrxResponse::kUpdateDataRoomStatus},
                 {"02 42 00", OrxResponse::kPublishDataset},
                 {"02 52 00", OrxResponse::kUnpublishDataset},
                 {"02 72 00", OrxResponse::kEmpty14},
                 {"03 92 01 00", OrxResponse::kEmpty18}};
  for (const auto& e : empties)
    EXPECT_EQ(merge_orx_response(hex(e.bytes)).orx_response.index(), e.index) << e.bytes;
  // The values are in field 2. The same payload under field 1 is skipped and yields none, while
  // under field 2 an empty entry still counts as one value.
  EXPECT_TRUE(decode<ReadAuxiliaryStateResponse>(hex("0A 02 0A 00")).values.empty());
  EXPECT_EQ(decode<ReadAuxiliaryStateResponse>(hex("12 02 0A 00")).values.size(), 1u);
  EXPECT_TRUE(decode<CasAuxiliaryStateResponse>(hex("1A 00")).value.has_value());
  EXPECT_FALSE(decode<CasAuxiliaryStateResponse>(hex("08 01")).value.has_value());
  EXPECT_EQ(decode<RetrieveDataRoomStatusResponse>(hex("08 FE FF FF FF FF FF FF FF FF 01")).status, -2);
  EXPECT_EQ(decode<PublishedDataset>(hex("18 FF FF FF FF FF FF FF FF FF 01")).timestamp, -1);
  const auto created = decode<CreateDataRoomResponse>(hex("0A 02 00 FF"));
  EXPECT_EQ(std::get<1>(created.create_data_room_response), hex("00 FF"));
  // An explicit zero and an empty string on the wire both count as present. Just the field that
  // never appeared, the user permission id, stays unset.
  const auto validation = decode<DataRoomValidationError>(hex("10 00 1A 00"));
  EXPECT_EQ(validation.permission_index, std::optional<std::uint64_t>(0));
  EXPECT_EQ(validation.compute_node_id, std::optional<std::string>(""));
  EXPECT_FALSE(validation.user_permission_id.has_value());

  EXPECT_EQ(decode_error<OrxResponse>(""), std::string(kPrefix) + "invalid varint");
  // The prefix promises five bytes and one follows, which is reported as an underflow rather than
  // as a bad tag.
  EXPECT_EQ(decode_error<OrxResponse>(hex("05 0A")), std::string(kPrefix) + "buffer underflow");
  EXPECT_EQ(decode_error<OrxResponse>(hex("02 08 00")),
            std::string(kPrefix) +
                "OrxResponse.orx_response: invalid wire type: Varint (expected LengthDelimited)");
  EXPECT_EQ(decode_error<OrxResponse>(hex("07 12 05 12 03 0A 01 FF")),
            std::string(kPrefix) +
                "DataRoomValidationError.message: CreateDataRoomResponse.create_data_room_response: "
                "OrxResponse.orx_response: invalid string value: data is not UTF-8 encoded");
}

TEST(SqlWorkerConfiguration, BodyLayouts) {
  EXPECT_EQ(to_hex(encode_sql_worker_configuration_length_delimited(SqlWorkerConfiguration{})), "00");
  SqlWorkerConfiguration computation;
  computation.configuration = ComputationConfiguration{};
  EXPECT_EQ(to_hex(encode_length_delimited(computation)), "02 12 00");

  ComputationConfiguration sql;
  sql.sql_statement = "s";
  sql.privacy_settings.emplace();
  // The identical mappings are both written: this is a list, where a map keyed by "t" would keep
  // one.
  sql.table_dependency_mappings = {{"t", "d"}, {"t", "d"}};
  EXPECT_EQ(to_hex(encode(sql)), "0A 01 73 12 00 22 06 0A 01 74 12 01 64 22 06 0A 01 74 12 01 64");
  // -1 takes ten varint bytes, so the settings are 11 bytes long (`0B`) with their tag. The empty
  // second constraint stays in the list as `1A 00`.
  sql.privacy_settings->min_aggregation_group_size = -1;
  sql.table_dependency_mappings.clear();
  sql.constraints = {{"c"}, {}};
  EXPECT_EQ(to_hex(encode(sql)), "0A 01 73 12 0B 08 FF FF FF FF FF FF FF FF FF 01 1A 03 0A 01 63 1A 00");

  // Name and type are both optional, so an empty name and an empty type each leave a tag. After
  // the reset the name vanishes, and the type carries FLOAT64 as 2 and nullable as 1.
  NamedColumn named;
  named.name = "";
  named.column_type.emplace();
  EXPECT_EQ(to_hex(encode(named)), "0A 00 12 00");
  named.name.reset();
  named.column_type->primitive_type = PrimitiveType::FLOAT64;
  named.column_type->nullable = true;
  EXPECT_EQ(to_hex(encode(named)), "12 04 08 02 10 01");

  SqlWorkerConfiguration validation;
  validation.configuration = ValidationConfiguration{TableSchema{}};
  EXPECT_EQ(to_hex(encode(validation)), "0A 02 0A 00");
}

TEST(ContainerAndStaticContent, BodyLayouts) {
  ContainerWorkerConfiguration empty_task;
  empty_task.task.emplace();
  EXPECT_EQ(to_hex(encode_container_worker_configuration_length_delimited(empty_task)), "02 0A 00");
  EXPECT_EQ(to_hex(encode_length_delimited(ContainerWorkerConfiguration{})), "00");

  ContainerTask task;
  task.command = {"python3", ""};
  task.mounts = {{"m.py", ""}, {"", "d"}};
  task.output_path = "/output";
  task.enable_logs_on_error = true;
  task.enable_logs_on_success = true;
  // Zero is written here as `30 00` because the field is optional and has been set; leaving it
  // unset, as in `scoped` below, writes nothing.
  task.minimum_container_memory_size = 0;
  // The float is written as four little-endian bytes after `3D`: 1.0 is 0x3F800000, so it appears
  // as `00 00 80 3F`.
  task.extra_chunk_cache_size_to_available_memory_ratio = 1.0f;
  task.scope.emplace().selection = ContainerScopeAll{};
  EXPECT_EQ(
      to_hex(encode(task)),
      "0A 07 70 79 74 68 6F 6E 33 0A 00 12 06 0A 04 6D 2E 70 79 12 03 12 01 64 1A 07 2F 6F 75 74 70 75 74 "
      "20 01 28 01 30 00 3D 00 00 80 3F 42 02 0A 00");

  // Three distinct states follow: a scope without a selection, a selected but empty list, and a
  // list with one entry. Each must keep its own encoding, or an empty list would be read back as
  // no selection.
  ContainerTask scoped;
  scoped.scope.emplace();
  EXPECT_EQ(to_hex(encode(scoped)), "42 00");
  scoped.scope->selection = ContainerScopeList{};
  EXPECT_EQ(to_hex(encode(scoped)), "42 02 12 00");
  scoped.scope->selection = ContainerScopeList{{"a"}};
  EXPECT_EQ(to_hex(encode(scoped)), "42 05 12 03 0A 01 61");
  ContainerTask memory;
  // 2147483648 is 2^31, one above the largest signed 32-bit value. It must be written unsigned in
  // five bytes; treated as a negative 32-bit number it would take ten.
  memory.minimum_container_memory_size = 2147483648u;
  EXPECT_EQ(to_hex(encode(memory)), "30 80 80 80 80 08");

  StaticContentConfiguration content;
  EXPECT_EQ(to_hex(encode_static_content_configuration_length_delimited(content)), "00");
  content.source = StaticContentEmpty{};
  EXPECT_EQ(to_hex(encode_length_delimited(content)), "02 0A 00");
  content.source = StaticContentData{};
  EXPECT_EQ(to_hex(encode_length_delimited(content)), "02 12 00");
  content.source = StaticContentData{"hi"};
  EXPECT_EQ(to_hex(encode_length_delimited(content)), "06 12 04 0A 02 68 69");
  EXPECT_EQ(to_hex(encode_static_content_configuration_length_delimited(std::string("hi"))),
            "06 12 04 0A 02 68 69");
  // The string overload always selects the data member, so an empty string gives `02 12 00`, not
  // the `00` of a configuration with no source.
  EXPECT_EQ(to_hex(encode_static_content_configuration_length_delimited(std::string())), "02 12 00");
  EXPECT_EQ(encode_container_worker_configuration_length_delimited(task),
            encode_length_delimited(ContainerWorkerConfiguration{task}));
}

TEST(ConnectorAndSinkConfigurations, BodyLayouts) {
  SyntheticDataConfiguration synthetic;
  EXPECT_EQ(to_hex(encode_synthetic_data_configuration_length_delimited(synthetic)), "00");
  // Negative zero compares equal to zero and is omitted despite its different bit pattern. NaN
  // compares unequal to everything, so it is written.
  synthetic.epsilon = -0.0f;
  EXPECT_EQ(to_hex(encode(synthetic)), "");
  synthetic.epsilon = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(to_hex(encode(synthetic)), "1D 00 00 C0 7F");
  synthetic.epsilon = 0.5f;
  synthetic.output_original_data_statistics = true;
  SyntheticDataColumn column;
  column.column_type.emplace();
  column.mask.emplace();
  synthetic.columns = {column};
  EXPECT_EQ(to_hex(encode(synthetic)), "0A 04 12 00 1A 00 10 01 1D 00 00 00 3F");
  column.index = 3;
  // The final `0A` in the expected bytes is the value 10 of this mask type, not a tag.
  column.mask->mask_type = MaskType::iban;
  EXPECT_EQ(to_hex(encode(column)), "08 03 12 00 1A 02 08 0A");

  DatasetSinkInputConfiguration input;
  input.dependency = "d";
  input.input_type = ZipInput{ZipAllFiles{}};
  EXPECT_EQ(to_hex(encode(input)), "0A 01 64 22 02 0A 00");
  input.input_type = RawInput{};
  EXPECT_EQ(to_hex(encode(input)), "0A 01 64 1A 00");
  // Each file has an optional second string: `nullopt` writes nothing, while a set but empty one
  // writes `12 00`. The empty first string of the second file is omitted, so that entry is just
  // `0A 02 12 00`.
  input.input_type = ZipInput{ZipFileList{{{"f", std::nullopt}, {"", ""}}}};
  EXPECT_EQ(to_hex(encode(input)), "0A 01 64 22 0B 12 09 0A 03 0A 01 66 0A 02 12 00");
  DatasetSinkWorkerConfiguration sink;
  sink.encryption_key_dependency = "k";
  sink.dataset_import_id = "";
  sink.is_key_hex_encoded = true;
  EXPECT_EQ(to_hex(encode_dataset_sink_worker_configuration_length_delimited(sink)),
            "07 12 01 6B 1A 00 20 01");

  ImportConnectorWorkerConfiguration import;
  import.location.emplace();
  import.credentials_dependency = "c";
  import.provider = StorageProvider::Gcs;
  EXPECT_EQ(to_hex(encode_import_connector_worker_configuration_length_delimited(import)),
            "07 0A 00 12 01 63 18 01");

  AzureConnectorWorkerConfiguration azure;
  azure.credentials_dependency = "c";
  azure.direction = AzureImport{};
  EXPECT_EQ(to_hex(encode(azure)), "0A 01 63 12 00");
  azure.direction = AzureExport{};
  EXPECT_EQ(to_hex(encode(azure)), "0A 01 63 1A 00");
  AzureExportTarget target;
  target.dependency = "n";
  // A zip export with no option chosen still marks the export type, as `22 00`. Choosing the
  // single file nests `0A 00` within it.
  target.export_type = AzureZipExport{};
  EXPECT_EQ(to_hex(encode(target)), "0A 01 6E 22 00");
  target.export_type = AzureZipExport{ZipSingleFile{}};
  EXPECT_EQ(to_hex(encode(target)), "0A 01 6E 22 02 0A 00");
  target.export_type = AzureRawExport{};
  azure.direction = AzureExport{target};
  EXPECT_EQ(to_hex(encode_azure_connector_worker_configuration_length_delimited(azure)),
            "0C 0A 01 63 1A 07 0A 05 0A 01 6E 1A 00");

  S3Upload upload;
  upload.dependency = "u";
  upload.upload_type = S3ZipUpload{S3ZipAllFiles{}};
  EXPECT_EQ(to_hex(encode(upload)), "0A 01 75 12 02 12 00");
  upload.upload_type = S3ZipUpload{};
  EXPECT_EQ(to_hex(encode(upload)), "0A 01 75 12 00");
  upload.upload_type = S3RawUpload{"k"};
  EXPECT_EQ(to_hex(encode(upload)), "0A 01 75 1A 03 0A 01 6B");
  // The default-constructed upload is kept as the empty entry `22 00`, and the default credentials
  // and empty label each leave a tag. The provider is still at its default here and is omitted.
  S3SinkWorkerConfiguration s3;
  s3.endpoint = "e";
  s3.uploads = {S3Upload{}};
  s3.credentials = S3DefaultCredentials{};
  s3.sink_label = "";
  EXPECT_EQ(to_hex(encode_s3_sink_worker_configuration_length_delimited(s3)),
            "09 0A 01 65 22 00 3A 00 42 00");
  s3.s3_provider = StorageProvider::Gcs;
  // Assigning the other credentials replaces the default ones, so field 7 (`3A`) disappears and
  // field 6 (`32`) takes over.
  s3.credentials = S3CredentialsDependency{"c"};
  s3.sink_label.reset();
  EXPECT_EQ(to_hex(encode(s3)), "0A 01 65 22 00 28 01 32 03 0A 01 63");

  PublishedDataRoomSettings settings;
  settings.data_room_kind = PublishedDataRoomKind::MediaInsights;
  EXPECT_EQ(to_hex(encode_published_data_room_settings_length_delimited(settings)), "02 20 04");
  // The flags are set after the kind but come out before it, because the bytes follow field order
  // and not the order of assignment.
  settings.show_organization_logo = true;
  settings.require_password = true;
  EXPECT_EQ(to_hex(encode_length_delimited(settings)), "06 10 01 18 01 20 04");
}

}  // namespace
}  // namespace pvl::wire::wire_messages_test
