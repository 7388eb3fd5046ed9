/*
 * Checks that data rooms and commits compiled from their JSON documents verify against those
 * documents, and that altered ones are refused. The helpers build rooms whose commits are chained:
 * a commit carries the pin of the history before it, so the second pin is obtained by compiling a
 * room that holds the first commit. A refusal is either a compile failure of the document or a
 * mismatch text, which shows the given messages as expected and the compiled ones as got. The last
 * test covers the upgrade to V5 by comparing JSON text and fields before and after.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/hex.h"
#include "data_science/family_v4/family_helpers.h"
#include "data_science/upgrade.h"
#include "data_science/verification_error.h"
#include "data_science/version_compile.h"
#include "family_v4_fixtures.h"
#include "json/document.h"

namespace pvl::data_science::family_v4::data_science_family_v4_verify_test {
namespace {

using namespace family_v4_test;

// Hex form of the bytes 0x0a 0x0b. The tests pass the same two bytes raw to initial_history_pin,
// so both spellings must change together or the first commit's pin no longer fits the room.
const std::string kRoomIdHex = "0a0b";

// The node "q" reads the leaf "raw" as table "t", and the enclave "sql" is the one that "q" and
// the nodes of the later commits name. Removing it would make those nodes fail to compile.
std::string small_configuration() {
  return configuration_json(
      R"([{"user":"a@x","permissions":[{"dataOwner":{"nodeId":"raw"}}]}])",
      cat({"[", raw_leaf_json("raw", "Raw"), ",",
           computation_json(
               "q", "Q", "sql",
               R"({"specificationId":"sql","statement":"S","dependencies":[{"tableName":"t","nodeId":"raw"}]})"),
           "]"}),
      cat({"[", enclave_json("sql", 2), "]"}));
}

// Gets the pin by compiling the room with the first commit alone and taking the pin recorded after
// the last applied commit. A first commit that does not compile throws here, before a second one
// can be built.
std::string second_commit_pin(const std::string& configuration, const std::string& first_commit) {
  const auto compiled = compile_data_science_data_room<4>(
      read_room(interactive_room_json(configuration, cat({"[", first_commit, "]"}))));
  return hex_encode(compiled.commit_context.applied_commits.back().history_pin);
}

// The id serves as node id and node name, and the commit id gets a prefix: "c1" gives the commit
// "c-c1" that adds the node "c1". The analysts argument is spliced in as JSON, so it must be a
// complete array such as ["a@x"].
std::string commit_adding(std::string_view id, std::string_view pin, std::string_view analysts) {
  return commit_json(
      cat({"c-", id}), kRoomIdHex, pin,
      computation_json(id, id, "sql", R"({"specificationId":"sql","statement":"T","dependencies":[]})"),
      analysts);
}

// An interactive room with two commits.
std::string interactive_room() {
  const std::string configuration = small_configuration();
  // The length 2 is given because the pin is computed over the raw room id bytes, not over the hex
  // text.
  const std::string first =
      commit_adding("c1", hex_encode(initial_history_pin(std::string("\x0a\x0b", 2))), R"(["a@x"])");
  // The second pin depends on the exact text of the first commit, so a change to the first moves
  // the second with it.
  const std::string second = commit_adding("c2", second_commit_pin(configuration, first), R"(["b@x"])");
  return interactive_room_json(configuration, cat({"[", first, ",", second, "]"}));
}

// Turns the outcome into text so that tests can compare it: the error message, or "verified" when
// nothing is thrown. Exceptions other than VerificationError pass through and fail the test.
std::string verify_room_failure(const wire::DataRoom& room,
                                const std::vector<wire::ConfigurationCommit>& commits,
                                const std::string& json) {
  try {
    verify_data_science_data_room<4>(room, commits, read_room(json));
  } catch (const VerificationError& error) {
    return error.message();
  }
  return "verified";
}

// Success also returns the room, which must equal the document as read, for a static room as well
// as for one with commits.
TEST(FamilyV4Verify, CompiledRoomsVerify) {
  for (const std::string& json : {static_room_json(small_configuration()), interactive_room()}) {
    const auto compiled = compile_data_science_data_room<4>(read_room(json));
    const auto room = verify_data_science_data_room<4>(compiled.data_room, compiled.commits, read_room(json));
    EXPECT_EQ(room, read_room(json));
  }
}

TEST(FamilyV4Verify, RoomMismatchShowsBothPairs) {
  const std::string json = interactive_room();
  const auto compiled = compile_data_science_data_room<4>(read_room(json));
  ASSERT_EQ(compiled.commits.size(), 2u);
  wire::DataRoom changed = compiled.data_room;
  changed.description = "other";
  const std::string text = verify_room_failure(changed, compiled.commits, json);
  // A pair of references renders the room and its commits as one tuple without copying them, in
  // the form that the mismatch text uses.
  const std::string got =
      wire::render_compact(std::pair<const wire::DataRoom&, const std::vector<wire::ConfigurationCommit>&>(
          compiled.data_room, compiled.commits));
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with".
  EXPECT_EQ(text.rfind("Expected: (DataRoom { id: \"room-1\", name: \"Room One\", description: \"other\"", 0),
            0u)
      << text.substr(0, 200);
  // The 10 is the length of " but got: ", so the substring starts at the separator and runs to the
  // end of the text. This holds the compiled side to its full rendering, with nothing after it.
  EXPECT_EQ(text.substr(text.size() - got.size() - 10), " but got: " + got);
  // Fewer commits than the room holds, or the commits swapped, do not verify.
  EXPECT_EQ(verify_room_failure(compiled.data_room, {compiled.commits[0]}, json).rfind("Expected: ", 0), 0u);
  EXPECT_EQ(verify_room_failure(compiled.data_room, {compiled.commits[1], compiled.commits[0]}, json)
                .rfind("Expected: ", 0),
            0u);
  // Dropping an optional field counts as a mismatch just as a changed value does.
  wire::DataRoom ungoverned = compiled.data_room;
  ungoverned.governance_protocol.reset();
  EXPECT_EQ(verify_room_failure(ungoverned, compiled.commits, json).rfind("Expected: ", 0), 0u);
}

// The pin "00" matches no history of the room, so compiling the document fails before a comparison
// takes place. An empty room and an empty commit list are therefore enough as the given side.
TEST(FamilyV4Verify, RoomThatDoesNotCompile) {
  const std::string json =
      interactive_room_json(small_configuration(), cat({"[", commit_adding("x", "00", "[]"), "]"}));
  EXPECT_EQ(verify_room_failure(wire::DataRoom{}, {}, json),
            "encoding to encoded type failed: History pin does not refer to an existing history");
}

// Every single-byte change of the encoded room or of a commit fails to decode, decodes to
// the same message (a boolean varint of another non-zero value), or fails verification
// with the mismatch text.
TEST(FamilyV4Verify, AnySingleByteChangeFails) {
  const std::string json = interactive_room();
  const auto compiled = compile_data_science_data_room<4>(read_room(json));
  const std::string room_bytes = wire::encode(compiled.data_room);
  const std::string commit_bytes = wire::encode(compiled.commits[1]);
  // Counts the changes that decode to a different message and so reach verification. Without it
  // the loops could pass with decoding failures alone.
  std::size_t verified_changes = 0;
  for (std::size_t i = 0; i < room_bytes.size(); ++i) {
    std::string changed = room_bytes;
    // Flipping one bit always yields a different byte: 0x61 becomes 0x41, and 0x01 becomes 0x21.
    changed[i] = static_cast<char>(changed[i] ^ 0x20);
    wire::DataRoom decoded;
    try {
      decoded = wire::decode<wire::DataRoom>(changed);
    } catch (const Error&) {
      continue;
    }
    if (decoded == compiled.data_room) {
      // A true flag is stored as varint 1; the flip makes it 0x21, or 33, which still decodes to
      // true. Another original value here would mean that a real change went unnoticed.
      EXPECT_EQ(static_cast<unsigned char>(room_bytes[i]), 1u) << "byte " << i;
      continue;
    }
    ++verified_changes;
    EXPECT_EQ(verify_room_failure(decoded, compiled.commits, json).rfind("Expected: ", 0), 0u)
        << "byte " << i;
  }
  for (std::size_t i = 0; i < commit_bytes.size(); ++i) {
    std::string changed = commit_bytes;
    changed[i] = static_cast<char>(changed[i] ^ 0x20);
    wire::ConfigurationCommit decoded;
    try {
      decoded = wire::decode<wire::ConfigurationCommit>(changed);
    } catch (const Error&) {
      continue;
    }
    if (decoded == compiled.commits[1]) {
      EXPECT_EQ(static_cast<unsigned char>(commit_bytes[i]), 1u) << "commit byte " << i;
      continue;
    }
    ++verified_changes;
    // The first commit stays untouched, so the mismatch can come only from the altered second one.
    EXPECT_EQ(
        verify_room_failure(compiled.data_room, {compiled.commits[0], decoded}, json).rfind("Expected: ", 0),
        0u)
        << "commit byte " << i;
  }
  // The counter sums both loops, while the bound is half of the room's bytes alone.
  EXPECT_GT(verified_changes, room_bytes.size() / 2);
}

TEST(FamilyV4Verify, CommitVerification) {
  const std::string configuration = small_configuration();
  // The context comes from a room built without commits, which is the history that the initial pin
  // below refers to.
  const ContextOf<4> context =
      compile_data_science_data_room<4>(read_room(interactive_room_json(configuration))).commit_context;
  const std::string json =
      commit_adding("c1", hex_encode(initial_history_pin(std::string("\x0a\x0b", 2))), R"(["a@x","n@x"])");
  const auto compiled = compile_data_science_commit<4>(read_commit(json), context);
  // Through the encoding and back.
  const auto decoded = wire::decode_length_delimited<wire::ConfigurationCommit>(
      wire::encode_length_delimited(compiled.configuration_commit));
  EXPECT_EQ(verify_data_science_commit<4>(decoded, read_commit(json), context), read_commit(json));

  // The context is a parameter because the last check verifies against a later one. Both returns
  // must have the type std::string, since a lambda deduces a single return type.
  auto verify_failure = [&](const wire::ConfigurationCommit& given, const ContextOf<4>& against) {
    try {
      verify_data_science_commit<4>(given, read_commit(json), against);
    } catch (const VerificationError& error) {
      return error.message();
    }
    return std::string("verified");
  };
  wire::ConfigurationCommit pinned = decoded;
  // Flipping the lowest bit of the first pin byte keeps the length, so the two renderings differ
  // in one number.
  pinned.data_room_history_pin[0] = static_cast<char>(pinned.data_room_history_pin[0] ^ 1);
  const std::string text = verify_failure(pinned, context);
  EXPECT_EQ(text, "Expected: " + wire::render_compact(pinned) + " but got: " + wire::render_compact(decoded));
  EXPECT_EQ(
      text.rfind(
          "Expected: ConfigurationCommit { id: \"c-c1\", name: \"Commit c-c1\", data_room_id: [10, 11], "
          "data_room_history_pin: [",
          0),
      0u);

  // The modifications are the same but in another order, and order is part of what is compared.
  wire::ConfigurationCommit reordered = decoded;
  std::swap(reordered.modifications[0], reordered.modifications[1]);
  EXPECT_EQ(verify_failure(reordered, context).rfind("Expected: ", 0), 0u);

  // This context already contains the node "c1", so adding it again is a merge conflict, reported
  // while compiling and not as a mismatch.
  EXPECT_EQ(verify_failure(decoded, compiled.commit_context),
            "encoding to encoded type failed: Merge conflict: Trying to add node that was added previously");
}

TEST(FamilyV4Upgrade, ToV5CarriesEverythingAndAddsTheFlag) {
  const std::string static_json = static_room_json(configuration_json(
      R"([{"user":"a@x","permissions":[{"manager":{}}]}])", cat({"[", raw_leaf_json("raw", "Raw"), "]"}),
      cat({"[", enclave_json("e", 3), "]"}), true, R"("AQID")"));
  const DataScienceDataRoomV5 upgraded = upgrade_data_science_data_room<4>(read_room(static_json));
  const std::string written = json::to_text(upgraded);
  std::string expected = json::to_text(read_room(static_json));
  // The text ends in two closing braces, one for the configuration and one for the object around
  // it. Inserting before them makes the new flag the last key of the configuration:
  // {"static":{"a":1}} would become {"static":{"a":1,"flag":false}}.
  expected.insert(expected.size() - 2, R"(,"enableAllowEmptyFilesInValidation":false)");
  EXPECT_EQ(written, expected);

  const std::string interactive = interactive_room();
  const auto room = upgrade_data_science_data_room<4>(read_room(interactive));
  const auto& upgraded_interactive = std::get<InteractiveDataScienceDataRoomV5>(room);
  // Kept in a named variable because the reference taken from it next would dangle if it pointed
  // into a temporary.
  const DataScienceDataRoomV4 original_room = read_room(interactive);
  const auto& original = std::get<InteractiveDataScienceDataRoomV4>(original_room);
  // Stops the test on a wrong count, since the loop below indexes both commits.
  ASSERT_EQ(upgraded_interactive.commits.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(upgraded_interactive.commits[i].id, original.commits[i].id);
    EXPECT_EQ(upgraded_interactive.commits[i].history_pin, original.commits[i].history_pin);
    EXPECT_EQ(upgraded_interactive.commits[i].enclave_data_room_id, original.commits[i].enclave_data_room_id);
    EXPECT_EQ(upgraded_interactive.commits[i].kind, original.commits[i].kind);
  }
  EXPECT_FALSE(upgraded_interactive.initial_configuration.enable_allow_empty_files_in_validation);
  EXPECT_EQ(upgraded_interactive.enable_automerge_feature, original.enable_automerge_feature);
}

}  // namespace
}  // namespace pvl::data_science::family_v4::data_science_family_v4_verify_test
