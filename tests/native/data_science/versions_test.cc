#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../validation/element_dump.h"
#include "common/compile_error.h"
#include "common/hex.h"
#include "data_science/family_v4/family_helpers.h"
#include "data_science/verification_error.h"
#include "family_v4_fixtures.h"
#include "versions_fixtures.h"
#include "wire/messages/worker_configs.h"
#include "wire/wire.h"

namespace pvl::data_science::versions_test::data_science_versions_test {
namespace {

using family_v4_test::cat;

const std::vector<wire::ConfigurationElement>& elements_of(const CompiledRoom& room) {
  return room.data_room.initial_configuration->elements;
}

const wire::ConfigurationElement& element(const std::vector<wire::ConfigurationElement>& elements,
                                          std::string_view id) {
  for (const auto& e : elements) {
    if (e.id == id) return e;
  }
  throw PVL_FAULT("no such element");
}

// The validation nodes of table leaves: the room-wide ones and the per-table ones.
bool is_validation_element(const std::string& id) {
  return id.starts_with("__validation") || id.find("_validation") != std::string::npos;
}

std::vector<std::string> validation_command(const std::vector<wire::ConfigurationElement>& elements,
                                            std::string_view table) {
  const wire::ContainerTask task =
      validation_test::container_task_of(element(elements, cat({table, "_validation"})));
  return task.command;
}

std::string compile_failure(std::string_view document) {
  try {
    compile_document(document);
    return "ok";
  } catch (const Error& error) {
    return error.message();
  }
}

// Rooms of v4 and v5 compile alike: v5 adds a flag that compiles to nothing, and
// validation v3 places the same nodes as validation v2.
TEST(DataScienceVersions, V5CompilesLikeV4) {
  for (const std::string& v4_document : {every_kind_room("v4"), interactive_document("v4")}) {
    const std::string v5_document =
        "{\"v5\"" + room_document("v5", v4_document.substr(6, v4_document.size() - 7)).substr(5);
    const CompiledRoom v4 = compile_document(v4_document);
    const CompiledRoom v5 = compile_document(v5_document);
    EXPECT_EQ(v5.output.data_room, v4.output.data_room);
    EXPECT_EQ(v5.output.commits, v4.output.commits);
    EXPECT_EQ(v5.output.context.version_index(), 1u);
  }
}

// The elements that are no validation nodes, and the validation nodes, in order.
std::pair<std::vector<wire::ConfigurationElement>, std::vector<wire::ConfigurationElement>> split_validation(
    const std::vector<wire::ConfigurationElement>& elements) {
  std::pair<std::vector<wire::ConfigurationElement>, std::vector<wire::ConfigurationElement>> out;
  for (const auto& e : elements) (is_validation_element(e.id) ? out.second : out.first).push_back(e);
  return out;
}

// A commit's modifications, rendered, without the additions of validation nodes.
std::vector<std::string> commit_without_validation(const wire::ConfigurationCommit& commit) {
  std::vector<std::string> out;
  for (const auto& modification : commit.modifications) {
    const auto* add = std::get_if<wire::AddModification>(&modification.modification);
    if (add != nullptr && is_validation_element(add->element->id)) continue;
    out.push_back(wire::render_compact(modification));
  }
  return out;
}

// v6 and v7 differ only in the validation version of table leaves.
TEST(DataScienceVersions, V6AndV7DifferOnlyInTheirValidationNodes) {
  for (const auto& [v6_document, v7_document] :
       {std::pair{every_kind_room("v6"), every_kind_room("v7")},
        std::pair{interactive_document("v6"), interactive_document("v7")}}) {
    const CompiledRoom v6 = compile_document(v6_document);
    const CompiledRoom v7 = compile_document(v7_document);
    const auto [rest6, validation6] = split_validation(elements_of(v6));
    const auto [rest7, validation7] = split_validation(elements_of(v7));
    EXPECT_EQ(rest6, rest7);
    if (!validation6.empty()) {  // rooms without tables have none
      EXPECT_NE(validation6, validation7);
    }
    ASSERT_EQ(v6.commits.size(), v7.commits.size());
    for (std::size_t c = 0; c < v6.commits.size(); ++c) {
      EXPECT_EQ(commit_without_validation(v6.commits[c]), commit_without_validation(v7.commits[c]));
    }
  }
}

TEST(DataScienceVersions, V8ForcesSparkForTheConfigurationsOwnTablesOnly) {
  const std::vector<std::string> v7_command =
      validation_command(elements_of(compile_document(every_kind_room("v7"))), "tab");
  ASSERT_EQ(v7_command.size(), 14u);
  const std::vector<std::string> forced =
      validation_command(elements_of(compile_document(every_kind_room("v8"))), "tab");
  ASSERT_EQ(forced.size(), 15u);
  EXPECT_EQ(forced.back(), "--force-spark");
  EXPECT_EQ(std::vector<std::string>(forced.begin(), forced.end() - 1), v7_command);
  const std::string unforced_document = [] {
    std::string text = every_kind_room("v8");
    text.replace(text.find(R"(,"enableForceSparkValidation":true)"), 34, "");
    return text;
  }();
  EXPECT_EQ(validation_command(elements_of(compile_document(unforced_document)), "tab"), v7_command);

  // A table leaf added by a commit of a room that forces Spark: 14 elements.
  const CompiledRoom interactive = compile_document(interactive_document("v8", true));
  const auto& added = interactive.commits.at(1).modifications;
  bool found = false;
  for (const auto& modification : added) {
    const auto* add = std::get_if<wire::AddModification>(&modification.modification);
    if (add == nullptr || add->element->id != "t2_validation") continue;
    found = true;
    EXPECT_EQ(validation_test::container_task_of(*add->element).command.size(), 14u);
  }
  EXPECT_TRUE(found);
}

std::string label(const wire::Permission& permission) {
  if (const auto* p = std::get_if<wire::LeafCrudPermission>(&permission.permission))
    return "crud " + p->leaf_node_id;
  if (const auto* p = std::get_if<wire::ExecuteComputePermission>(&permission.permission))
    return "exec " + p->compute_node_id;
  if (const auto* p = std::get_if<wire::RetrieveComputeResultPermission>(&permission.permission))
    return "get " + p->compute_node_id;
  if (std::holds_alternative<wire::UpdateDataRoomStatusPermission>(permission.permission)) return "manage";
  return "default";
}

std::vector<std::string> permission_labels(const CompiledRoom& room, std::string_view user) {
  const auto& permission =
      std::get<wire::UserPermission>(element(elements_of(room), cat({"participant_", user})).element);
  std::vector<std::string> out;
  for (const auto& p : permission.permissions) {
    if (label(p) != "default") out.push_back(label(p));
  }
  return out;
}

// In every version of the family the validation permissions of data-owned tables come
// after the entries of all of the participant's permissions.
TEST(DataScienceVersions, ValidationPermissionsFollowAllOtherEntries) {
  const std::vector<std::string> expected = {"crud tab_leaf",
                                             "exec tab_validation",
                                             "get tab_validation",
                                             "exec q",
                                             "get q",
                                             "crud raw",
                                             "exec raw",
                                             "get raw",
                                             "get tab_validation_check",
                                             "exec tab_validation_check",
                                             "get tab_validation_report",
                                             "exec tab_validation_report"};
  for (const std::string version : {"v5", "v6", "v7", "v8"}) {
    const CompiledRoom room = compile_document(every_kind_room(version));
    EXPECT_EQ(permission_labels(room, "owner@x"), expected) << version;
  }
  const std::vector<std::string> analyst =
      permission_labels(compile_document(every_kind_room("v8")), "analyst@x");
  EXPECT_EQ(analyst, (std::vector<std::string>{"exec m_match_filter_node", "get m_match_filter_node",
                                               "exec syn_container", "get syn_container", "exec sink",
                                               "get sink", "exec pre", "get pre", "exec imp", "get imp",
                                               "exec exp", "get exp", "exec ds", "get ds"}));
}

// From v9 on the four validation entries of a data-owned table follow its own three,
// and an analyst of a Python environment may also run and fetch its report.
TEST(DataScienceVersions, V9ValidationPermissionsFollowTheirOwner) {
  const CompiledRoom room = compile_document(every_kind_room("v9"));
  EXPECT_EQ(permission_labels(room, "owner@x"),
            (std::vector<std::string>{"crud tab_leaf", "exec tab_validation", "get tab_validation",
                                      "get tab_validation_check", "exec tab_validation_check",
                                      "get tab_validation_report", "exec tab_validation_report", "exec q",
                                      "get q", "crud raw", "exec raw", "get raw"}));
  const std::vector<std::string> analyst = permission_labels(room, "analyst@x");
  const std::vector<std::string> tail(analyst.end() - 6, analyst.end());
  EXPECT_EQ(tail,
            (std::vector<std::string>{"exec env_env_create", "get env_env_create", "exec env_env_report",
                                      "get env_env_report", "exec aexp", "get aexp"}));
}

std::string upgraded_json(std::string_view document, std::size_t target) {
  return write_data_science_data_room_json(
      upgrade_data_science_data_room_to_version(read_data_science_data_room_json(document), target));
}

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

TEST(DataScienceVersions, EachUpgradeStepMapsRecordsOnly) {
  for (const bool interactive : {false, true}) {
    SCOPED_TRACE(interactive);
    const std::string v5 = interactive ? interactive_document("v5") : every_kind_room("v5");
    const std::string v5_text = write_data_science_data_room_json(read_data_science_data_room_json(v5));
    // v5 -> v6: enableAllowEmptyFilesInValidation is not carried over, enableAirlock is new.
    EXPECT_EQ(
        upgraded_json(v5, 2),
        replaced(replaced(v5_text, R"({"v5":)", R"({"v6":)"), R"("enableAllowEmptyFilesInValidation":true)",
                 R"("enableAllowEmptyFilesInValidation":false,"enableAirlock":false)"));
    // v6 -> v7 carries every field; v7 -> v8 adds enableForceSparkValidation false.
    const std::string v6 = interactive ? interactive_document("v6") : every_kind_room("v6");
    const std::string v6_text = write_data_science_data_room_json(read_data_science_data_room_json(v6));
    const std::string v7_text = replaced(v6_text, R"({"v6":)", R"({"v7":)");
    EXPECT_EQ(upgraded_json(v6, 3), v7_text);
    EXPECT_EQ(upgraded_json(v7_text, 4),
              replaced(replaced(v7_text, R"({"v7":)", R"({"v8":)"), R"("enableAirlock":true)",
                       R"("enableAirlock":true,"enableForceSparkValidation":false)"));
    const std::string forced = interactive ? interactive_document("v8", true) : every_kind_room("v8");
    EXPECT_EQ(upgraded_json(forced, 4),
              write_data_science_data_room_json(read_data_science_data_room_json(forced)));
  }
}

// A v4 room upgraded to v8 compiles to the v4 room's elements, apart from the validation
// nodes of its table leaves; its commits still carry their pins and compile.
TEST(DataScienceVersions, V4RoomUpgradedToV8) {
  for (const std::string& v4_document : {every_kind_room("v4"), interactive_document("v4")}) {
    const DataScienceDataRoom v8 =
        upgrade_data_science_data_room_to_version(read_data_science_data_room_json(v4_document), 4);
    ASSERT_EQ(v8.index(), 4u);
    const std::string v8_text = write_data_science_data_room_json(v8);
    EXPECT_NE(v8_text.find(R"("enableAllowEmptyFilesInValidation":false,"enableAirlock":false,)"
                           R"("enableForceSparkValidation":false})"),
              std::string::npos);
    const CompiledRoom old_room = compile_document(v4_document);
    const CompiledRoom new_room = compile_document(v8_text);
    EXPECT_EQ(new_room.output.high_level, v8_text);
    EXPECT_EQ(split_validation(elements_of(old_room)).first, split_validation(elements_of(new_room)).first);
    if (!split_validation(elements_of(old_room)).second.empty()) {
      EXPECT_NE(split_validation(elements_of(old_room)).second,
                split_validation(elements_of(new_room)).second);
    }
    ASSERT_EQ(old_room.commits.size(), new_room.commits.size());
    for (std::size_t c = 0; c < old_room.commits.size(); ++c) {
      EXPECT_EQ(commit_without_validation(old_room.commits[c]),
                commit_without_validation(new_room.commits[c]));
    }
  }
  // The full chain reaches v16, whose room compiles and writes back what it read.
  const DataScienceDataRoom latest =
      upgrade_versioned_data_science_data_room(read_data_science_data_room_json(every_kind_room("v4")));
  ASSERT_EQ(latest.index(), kVersionCount - 1);
  const std::string latest_text = write_data_science_data_room_json(latest);
  EXPECT_EQ(compile_document(latest_text).output.high_level, latest_text);
}

// Commits compile against the context of their own version only, verify, and advance
// the context; rooms verify, and a changed flag that compiles differently does not.
// A v8 room upgraded to v9 compiles to the same elements but for the order of the
// participants' validation permissions (and the force-spark option, which the upgrade
// resets); its commits compile to the same modifications.
TEST(DataScienceVersions, V8RoomUpgradedToV9CompilesAlike) {
  for (const bool interactive : {false, true}) {
    SCOPED_TRACE(interactive);
    const std::string v8 = interactive ? interactive_document("v8", false) : every_kind_room("v8");
    std::string unforced =
        replaced(v8, R"("enableForceSparkValidation":true)", R"("enableForceSparkValidation":false)");
    const CompiledRoom old_room = compile_document(unforced);
    const CompiledRoom new_room = compile_document(upgraded_json(v8, 5));
    const auto& old_elements = elements_of(old_room);
    const auto& new_elements = elements_of(new_room);
    ASSERT_EQ(old_elements.size(), new_elements.size());
    for (std::size_t i = 0; i < old_elements.size(); ++i) {
      if (old_elements[i].id.starts_with("participant_owner")) continue;
      EXPECT_EQ(old_elements[i], new_elements[i]) << old_elements[i].id;
    }
    EXPECT_EQ(old_room.commits, new_room.commits);
  }
}

// The rooms of one document under two versions of node format V9, after the version key.
std::string as_version(const std::string& document, std::string_view from, std::string_view to) {
  return cat({R"({")", to, R"(":)", document.substr(from.size() + 4)});
}

// v9 and v10 compile alike; v11 and v12 differ in validation nodes only; v12 and v13 in
// validation nodes (with the driver's own protocol) and the marker of an Azure raw export.
TEST(DataScienceVersions, CrossVersionDifferencesWithinNodeFormatV9) {
  for (const bool interactive : {false, true}) {
    SCOPED_TRACE(interactive);
    const std::string v9 = interactive ? interactive_document("v9", true) : every_kind_room("v9");
    const CompiledRoom room9 = compile_document(v9);
    const CompiledRoom room10 = compile_document(as_version(v9, "v9", "v10"));
    EXPECT_EQ(room9.output.data_room, room10.output.data_room);
    EXPECT_EQ(room9.output.commits, room10.output.commits);

    const CompiledRoom room11 = compile_document(as_version(v9, "v9", "v11"));
    const CompiledRoom room12 = compile_document(as_version(v9, "v9", "v12"));
    const CompiledRoom room13 = compile_document(as_version(v9, "v9", "v13"));
    // The static room holds a table leaf; the interactive one adds one in a commit.
    EXPECT_EQ(split_validation(elements_of(room11)).first, split_validation(elements_of(room12)).first);
    ASSERT_EQ(room11.commits.size(), room12.commits.size());
    for (std::size_t c = 0; c < room11.commits.size(); ++c) {
      EXPECT_EQ(commit_without_validation(room11.commits[c]), commit_without_validation(room12.commits[c]));
    }
    if (interactive) {
      EXPECT_NE(room11.commits, room12.commits);
      EXPECT_NE(room12.commits, room13.commits);
    } else {
      EXPECT_NE(split_validation(elements_of(room11)).second, split_validation(elements_of(room12)).second);
      EXPECT_NE(split_validation(elements_of(room12)).second, split_validation(elements_of(room13)).second);
    }
    auto without_azure_export = [](std::vector<wire::ConfigurationElement> elements) {
      std::erase_if(elements, [](const wire::ConfigurationElement& e) { return e.id == "aexp"; });
      return elements;
    };
    const auto rest12 = split_validation(elements_of(room12));
    const auto rest13 = split_validation(elements_of(room13));
    EXPECT_EQ(without_azure_export(rest12.first), without_azure_export(rest13.first));
    for (std::size_t c = 0; c < room12.commits.size(); ++c) {
      EXPECT_EQ(commit_without_validation(room12.commits[c]), commit_without_validation(room13.commits[c]));
    }
  }
}

// A table leaf whose driver specification is missing compiles up to v12 (the driver is
// not looked up), fails in v13 and v14, and compiles again from v15.
TEST(DataScienceVersions, V13AndV14LookTheDriverSpecificationUp) {
  const std::string room = family_v4_test::static_room_json(family_v4_test::configuration_json(
      "[]", cat({"[", family_v4_test::table_leaf_json("t", "T", "python", "nowhere"), "]"}),
      family_v4_test::standard_enclaves_json(), false));
  const std::string missing = "No driver enclave specification found for 'nowhere'";
  const struct {
    const char* version;
    std::string expected;
  } cases[] = {{"v12", "ok"}, {"v13", missing}, {"v14", missing}, {"v15", "ok"}, {"v16", "ok"}};
  for (const auto& c : cases) {
    EXPECT_EQ(compile_failure(room_document(c.version, room)), c.expected) << c.version;
  }
  const std::string no_python = family_v4_test::static_room_json(family_v4_test::configuration_json(
      "[]", cat({"[", family_v4_test::table_leaf_json("t", "T", "py", "nowhere"), "]"}),
      family_v4_test::standard_enclaves_json(), false));
  EXPECT_EQ(compile_failure(room_document("v13", no_python)),
            "No python enclave specification found for 'py'");
}

// The static-content validation nodes of a table leaf name the driver specification
// ("static", protocol 1) and run with its own protocol in v13 and v14, with the Python
// specification's (3) before and after.
TEST(DataScienceVersions, DriverProtocolOfValidationNodesByVersion) {
  const std::string room = family_v4_test::static_room_json(family_v4_test::configuration_json(
      "[]", cat({"[", family_v4_test::table_leaf_json("t", "T", "python", "static"), "]"}),
      family_v4_test::standard_enclaves_json(), false));
  const struct {
    const char* version;
    std::uint32_t protocol;
  } cases[] = {{"v12", 3}, {"v13", 1}, {"v14", 1}, {"v15", 3}, {"v16", 3}};
  for (const auto& c : cases) {
    const CompiledRoom compiled = compile_document(room_document(c.version, room));
    std::size_t driver_nodes = 0;
    for (const wire::ConfigurationElement& e : elements_of(compiled)) {
      const auto* node = std::get_if<wire::ComputeNode>(&e.element);
      const auto* branch = node == nullptr ? nullptr : std::get_if<wire::ComputeNodeBranch>(&node->node);
      if (branch == nullptr || branch->attestation_specification_id != "static") continue;
      ++driver_nodes;
      ASSERT_TRUE(branch->protocol.has_value()) << c.version << " " << e.id;
      EXPECT_EQ(branch->protocol->version, c.protocol) << c.version << " " << e.id;
    }
    EXPECT_GT(driver_nodes, 0u) << c.version;
  }
}

// A v4 room with every node kind upgrades to v13 and compiles there.
TEST(DataScienceVersions, V4RoomWithEveryKindUpgradedToV13Compiles) {
  for (const std::string& document : {every_kind_room("v4"), interactive_document("v4")}) {
    const std::string v13 = upgraded_json(document, 9);
    ASSERT_EQ(v13.find(R"({"v13":)"), 0u);
    const CompiledRoom room = compile_document(v13);
    EXPECT_EQ(room.output.context.version_index(), 9u);
    EXPECT_FALSE(elements_of(room).empty());
  }
}

// Documented behaviour: a commit pins the state after earlier commits by the digest of
// their compiled form. When an upgrade changes what an earlier commit compiles to (here
// the validation nodes of a table leaf it adds), the pins of later commits name states
// that the upgraded room no longer has, and the room no longer compiles.
TEST(DataScienceVersions, HistoryPinsAfterCommitsThatAddTableLeavesDoNotSurviveAnUpgrade) {
  const std::string configuration = family_v4_test::configuration_json(
      R"([{"user":"owner@x","permissions":[{"dataOwner":{"nodeId":"raw"}}]}])",
      cat({"[", family_v4_test::raw_leaf_json("raw", "Raw"), "]"}), family_v4_test::standard_enclaves_json(),
      false);
  const std::string room_id = "d5c1";
  const std::string initial_pin = hex_encode(family_v4::initial_history_pin(hex_decode(room_id)));
  const std::string first =
      family_v4_test::commit_json("c1", room_id, initial_pin, family_v4_test::table_leaf_json("t", "T"));
  const CompiledRoom one = compile_document(
      room_document("v8", family_v4_test::interactive_room_json(configuration, cat({"[", first, "]"}))));
  const std::string after_first =
      std::visit([](const auto& context) { return hex_encode(context.applied_commits.back().history_pin); },
                 one.output.context.value);
  const std::string second =
      family_v4_test::commit_json("c2", room_id, after_first, family_v4_test::raw_leaf_json("r2", "R2"));
  const std::string v8 = room_document(
      "v8", family_v4_test::interactive_room_json(configuration, cat({"[", first, ",", second, "]"})));
  EXPECT_EQ(compile_failure(v8), "ok");
  EXPECT_EQ(compile_failure(upgraded_json(v8, 5)), "ok");  // v9 validates as v8 did
  EXPECT_EQ(compile_failure(upgraded_json(v8, 7)), "History pin does not refer to an existing history");
}

TEST(DataScienceVersions, CommitsAndVerificationThroughTheDispatch) {
  for (const std::string version : {"v5", "v6", "v7", "v8", "v9", "v10", "v11", "v12", "v13"}) {
    SCOPED_TRACE(version);
    const std::string document = interactive_document(version, true);
    const CompiledRoom room = compile_document(document);
    ASSERT_EQ(room.commits.size(), 3u);
    EXPECT_EQ(write_data_science_data_room_json(verify_versioned_data_room(
                  room.output.data_room, room.output.commits, room.output.high_level)),
              room.output.high_level);
    const std::string pin =
        std::visit([](const auto& context) { return hex_encode(context.applied_commits.back().history_pin); },
                   room.output.context.value);
    const std::string commit = commit_document(
        version, family_v4_test::commit_json("c4", "d5c1", pin, family_v4_test::raw_leaf_json("r4", "R4"),
                                             R"(["a@x"])"));
    const CommitCompileOutput compiled =
        compile_versioned_data_science_commit(read_data_science_commit_json(commit), room.output.context);
    EXPECT_EQ(compiled.context.version_index(), room.output.context.version_index());
    EXPECT_EQ(write_data_science_commit_json(verify_versioned_configuration_commit(
                  compiled.commit, compiled.high_level, room.output.context)),
              compiled.high_level);
    // The same commit again, against the advanced context, names a node that exists now.
    try {
      compile_versioned_data_science_commit(read_data_science_commit_json(commit), compiled.context);
      ADD_FAILURE() << "compiled twice";
    } catch (const CompileError& error) {
      EXPECT_EQ(error.message(), "Merge conflict: Trying to add node that was added previously");
    }
    const std::string other = version == "v5" ? "v6" : "v5";
    try {
      compile_versioned_data_science_commit(
          read_data_science_commit_json(
              commit_document(other, commit.substr(version.size() + 4, commit.size() - version.size() - 5))),
          room.output.context);
      ADD_FAILURE() << "compiled against another version's context";
    } catch (const CompileError& error) {
      EXPECT_EQ(error.message(), "Incompatible compile context");
    }
  }
  // Toggling enableForceSparkValidation in a v8 room with a table leaf changes its room.
  const CompiledRoom forced = compile_document(every_kind_room("v8"));
  std::string unforced = forced.output.high_level;
  unforced.replace(unforced.find(R"("enableForceSparkValidation":true)"), 33,
                   R"("enableForceSparkValidation":false)");
  try {
    verify_versioned_data_room(forced.output.data_room, forced.output.commits, unforced);
    ADD_FAILURE() << "verified";
  } catch (const VerificationError& error) {
    EXPECT_EQ(error.kind(), VerificationError::Kind::Message);
    EXPECT_EQ(error.message().rfind("Expected: ", 0), 0u);
  }
}

TEST(DataScienceVersions, DocumentsOfV6ToV8) {
  const std::string v8 = every_kind_room("v8");
  const std::string v8_text = write_data_science_data_room_json(read_data_science_data_room_json(v8));
  // enableForceSparkValidation may be left out (false) but not null.
  std::string absent = v8;
  absent.replace(absent.find(R"(,"enableForceSparkValidation":true)"), 34, "");
  EXPECT_NE(write_data_science_data_room_json(read_data_science_data_room_json(absent))
                .find(R"("enableAirlock":true,"enableForceSparkValidation":false})"),
            std::string::npos);
  EXPECT_EQ(v8_text, write_data_science_data_room_json(read_data_science_data_room_json(v8_text)));
  std::string null_flag = v8;
  null_flag.replace(null_flag.find(R"("enableForceSparkValidation":true)"), 33,
                    R"("enableForceSparkValidation":null)");
  try {
    read_data_science_data_room_json(null_flag);
    ADD_FAILURE() << "read null";
  } catch (const Error& error) {
    EXPECT_EQ(error.plain().rfind("invalid type: null, expected a boolean at line 1 column ", 0), 0u)
        << error.message();
  }
  // The v6 and v7 configurations require enableAirlock; v7 drops v8's key.
  for (const std::string version : {"v6", "v7"}) {
    std::string document = every_kind_room(version);
    document.replace(document.find(R"(,"enableAirlock":true)"), 21, "");
    try {
      read_data_science_data_room_json(document);
      ADD_FAILURE() << version;
    } catch (const Error& error) {
      EXPECT_EQ(error.plain().rfind("missing field `enableAirlock` at line 1 column ", 0), 0u)
          << error.message();
    }
  }
  const std::string v7_with_v8_key = replaced(v8, R"({"v8":)", R"({"v7":)");
  EXPECT_EQ(
      write_data_science_data_room_json(read_data_science_data_room_json(v7_with_v8_key)).find("ForceSpark"),
      std::string::npos);
  // The array form of a v8 configuration: 16 elements read, the 17th is the flag.
  const std::string short_array =
      R"({"v8":{"static":["i","t","d",[],[],false,"P",[],null,false,false,false,false,false,false,false]}})";
  EXPECT_NE(write_data_science_data_room_json(read_data_science_data_room_json(short_array))
                .find(R"("enableForceSparkValidation":false})"),
            std::string::npos);
  try {
    read_data_science_data_room_json(
        R"({"v8":{"static":["i","t","d",[],[],false,"P",[],null,false,false,false,false,false,false]}})");
    ADD_FAILURE() << "read 15 elements";
  } catch (const Error& error) {
    EXPECT_EQ(
        error.message().rfind(
            "invalid length 15, expected struct DataScienceDataRoomConfigurationV8 with 17 elements", 0),
        0u);
  }
  EXPECT_EQ(
      compile_failure(
          R"({"v7":{"static":["i","t","d",[],[],false,"P",[],null,false,false,false,false,false,false,false]}})"),
      "ok");
}

}  // namespace
}  // namespace pvl::data_science::versions_test::data_science_versions_test
