#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/compile_error.h"
#include "common/hex.h"
#include "data_science/family_v4/family_helpers.h"
#include "data_science/version_compile.h"
#include "family_v4_fixtures.h"

namespace pvl::data_science::family_v4::data_science_family_v4_commit_test {
namespace {

using namespace family_v4_test;

constexpr std::string_view kRoomIdHex = "0a0B";  // digits of either case
const std::string kRoomId("\x0a\x0b", 2);

// An interactive room with a raw leaf and the participants a@x (data owner of it) and b@x.
ContextOf<4> base_context() {
  return compile_data_science_data_room<4>(
             read_room(interactive_room_json(configuration_json(
                 R"([{"user":"a@x","permissions":[{"dataOwner":{"nodeId":"raw"}}]},{"user":"b@x","permissions":[]}])",
                 cat({"[", raw_leaf_json("raw", "Raw"), "]"}), standard_enclaves_json()))))
      .commit_context;
}

std::string pin_hex(const std::string& pin) {
  return hex_encode(pin);
}
std::string initial_pin_hex() {
  return pin_hex(initial_history_pin(kRoomId));
}

std::string sql_over(std::string_view id, std::string_view dependency) {
  return computation_json(
      id, cat({"Node ", id}), "sql",
      cat({R"({"specificationId":"sql","statement":"S","dependencies":[{"tableName":"t","nodeId":")",
           dependency, R"("}]})"}));
}

std::string commit_adding(std::string_view node_id, std::string_view pin, std::string_view analysts = "[]",
                          std::string_view room_id = kRoomIdHex, std::string_view enclaves = "[]") {
  return commit_json(cat({"c-", node_id}), room_id, pin, sql_over(node_id, "raw"), analysts, enclaves);
}

std::string failure(const std::string& commit, ContextOf<4> context) {
  try {
    compile_data_science_commit<4>(read_commit(commit), std::move(context));
  } catch (const CompileError& error) {
    return error.message();
  }
  return "compiled";
}

// "Add(id)" or "Change(id)" per modification.
std::vector<std::string> modifications_of(const wire::ConfigurationCommit& commit) {
  std::vector<std::string> out;
  for (const auto& m : commit.modifications) {
    if (const auto* add = std::get_if<wire::AddModification>(&m.modification))
      out.push_back("Add(" + add->element->id + ")");
    if (const auto* change = std::get_if<wire::ChangeModification>(&m.modification))
      out.push_back("Change(" + change->element->id + ")");
  }
  return out;
}

std::size_t permission_count(const wire::ConfigurationCommit& commit, std::size_t index) {
  const auto& m = commit.modifications.at(index).modification;
  const auto* add = std::get_if<wire::AddModification>(&m);
  const auto& element = add != nullptr ? *add->element : *std::get<wire::ChangeModification>(m).element;
  return std::get<wire::UserPermission>(element.element).permissions.size();
}

TEST(FamilyV4Commit, FirstCommitAgainstTheInitialPin) {
  const ContextOf<4> before = base_context();
  const auto result = compile_data_science_commit<4>(
      read_commit(commit_adding("q", initial_pin_hex(), R"(["b@x","new@x"])", kRoomIdHex,
                                cat({"[", enclave_json("extra", 7), "]"}))),
      before);
  const wire::ConfigurationCommit& commit = result.configuration_commit;
  EXPECT_EQ(commit.id, "c-q");
  EXPECT_EQ(commit.name, "Commit c-q");
  EXPECT_EQ(commit.data_room_id, kRoomId);
  EXPECT_EQ(commit.data_room_history_pin, initial_history_pin(kRoomId));
  EXPECT_EQ(modifications_of(commit),
            (std::vector<std::string>{"Add(extra)", "Add(q)", "Add(participant_new@x)",
                                      "Change(participant_b@x)"}));
  // Defaults of an interactive room (9) and the two analyst entries.
  EXPECT_EQ(permission_count(commit, 2), 11u);
  EXPECT_EQ(permission_count(commit, 3), 11u);

  const ContextOf<4>& after = result.commit_context;
  ASSERT_EQ(after.applied_commits.size(), 1u);
  // H1 = SHA-256(D || SHA-256(E1)), computed here independently of the pin builder.
  const std::string inner = hex_decode(sha256_hex_of(wire::encode(commit)));
  EXPECT_EQ(after.applied_commits[0].history_pin, hex_decode(sha256_hex_of(kRoomId + inner)));
  EXPECT_EQ(*after.applied_commits[0].commit,
            read_commit(commit_adding("q", initial_pin_hex(), R"(["b@x","new@x"])", kRoomIdHex,
                                      cat({"[", enclave_json("extra", 7), "]"}))));
  EXPECT_TRUE(after.nodes.contains("q"));
  EXPECT_EQ(after.enclave_specifications.at("extra"), 7u);
  ASSERT_EQ(after.participants.size(), 3u);
  EXPECT_EQ(after.participants[2].user, "new@x");
  EXPECT_EQ(after.participants[1].permissions.to_vector(),
            (std::vector<ParticipantPermission>{AnalystPermission{"q"}}));
  // The state after the commit shows all three users; the one before shows no new user.
  for (const char* user : {"a@x", "b@x", "new@x"})
    EXPECT_NE(participant_at_state(after, 1, user), nullptr) << user;
  EXPECT_EQ(participant_at_state(after, 0, "new@x"), nullptr);
  EXPECT_EQ(participant_at_state(after, 1, "b@x")->permissions.size(), 1u);
  EXPECT_TRUE(participant_at_state(after, 0, "b@x")->permissions.empty());
  EXPECT_EQ(after.initial_participants, before.initial_participants);
  // The context passed in is a copy: it holds nothing of the commit.
  EXPECT_FALSE(before.nodes.contains("q"));
  EXPECT_TRUE(before.applied_commits.empty());
}

TEST(FamilyV4Commit, ErrorsInOrder) {
  ContextOf<4> applied = base_context();
  applied =
      compile_data_science_commit<4>(read_commit(commit_adding("q", initial_pin_hex())), std::move(applied))
          .commit_context;
  const std::string latest = pin_hex(applied.applied_commits.back().history_pin);
  std::string bad_g(64, '0');
  bad_g[10] = 'g';
  const std::string post =
      computation_json("p", "P", "post", R"({"specificationId":"s","dependency":"d","useMockBackend":true})");
  struct Case {
    std::string commit;
    bool with_applied;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {commit_adding("n", "zz", "[]", "abc"), false,
       "Failed to decode enclave_data_room_id: Odd number of digits"},
      {commit_adding("n", "0x", "[]", "0g"), false,
       "Failed to decode enclave_data_room_id: Invalid character 'g' at position 1"},
      {commit_adding("n", "0x00"), false,
       "Failed to decode history_pin: Invalid character 'x' at position 1"},
      {commit_adding("n", bad_g), false,
       "Failed to decode history_pin: Invalid character 'g' at position 10"},
      {commit_adding("n", ""), false, "History pin does not refer to an existing history"},
      {commit_adding("n", initial_pin_hex().substr(2)), false,
       "History pin does not refer to an existing history"},
      {commit_adding("n", initial_pin_hex() + "00"), false,
       "History pin does not refer to an existing history"},
      {commit_adding("raw", initial_pin_hex()), false, "Node with id raw already exists"},
      {commit_adding("q", latest), true, "Node with id q already exists"},
      {commit_adding("q", initial_pin_hex()), true,
       "Merge conflict: Trying to add node that was added previously"},
      {commit_adding("raw", initial_pin_hex()), true,
       "Merge conflict: Trying to add node that was added previously"},
      {commit_adding("n", initial_pin_hex(), "[]", kRoomIdHex,
                     R"([{"id":"bad","attestationProtoBase64":"-","workerProtocol":1}])"),
       false, "Failed to decode base64 attestation spec 'bad': Invalid byte 45, offset 0."},
      {commit_json("c", kRoomIdHex, initial_pin_hex(), post), false,
       "Post computation nodes no longer supported"},
      // A context that holds applied commits belongs to its room: another room's id,
      // with the initial pin of that id, names no history of it.
      {commit_adding("n", pin_hex(initial_history_pin("\x0c")), "[]", "0c"), true,
       "History pin does not refer to an existing history"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure(c.commit, c.with_applied ? applied : base_context()), c.expected) << c.commit;
  }
  // Without applied commits any room id starts its own history.
  EXPECT_EQ(failure(commit_adding("n", pin_hex(initial_history_pin("")), "[]", ""), base_context()),
            "compiled");
}

// A merge on a state between others reads each user's record as it was in that state:
// the grants before it, none after.
TEST(FamilyV4Commit, MergeOnAMiddlePinReadsTheRecordsOfThatState) {
  ContextOf<4> context = base_context();
  std::vector<std::string> pins = {initial_history_pin(kRoomId)};
  const std::vector<std::pair<std::string, std::string>> commits = {
      {"q1", R"(["b@x"])"}, {"q2", R"(["b@x"])"}, {"q3", R"(["b@x","c@x"])"}};
  for (const auto& [node, analysts] : commits) {
    context = compile_data_science_commit<4>(read_commit(commit_adding(node, pin_hex(pins.back()), analysts)),
                                             std::move(context))
                  .commit_context;
    pins.push_back(context.applied_commits.back().history_pin);
  }
  for (std::size_t state = 0; state < pins.size(); ++state) {
    const auto merged = compile_data_science_commit<4>(
        read_commit(commit_adding("r", pin_hex(pins[state]), R"(["b@x","c@x"])")), context);
    // b@x: the defaults (9), two entries per grant up to the state, and r.
    const std::size_t b = 9 + 2 * state + 2;
    // c@x joined in the third commit: before that, it is added with the defaults and r.
    const std::string c = state < 3 ? "Add(participant_c@x)" : "Change(participant_c@x)";
    const std::vector<std::string> expected =
        state < 3 ? std::vector<std::string>{"Add(r)", c, "Change(participant_b@x)"}
                  : std::vector<std::string>{"Add(r)", "Change(participant_b@x)", c};
    EXPECT_EQ(modifications_of(merged.configuration_commit), expected) << state;
    EXPECT_EQ(permission_count(merged.configuration_commit, state < 3 ? 2 : 1), b) << state;
    EXPECT_EQ(permission_count(merged.configuration_commit, state < 3 ? 1 : 2), state < 3 ? 11u : 13u)
        << state;
    for (std::size_t k = 0; k <= 3; ++k) {
      const auto record = participant_at_state(context, k, "b@x");
      ASSERT_NE(record, nullptr);
      EXPECT_EQ(record->permissions.size(), k) << k;
    }
  }
}

// A commit compiled only to bytes, each element encoded as soon as it is built, gives
// the bytes of the commit compiled as a message: added elements (enclave specification,
// node, new users) first, then changed users, on the latest pin and on an older one.
TEST(FamilyV4Commit, EncodedOnlyGivesTheBytesOfTheMessage) {
  ContextOf<4> context = base_context();
  context = compile_data_science_commit<4>(read_commit(commit_adding("q", initial_pin_hex(), R"(["b@x"])")),
                                           std::move(context))
                .commit_context;
  const std::string latest = pin_hex(context.applied_commits.back().history_pin);
  for (const std::string& pin : {latest, initial_pin_hex()}) {
    const std::string text = commit_adding("r", pin, R"(["b@x","new@x","a@x","b@x","new@x"])", kRoomIdHex,
                                           cat({"[", enclave_json("extra", 7), "]"}));
    const auto messages = compile_data_science_commit<4>(read_commit(text), context);
    const auto encoded =
        compile_data_science_commit<4>(read_commit(text), context, family_v4::CommitsAs::Encoded);
    EXPECT_EQ(encoded.encoded_commit, messages.encoded_commit) << pin;
    EXPECT_EQ(encoded.encoded_commit, wire::encode_length_delimited(messages.configuration_commit)) << pin;
    EXPECT_EQ(modifications_of(messages.configuration_commit).size(), 7u) << pin;
    EXPECT_TRUE(encoded.configuration_commit.modifications.empty()) << pin;
    EXPECT_EQ(encoded.commit_context, messages.commit_context) << pin;
  }
}

// A room whose later commits name older pins compiles as its commits applied one at a
// time: the room compile indexes its pins only when a commit names an older one, and
// leaves the index complete.
TEST(FamilyV4Commit, RoomWithMergesMatchesCommitsAppliedOneByOne) {
  const std::string configuration = configuration_json(
      R"([{"user":"a@x","permissions":[{"dataOwner":{"nodeId":"raw"}}]},{"user":"b@x","permissions":[]}])",
      cat({"[", raw_leaf_json("raw", "Raw"), "]"}), standard_enclaves_json());
  ContextOf<4> context = base_context();
  std::vector<std::string> pins = {initial_history_pin(kRoomId)};
  std::vector<std::string> commits;
  std::vector<wire::ConfigurationCommit> expected;
  // Each commit names the pin two states back (the initial one for the first two).
  for (const char* node : {"q1", "q2", "q3", "q4", "q5"}) {
    const std::string pin = pins[pins.size() >= 2 ? pins.size() - 2 : 0];
    commits.push_back(commit_adding(node, pin_hex(pin), R"(["b@x","new@x"])"));
    auto applied = compile_data_science_commit<4>(read_commit(commits.back()), std::move(context));
    expected.push_back(std::move(applied.configuration_commit));
    context = std::move(applied.commit_context);
    pins.push_back(context.applied_commits.back().history_pin);
  }
  std::string list = "[";
  for (const std::string& commit : commits) list += (list.size() > 1 ? "," : "") + commit;
  const auto room =
      compile_data_science_data_room<4>(read_room(interactive_room_json(configuration, list + "]")));
  EXPECT_EQ(room.commits, expected);
  EXPECT_EQ(room.commit_context, context);
  EXPECT_TRUE(room.commit_context.unindexed.empty());
  EXPECT_EQ(room.commit_context.applied_by_pin.size(), 5u);
}

TEST(FamilyV4Commit, MergeOnAnOlderPinUsesThePinnedParticipants) {
  ContextOf<4> context = base_context();
  // Commit 1 (initial pin) makes b@x analyst of q and adds late@x.
  context = compile_data_science_commit<4>(
                read_commit(commit_adding("q", initial_pin_hex(), R"(["b@x","late@x"])")), std::move(context))
                .commit_context;
  const std::string pin_after_first = context.applied_commits.back().history_pin;
  // Commit 2, written against the initial state too, adds r for a@x, b@x and late@x.
  const auto merged = compile_data_science_commit<4>(
      read_commit(commit_adding("r", initial_pin_hex(), R"(["a@x","b@x","late@x"])")), context);
  EXPECT_EQ(modifications_of(merged.configuration_commit),
            (std::vector<std::string>{"Add(r)", "Add(participant_late@x)", "Change(participant_a@x)",
                                      "Change(participant_b@x)"}));
  // late@x joined after the pinned state: its element holds the defaults and r alone.
  EXPECT_EQ(permission_count(merged.configuration_commit, 1), 11u);
  // a@x at the pinned state: defaults, its data-owner entries (3) and r.
  EXPECT_EQ(permission_count(merged.configuration_commit, 2), 14u);
  // b@x at the pinned state had nothing of its own: the analyst entries of q are left out.
  EXPECT_EQ(permission_count(merged.configuration_commit, 3), 11u);
  // The context keeps every grant.
  EXPECT_EQ(merged.commit_context.participants[1].permissions.to_vector(),
            (std::vector<ParticipantPermission>{AnalystPermission{"q"}, AnalystPermission{"r"}}));
  EXPECT_EQ(merged.configuration_commit.data_room_history_pin, initial_history_pin(kRoomId));
  EXPECT_NE(merged.commit_context.applied_commits.back().history_pin, pin_after_first);

  // The same commit against the latest pin changes b@x with everything it holds.
  const auto latest = compile_data_science_commit<4>(
      read_commit(commit_adding("r", pin_hex(pin_after_first), R"(["b@x","b@x"])")), context);
  EXPECT_EQ(modifications_of(latest.configuration_commit),
            (std::vector<std::string>{"Add(r)", "Change(participant_b@x)", "Change(participant_b@x)"}));
  EXPECT_EQ(permission_count(latest.configuration_commit, 2), 9u + 6u);
}

// A user that the configuration lists twice: commits extend the first entry, while the
// participants of every state (the initial one included) show the last.
TEST(FamilyV4Commit, UserListedTwiceGrowsTheFirstEntryAndStatesShowTheLast) {
  ContextOf<4> context = compile_data_science_data_room<4>(
                             read_room(interactive_room_json(configuration_json(
                                 R"([{"user":"a@x","permissions":[{"dataOwner":{"nodeId":"raw"}}]},)"
                                 R"({"user":"b@x","permissions":[]},{"user":"a@x","permissions":[]}])",
                                 cat({"[", raw_leaf_json("raw", "Raw"), "]"}), standard_enclaves_json()))))
                             .commit_context;
  const auto first = compile_data_science_commit<4>(
      read_commit(commit_adding("q", initial_pin_hex(), R"(["a@x"])")), context);
  EXPECT_EQ(modifications_of(first.configuration_commit),
            (std::vector<std::string>{"Add(q)", "Change(participant_a@x)"}));
  // Defaults (9), the data-owner entries of raw (3) and the analyst entries of q (2).
  EXPECT_EQ(permission_count(first.configuration_commit, 1), 14u);
  const ContextOf<4>& after = first.commit_context;
  EXPECT_EQ(after.participants[0].permissions.to_vector(),
            (std::vector<ParticipantPermission>{DataOwnerPermission{"raw"}, AnalystPermission{"q"}}));
  EXPECT_TRUE(after.participants[2].permissions.empty());
  EXPECT_TRUE(participant_at_state(after, 1, "a@x")->permissions.empty());
  EXPECT_TRUE(after.initial_participants.at("a@x").permissions.empty());

  // A merge against the initial state sees the last entry: nothing but the new grant.
  const auto merged =
      compile_data_science_commit<4>(read_commit(commit_adding("r", initial_pin_hex(), R"(["a@x"])")), after);
  EXPECT_EQ(modifications_of(merged.configuration_commit),
            (std::vector<std::string>{"Add(r)", "Change(participant_a@x)"}));
  EXPECT_EQ(permission_count(merged.configuration_commit, 1), 11u);
  EXPECT_EQ(merged.commit_context.participants[0].permissions.size(), 3u);
  // The context passed in is unchanged.
  EXPECT_EQ(after.participants[0].permissions.size(), 2u);
  EXPECT_EQ(after.applied_commits.size(), 1u);
}

TEST(FamilyV4Commit, RepeatedCompileIsDeterministicAndNewAnalystTwice) {
  const ContextOf<4> context = base_context();
  const std::string commit = commit_adding("q", initial_pin_hex(), R"(["new@x","new@x"])");
  const auto first = compile_data_science_commit<4>(read_commit(commit), context);
  const auto second = compile_data_science_commit<4>(read_commit(commit), context);
  EXPECT_EQ(first.configuration_commit, second.configuration_commit);
  EXPECT_EQ(first.commit_context, second.commit_context);
  EXPECT_EQ(modifications_of(first.configuration_commit),
            (std::vector<std::string>{"Add(q)", "Add(participant_new@x)", "Change(participant_new@x)"}));
  EXPECT_EQ(permission_count(first.configuration_commit, 2), 13u);
}

TEST(FamilyV4Commit, InteractiveRoomCompilesItsCommitsInOrder) {
  const std::string configuration =
      configuration_json(R"([{"user":"a@x","permissions":[]}])", cat({"[", raw_leaf_json("raw", "Raw"), "]"}),
                         standard_enclaves_json());
  const std::string commits =
      cat({"[", commit_adding("q", initial_pin_hex()), ",", commit_adding("r", "00"), "]"});
  try {
    compile_data_science_data_room<4>(read_room(interactive_room_json(configuration, commits)));
    FAIL() << "compiled";
  } catch (const CompileError& error) {
    EXPECT_EQ(error.message(), "History pin does not refer to an existing history");
  }
  const auto one = compile_data_science_data_room<4>(read_room(
      interactive_room_json(configuration, cat({"[", commit_adding("q", initial_pin_hex()), "]"}))));
  ASSERT_EQ(one.commits.size(), 1u);
  EXPECT_EQ(one.commit_context.applied_commits.size(), 1u);
  const std::string inner = hex_decode(sha256_hex_of(wire::encode(one.commits[0])));
  EXPECT_EQ(one.commit_context.applied_commits[0].history_pin, hex_decode(sha256_hex_of(kRoomId + inner)));
}

}  // namespace
}  // namespace pvl::data_science::family_v4::data_science_family_v4_commit_test
