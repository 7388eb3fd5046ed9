/*
 * Compiles small room descriptions with compile_data_science_data_room<4> and checks the data
 * room, commit list and commit context that come out. Fixture builders assemble the configuration
 * as JSON text, a second builder wraps it as a static or interactive room, and read_room parses it
 * for the compiler. Helpers flatten the compiled elements and permissions into string lists, so a
 * test can compare content, order and repeats in a single assertion. Failing rooms go through a
 * helper that turns a thrown CompileError into its message, which is compared as text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/compile_error.h"
#include "data_science/version_compile.h"
#include "family_v4_fixtures.h"

namespace pvl::data_science::family_v4::data_science_family_v4_room_test {
namespace {

using namespace family_v4_test;

// A permission as "Execute(id)", "Retrieve(id)", "LeafCrud(id)" or its field number.
std::string describe(const wire::Permission& permission) {
  // get_if yields null when the variant holds another alternative, so each test falls through to
  // the next. Only these three kinds are spelled out with the id they apply to.
  if (const auto* p = std::get_if<wire::ExecuteComputePermission>(&permission.permission))
    return cat({"Execute(", p->compute_node_id, ")"});
  if (const auto* p = std::get_if<wire::RetrieveComputeResultPermission>(&permission.permission))
    return cat({"Retrieve(", p->compute_node_id, ")"});
  if (const auto* p = std::get_if<wire::LeafCrudPermission>(&permission.permission))
    return cat({"LeafCrud(", p->leaf_node_id, ")"});
  // The number is the zero-based position of the alternative in the variant. Bare numbers such as
  // "5" or "13" in the expected lists therefore change if alternatives are inserted or reordered.
  return std::to_string(permission.permission.index());
}

// Collects the permissions of every element with this id, in element order. Two elements sharing
// an id have their lists joined, and an id that matches nothing gives an empty list rather than an
// error. The room must have an initial configuration.
std::vector<std::string> permissions_of(const wire::DataRoom& room, std::string_view element_id) {
  std::vector<std::string> out;
  for (const auto& element : room.initial_configuration->elements) {
    if (element.id != element_id) continue;
    // std::get throws if the matching element is not a user permission, which fails the test, so
    // pass only participant element ids.
    const auto& user = std::get<wire::UserPermission>(element.element);
    // Checked here so that each test listing permissions also verifies that the participant is
    // tied to the room's single authentication element.
    EXPECT_EQ(user.authentication_method_id, "authentication_method");
    for (const auto& permission : user.permissions) out.push_back(describe(permission));
  }
  return out;
}

// Keeps order and duplicates, so comparing the result pins both the sequence of elements and any
// repeated ids.
std::vector<std::string> ids_of(const wire::DataRoom& room) {
  std::vector<std::string> ids;
  for (const auto& e : room.initial_configuration->elements) ids.push_back(e.id);
  return ids;
}

// Reading happens inside the try as well, so a CompileError raised while parsing is reported the
// same way. Any other exception type escapes and fails the calling test.
std::string compile_failure(const std::string& room_json) {
  try {
    compile_data_science_data_room<4>(read_room(room_json));
  } catch (const CompileError& error) {
    return error.message();
  }
  // A room that unexpectedly compiles yields this word, which matches none of the expected
  // messages, so the comparison still fails.
  return "compiled";
}

// The config value is itself JSON stored as a string, hence the escaped quotes inside the raw
// literal. The node depends on one raw leaf and one table leaf, so both kinds of dependency are
// exercised.
const std::string kMatch = computation_json(
    "m", "Match", "match",
    R"({"staticContentSpecificationId":"static","specificationId":"python","output":"","dependencies":["raw","tab"],)"
    R"("config":"{\"query\":{\"var\":\"x\"}}","enableLogsOnError":true,"enableLogsOnSuccess":true})");

TEST(FamilyV4Room, StaticRoomElementOrderAndContext) {
  // The two dataOwner entries are split by analyst and manager on purpose to show ordering: tab is
  // listed before raw here, while the node list has raw first. The second user has no permissions,
  // which exposes what each participant gets by default.
  const std::string participants =
      R"([{"user":"a@x","permissions":[{"dataOwner":{"nodeId":"tab"}},{"analyst":{"nodeId":"m"}},{"manager":{}},)"
      R"({"dataOwner":{"nodeId":"raw"}}]},{"user":"b@x","permissions":[]}])";
  const std::string nodes =
      cat({"[", raw_leaf_json("raw", "Raw"), ",", table_leaf_json("tab", "Table"), ",", kMatch, "]"});
  const auto result = compile_data_science_data_room<4>(
      read_room(static_room_json(configuration_json(participants, nodes, standard_enclaves_json()))));
  EXPECT_EQ(result.data_room.id, "room-1");
  EXPECT_EQ(result.data_room.name, "Room One");
  EXPECT_EQ(result.data_room.description, "A test room");
  // An ASSERT, since the next check reads through the optional and must not run when it is empty.
  ASSERT_TRUE(result.data_room.governance_protocol.has_value());
  EXPECT_TRUE(
      std::holds_alternative<wire::StaticDataRoomPolicy>(result.data_room.governance_protocol->policy));
  EXPECT_TRUE(result.commits.empty());
  // Elements come out in groups: five enclave specifications, then the nodes in input order, then
  // the authentication method, then the participants. Here raw stays one element, tab expands to
  // seven and m to five, giving 5 + 1 + 7 + 5 + 1 + 2 = 21.
  EXPECT_EQ(ids_of(result.data_room), (std::vector<std::string>{"static",
                                                                "sql",
                                                                "python",
                                                                "synth",
                                                                "s3",
                                                                "raw",
                                                                "tab_leaf",
                                                                "__validation_script",
                                                                "__validation_check",
                                                                "tab_validation_config",
                                                                "tab_validation",
                                                                "tab_validation_report",
                                                                "tab_validation_check",
                                                                "m_matching_config",
                                                                "m_script",
                                                                "m_match_node",
                                                                "m_match_filter_script",
                                                                "m_match_filter_node",
                                                                "authentication_method",
                                                                "participant_a@x",
                                                                "participant_b@x"}));
  // The first seven entries are the defaults, then grants follow the order of the participant's
  // input: tab's leaf and validation, m's filter node, the manager entry, raw's leaf. The four
  // grants on tab's validation check and report come at the very end, after raw's, not beside
  // tab's other grants.
  EXPECT_EQ(permissions_of(result.data_room, "participant_a@x"),
            (std::vector<std::string>{"5",
                                      "4",
                                      "3",
                                      "7",
                                      "8",
                                      "13",
                                      "14",
                                      "LeafCrud(tab_leaf)",
                                      "Execute(tab_validation)",
                                      "Retrieve(tab_validation)",
                                      "Execute(m_match_filter_node)",
                                      "Retrieve(m_match_filter_node)",
                                      "6",
                                      "LeafCrud(raw)",
                                      "Execute(raw)",
                                      "Retrieve(raw)",
                                      "Retrieve(tab_validation_check)",
                                      "Execute(tab_validation_check)",
                                      "Retrieve(tab_validation_report)",
                                      "Execute(tab_validation_report)"}));
  // With an empty permission list only the seven defaults remain, the same prefix that the other
  // participant has.
  EXPECT_EQ(permissions_of(result.data_room, "participant_b@x"),
            (std::vector<std::string>{"5", "4", "3", "7", "8", "13", "14"}));
  // Index 18 follows from the order checked above: 5 specifications and 13 node elements occupy 0
  // to 17. Adding an element before it means updating this index.
  const auto& auth =
      std::get<wire::AuthenticationMethod>(result.data_room.initial_configuration->elements[18].element);
  EXPECT_FALSE(auth.personal_pki.has_value());
  EXPECT_EQ(auth.kx_pki->root_certificate_pem, "PEM");
  EXPECT_FALSE(auth.dcr_secret.has_value());

  const ContextOf<4>& context = result.commit_context;
  EXPECT_FALSE(context.interactive);
  EXPECT_FALSE(context.enable_development);
  EXPECT_TRUE(context.applied_commits.empty());
  // Counts the nodes as given in the input, raw, tab and m, not the 13 elements they expand to.
  EXPECT_EQ(context.nodes.size(), 3u);
  EXPECT_EQ(context.participants.size(), 2u);
  EXPECT_EQ(context.initial_participants.size(), 2u);
  EXPECT_EQ(context.enclave_specifications.at("s3"), 5u);
}

TEST(FamilyV4Room, InteractiveDevelopmentRoomGetsMergePermissions) {
  const auto result = compile_data_science_data_room<4>(read_room(
      interactive_room_json(configuration_json(R"([{"user":"a@x","permissions":[]}])", "[]", "[]", true))));
  EXPECT_TRUE(std::holds_alternative<wire::AffectedDataOwnersApprovePolicy>(
      result.data_room.governance_protocol->policy));
  // The seven defaults come first and are followed by 10, 9 and 11, in that order. Both
  // interactivity and development are switched on here, so the test does not tell which of them
  // adds which entry.
  EXPECT_EQ(permissions_of(result.data_room, "participant_a@x"),
            (std::vector<std::string>{"5", "4", "3", "7", "8", "13", "14", "10", "9", "11"}));
  EXPECT_TRUE(result.commit_context.interactive);
  EXPECT_TRUE(result.commit_context.enable_development);
  EXPECT_TRUE(result.commits.empty());
}

TEST(FamilyV4Room, EmptyRoomHasOnlyTheAuthenticationMethod) {
  const auto result =
      compile_data_science_data_room<4>(read_room(static_room_json(configuration_json("[]", "[]", "[]"))));
  // Must stop the test on failure, because ids_of reads through this optional without checking it.
  ASSERT_TRUE(result.data_room.initial_configuration.has_value());
  EXPECT_EQ(ids_of(result.data_room), (std::vector<std::string>{"authentication_method"}));
}

TEST(FamilyV4Room, DcrSecretAndRepeatedSpecifications) {
  const auto with_empty_secret = compile_data_science_data_room<4>(
      read_room(static_room_json(configuration_json("[]", "[]", "[]", false, R"("")"))));
  // With no enclaves, nodes or participants, the authentication method is the sole element, so it
  // sits at index 0.
  const auto& auth = std::get<wire::AuthenticationMethod>(
      with_empty_secret.data_room.initial_configuration->elements[0].element);
  ASSERT_TRUE(auth.dcr_secret.has_value());
  EXPECT_EQ(auth.dcr_secret->dcr_secret_id, "");
  // The secret is given as Base64 and stored as raw bytes: the four characters AQID decode to the
  // three bytes 1, 2, 3.
  const auto with_secret = compile_data_science_data_room<4>(
      read_room(static_room_json(configuration_json("[]", "[]", "[]", false, R"("AQID")"))));
  EXPECT_EQ(
      std::get<wire::AuthenticationMethod>(with_secret.data_room.initial_configuration->elements[0].element)
          .dcr_secret->dcr_secret_id,
      "\x01\x02\x03");

  // A repeated specification id is not rejected. Both entries become elements, while the context
  // map keeps one value per id and the later entry wins, so "e" maps to 9 rather than 1.
  const auto repeated = compile_data_science_data_room<4>(read_room(static_room_json(
      configuration_json("[]", "[]", cat({"[", enclave_json("e", 1), ",", enclave_json("e", 9), "]"})))));
  EXPECT_EQ(ids_of(repeated.data_room), (std::vector<std::string>{"e", "e", "authentication_method"}));
  EXPECT_EQ(repeated.commit_context.enclave_specifications.at("e"), 9u);
}

// Each of the first four rooms drops the fault reported for the room before it and keeps the rest,
// so the message shows which check runs first.
TEST(FamilyV4Room, FailuresInStepOrder) {
  const std::string post =
      cat({"[",
           computation_json("p", "P", "post",
                            R"({"specificationId":"s","dependency":"d","useMockBackend":true})"),
           "]"});
  // No node called q exists in the first four rooms. The fifth adds a computation under that very
  // id, with the standard enclaves present so that the node itself compiles and only the owner
  // lookup can fail.
  const std::string owner_of_missing = R"([{"user":"a","permissions":[{"dataOwner":{"nodeId":"q"}}]}])";
  const std::string sql_node =
      cat({"[",
           computation_json("q", "Q", "sql", R"({"specificationId":"sql","statement":"","dependencies":[]})"),
           "]"});
  // The expected text is the complete message compared for equality, so rewording an error in the
  // compiler requires a change here.
  struct Case {
    std::string room;
    std::string expected;
  };
  // The resulting order is enclave specifications, nodes, secret, participants. For example, the
  // third room still has the undecodable secret and the unknown owner, and reports the secret;
  // byte 33 is the character code of "!", found at offset 0.
  const std::vector<Case> cases = {
      {static_room_json(configuration_json(owner_of_missing, post,
                                           R"([{"id":"bad","attestationProtoBase64":"","workerProtocol":1}])",
                                           false, R"("!")")),
       "Failed to decode attestation spec 'bad': failed to decode Protobuf message: invalid varint"},
      {static_room_json(configuration_json(owner_of_missing, post, "[]", false, R"("!")")),
       "Post computation nodes no longer supported"},
      {static_room_json(configuration_json(owner_of_missing, "[]", "[]", false, R"("!")")),
       "Failed to decode dcr secret id: Invalid byte 33, offset 0."},
      {static_room_json(configuration_json(owner_of_missing, "[]", "[]")), "No node found for 'q'"},
      // A data owner of a computation node: the node exists but is no leaf.
      {static_room_json(configuration_json(owner_of_missing, sql_node, standard_enclaves_json())),
       "No node found for 'q'"},
      {static_room_json(
           configuration_json(R"([{"user":"a","permissions":[{"analyst":{"nodeId":"z"}}]}])", "[]", "[]")),
       "No node found for 'z'"},
  };
  // EXPECT lets the remaining cases run after a mismatch, and the streamed room JSON identifies
  // the one that failed.
  for (const Case& c : cases) EXPECT_EQ(compile_failure(c.room), c.expected) << c.room;
}

TEST(FamilyV4Room, FlagsDoNotChangeTheCompiledRoom) {
  const std::string nodes =
      cat({"[", raw_leaf_json("raw", "Raw"), ",", table_leaf_json("tab", "Table"), "]"});
  const std::string base = configuration_json(
      R"([{"user":"a","permissions":[{"dataOwner":{"nodeId":"raw"}}]}])", nodes, standard_enclaves_json());
  // Compiled from the unmodified configuration and used as the baseline for every flag below.
  const auto reference = compile_data_science_data_room<4>(read_room(interactive_room_json(base)));
  for (const std::string flag : {"enableServersideWasmValidation", "enableTestDatasets", "enablePostWorker",
                                 "enableSqliteWorker", "enableSafePythonWorkerStacktrace"}) {
    // Starts from a fresh copy on each pass, so exactly one flag differs from the baseline at a
    // time.
    std::string changed = base;
    const std::string key = cat({"\"", flag, "\":false"});
    // The flag must appear in the fixture as "name":false with no spaces. If it does not, find
    // returns npos and replace throws, so a renamed flag fails the test instead of silently
    // comparing identical rooms.
    changed.replace(changed.find(key), key.size(), cat({"\"", flag, "\":true"}));
    const auto result = compile_data_science_data_room<4>(read_room(interactive_room_json(changed)));
    EXPECT_TRUE(result.data_room == reference.data_room) << flag;
    EXPECT_EQ(result.commit_context, reference.commit_context) << flag;
  }
  std::string automerge = interactive_room_json(base);
  // This flag is edited in the wrapped room text rather than in the configuration. The count 30 is
  // the length of the quoted key, the colon and false (24 + 1 + 5) and must match the searched
  // text exactly.
  automerge.replace(automerge.find("\"enableAutomergeFeature\":false"), 30,
                    "\"enableAutomergeFeature\":true");
  // Only the data room is compared for this flag; unlike in the loop, the commit context is not.
  EXPECT_TRUE(compile_data_science_data_room<4>(read_room(automerge)).data_room == reference.data_room);
}

// Contrasts lists with maps on duplicate input: participants keeps both entries for "a", while
// initial_participants and nodes are looked up by key and hold the later one. That is why "a"
// shows one permission, from its second entry, and "n" is named Second.
TEST(FamilyV4Room, ContextKeepsRepeatedParticipantsAndLaterNodes) {
  const std::string participants =
      R"([{"user":"a","permissions":[]},{"user":"a","permissions":[{"manager":{}}]}])";
  const std::string nodes = cat({"[", raw_leaf_json("n", "First"), ",", raw_leaf_json("n", "Second"), "]"});
  const auto result = compile_data_science_data_room<4>(
      read_room(static_room_json(configuration_json(participants, nodes, "[]"))));
  EXPECT_EQ(result.commit_context.participants.size(), 2u);
  EXPECT_EQ(result.commit_context.initial_participants.at("a").permissions.size(), 1u);
  EXPECT_EQ(result.commit_context.nodes.at("n").name, "Second");
  // Both nodes compile; both participants get an element.
  EXPECT_EQ(ids_of(result.data_room),
            (std::vector<std::string>{"n", "n", "authentication_method", "participant_a", "participant_a"}));
}

}  // namespace
}  // namespace pvl::data_science::family_v4::data_science_family_v4_room_test
