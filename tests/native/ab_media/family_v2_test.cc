/*
 * Compiles the sample media record at the versions from kFirstVersion to kLastVersion with chosen
 * features, then checks the data rooms that come out. Rooms are built through room_of, except in
 * MissingArchive, which calls compile itself to pass a different archive lookup. Golden dumps pin
 * whole rooms, while the other tests look up single elements by id and compare their order,
 * dependencies, static content or grants. Where two rooms are compared, their id lists are
 * asserted equal first, since the loops that follow rely on matching ids or positions.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../validation/element_dump.h"
#include "ab_media/family_v2/compiler.h"
#include "common/assets.h"
#include "common/compile_error.h"
#include "common/media_participants.h"
#include "rooms.h"
#include "wire/wire.h"

namespace pvl::ab_media::family_v2::ab_media_family_v2_test {
namespace {

using namespace test;  // NOLINT

// The feature list comes second because it varies from test to test; the record is replaced only
// where a test needs another setting, such as the hashing algorithm in AudiencesPairIsUnique.
wire::DataRoom room_of(std::size_t version, std::vector<std::string> features,
                       const json::MediaCompute& compute = record()) {
  // With this lookup the content of the kx_media_dcr element equals the archive constant of the
  // version, which VersionsAsProfileRows uses to tell which package a version selects.
  return compile(version, compute, features, &validation_test::named_archives);
}

// Returns the validation nodes that follow a leaf, in the order in which the version 2 room lists
// them. The order matters because the caller compares the whole id vector. A leaf gives 5
// environment ids and 6 validation ids, 11 in all, or 13 with the shared pair.
std::vector<std::string> validation_ids(std::string_view leaf, bool shared_nodes) {
  const std::string l(leaf);
  std::vector<std::string> out = {l + "_validation_env_creation_script", l + "_validation_env_requirements",
                                  l + "_validation_env_create", l + "_validation_env_report",
                                  l + "_validation_env_activation_script"};
  // The shared pair sits between the environment nodes and the validation nodes of the leaf that
  // brings it in. The caller passes true just for audiences, the first leaf, so the pair is
  // expected once per room.
  if (shared_nodes) out.insert(out.end(), {"__validation_script", "__validation_check"});
  for (const char* suffix : {"_validation_args", "_validation_config", "_validation", "_validation_log",
                             "_validation_report", "_validation_check"}) {
    out.push_back(l + suffix);
  }
  return out;
}

TEST(AbMediaFamilyV2, GoldenRooms) {
  const struct {
    const char* name;
    std::vector<std::string> features;
  } sets[] = {{"none", {}}, {"remarketing", {"ENABLE_REMARKETING"}}, {"every_feature", kEveryFeature}};
  // Both bounds are inclusive. The first version is dumped with three feature sets and the later
  // ones with two, so a new version needs two more golden files, for example v8_none.txt and
  // v8_every_feature.txt for a version 8.
  for (std::size_t version = kFirstVersion; version <= kLastVersion; ++version) {
    for (const auto& set : sets) {
      // The remarketing room only of the first version: the others differ from it where
      // their every-feature rooms do.
      if (version != kFirstVersion && std::string_view(set.name) == "remarketing") continue;
      const std::string name = "ab_media/family_v2/v" + std::to_string(version) + "_" + set.name + ".txt";
      const std::string actual = validation_test::dump_room(room_of(version, set.features));
      // The comparison yields a text that is empty on a match; a failed expectation therefore
      // prints that text together with the golden file name, and the loop goes on to the remaining
      // rooms.
      EXPECT_EQ(validation_test::compare_with_golden(name, actual), "") << name;
    }
  }
}

// Spells out the complete element list of a version 2 room: 8 leading ids, 14 for audiences with
// its shared pair, 12 for each of the three other leaves, 5 for the embeddings, 12 for the four
// script nodes, then 6 closing ids, 81 in total. An added, dropped or moved element fails the
// comparison.
TEST(AbMediaFamilyV2, ElementsOfARoomWithoutFeatures) {
  std::vector<std::string> expected = {"config.json",
                                       "kx_media_dcr_python_env_creation_script",
                                       "kx_media_dcr_python_env_requirements",
                                       "kx_media_dcr_python_env_create",
                                       "kx_media_dcr_python_env_report",
                                       "kx_media_dcr",
                                       "attestation_specification-driver",
                                       "attestation_specification-python"};
  for (const char* leaf : {"audiences", "matching", "segments", "demographics"}) {
    expected.emplace_back(leaf);
    const auto nodes = validation_ids(leaf, std::string_view(leaf) == "audiences");
    expected.insert(expected.end(), nodes.begin(), nodes.end());
  }
  expected.insert(expected.end(), {"embeddings", "audiences.json", "ingest_embeddings_script",
                                   "ingest_embeddings_env_activation_script", "ingest_embeddings"});
  for (const char* node :
       {"compute_relevant_users", "compute_overlap", "compute_overlap_statistics", "get_data_attributes"}) {
    expected.insert(expected.end(), {std::string(node) + "_script.py",
                                     std::string(node) + "_env_activation_script", std::string(node)});
  }
  expected.emplace_back("authentication_method");
  for (const char* participant : {"permission_advertiser_adv@x.io", "permission_publisher_pub@x.io",
                                  "permission_observer_obs@x.io", "permission_agency_agency@x.io"}) {
    expected.emplace_back(participant);
  }
  expected.push_back("permission_korvantix_" + std::string(kModelQualityParticipantEmail));
  const wire::DataRoom room = room_of(2, {});
  EXPECT_EQ(ids(room), expected);
  // The requirements text is compared byte for byte, comments and line breaks included. It is 194
  // characters long, the size that VersionsAsProfileRows expects of the other versions too, so an
  // edit here has to be matched there.
  EXPECT_EQ(requirements_of(room),
            "# Last version that works with typing_extensions v4.7.1.\n"
            "# With version 30.1.0 or later they start importinv ReadOnly from "
            "typing_extensions\n# which does not exist in v4.7.1\nhowso-engine==30.0.8");
}

// Checks the grants as ordered lists, so positions count as well as contents. The first half uses
// a room without features, the second a room with debug mode and a data partner.
TEST(AbMediaFamilyV2, GrantsOfEveryRole) {
  const wire::DataRoom room = room_of(2, {});
  // These two grants open the advertiser's list and are the whole list of the model quality
  // participant, which therefore cannot even retrieve the data room.
  const std::vector<std::string> environment = {"Exec kx_media_dcr_python_env_report",
                                                "Result kx_media_dcr_python_env_report"};
  std::vector<std::string> advertiser = environment;
  advertiser.insert(advertiser.end(), {"RetrieveDataRoom", "UpdateStatus", "RetrieveDatasets",
                                       "Exec compute_overlap_statistics", "Result compute_overlap_statistics",
                                       "AuditLog", "Exec audiences_validation_report",
                                       "Result audiences_validation_report", "Leaf audiences"});
  EXPECT_EQ(grants_of(room, "permission_advertiser_adv@x.io"), advertiser);
  const auto publisher = grants_of(room, "permission_publisher_pub@x.io");
  // The 25 grants are the environment pair, 22 of the role's own and a closing DevCompute. The
  // same 25 stands in the version 2 row of VersionsAsProfileRows; change both together.
  EXPECT_EQ(publisher.size(), 2U + 22U + 1U);
  EXPECT_EQ(publisher[8], "Exec matching_validation_report");
  EXPECT_EQ(publisher[11], "Result matching_validation_env_report");
  EXPECT_EQ(publisher.back(), "DevCompute");
  EXPECT_EQ(grants_of(room, "permission_korvantix_" + std::string(kModelQualityParticipantEmail)),
            environment);

  // Debug mode: the export pairs of every python node, then the validation nodes and their
  // logs, before the room's own grants; the quality report goes to every role.
  const wire::DataRoom debug =
      room_of(2, {"ENABLE_DEBUG_MODE", "ENABLE_DATA_PARTNER", "ENABLE_LOOKALIKE_AUDIENCES",
                  "ENABLE_MODEL_PERFORMANCE_EVALUATION"});
  const auto partner = grants_of(debug, "permission_data_partner_partner@x.io");
  // Index 2 is the first place after the environment pair at 0 and 1, so the debug exports start
  // right behind it.
  EXPECT_EQ(partner[2], "Exec ingest_embeddings_log");
  const auto validation = std::find(partner.begin(), partner.end(), "Exec audiences_validation");
  // Has to be an assert: the lines below step backwards and forwards from this iterator, which
  // would be undefined if the search had ended at end().
  ASSERT_NE(validation, partner.end());
  EXPECT_EQ(*(validation - 1), "Result retrieve_model_quality_report_timer_report");
  // Four leaves, each with a validation node and its log, and an Exec and a Result for both, make
  // 4 * 2 * 2 = 16 grants. They fill offsets 0 to 15 from the iterator, so the role's own grants
  // begin at offset 16.
  EXPECT_EQ(*(validation + 15), "Result demographics_validation_log");
  EXPECT_EQ(*(validation + 16), "RetrieveDataRoom");
  EXPECT_EQ(std::count(partner.begin(), partner.end(), "Leaf audiences"), 1);
  EXPECT_EQ(std::count(partner.begin(), partner.end(), "Exec ingest_audiences_report"), 1);
  EXPECT_EQ(partner.back(), "RetrieveDatasets");
  const auto advertiser_debug = grants_of(debug, "permission_advertiser_adv@x.io");
  // With a data partner in the room the right to supply the audiences leaf moves: the partner
  // holds it once and the advertiser, who has it in the room without features, not at all.
  EXPECT_EQ(std::count(advertiser_debug.begin(), advertiser_debug.end(), "Leaf audiences"), 0);
  // Grants are not merged into a set: this list carries RetrieveDataRoom twice, so the count of 2
  // is deliberate to the comparison and removing duplicates would fail it.
  EXPECT_EQ(std::count(advertiser_debug.begin(), advertiser_debug.end(), "RetrieveDataRoom"), 2);
}

TEST(AbMediaFamilyV2, ScriptNodesRunInTheEnvironment) {
  const wire::DataRoom room = room_of(2, {"ENABLE_REMARKETING"});
  // Dependencies are compared as an ordered vector: the script, then the node's inputs, then the
  // shared environment, then the activation script. compute_overlap below follows the same
  // pattern, with the package itself among its inputs.
  EXPECT_EQ(validation_test::branch_of(element(room, "run_create_audience_user_list")).dependencies,
            (std::vector<std::string>{"run_create_audience_user_list_script.py", "create_audience_user_list",
                                      "kx_media_dcr_python_env_create",
                                      "run_create_audience_user_list_env_activation_script"}));
  const auto task = validation_test::container_task_of(element(room, "get_audiences_for_publisher"));
  // The activation script is what bash runs, and the Python file is handed to it as an argument,
  // so a command without the middle entry would not start in the prepared environment.
  EXPECT_EQ(task.command, (std::vector<std::string>{"bash", "/input/env_activation.sh", "/input/view.py"}));
  EXPECT_FALSE(task.enable_logs_on_error);
  const auto ingest = validation_test::container_task_of(element(room, "ingest_embeddings"));
  EXPECT_EQ(ingest.command.back(), "/input/ingest.py");
  EXPECT_EQ(validation_test::branch_of(element(room, "compute_overlap")).dependencies,
            (std::vector<std::string>{
                "compute_overlap_script.py", "matching_validation", "audiences_validation", "kx_media_dcr",
                "kx_media_dcr_python_env_create", "compute_overlap_env_activation_script"}));
  const auto all = ids(room);
  EXPECT_EQ(std::count(all.begin(), all.end(), "ingest_audiences_report"), 0);
  EXPECT_EQ(std::count(all.begin(), all.end(), "prepare_user_data"), 0);
}

TEST(AbMediaFamilyV2, DroppingInvalidRowsChangesOnlyTheValidationArguments) {
  const wire::DataRoom keep = room_of(2, {});
  const wire::DataRoom drop = room_of(2, {"ENABLE_DROP_INVALID_ROWS"});
  // The loop below walks both rooms with one index. Equal id lists guarantee that position i names
  // the same element in both and exists in the second room.
  ASSERT_EQ(ids(keep), ids(drop));
  std::size_t differing = 0;
  for (std::size_t i = 0; i < keep.initial_configuration->elements.size(); ++i) {
    const auto& a = keep.initial_configuration->elements[i];
    // Comparing the encoded bytes catches a change in any encoded field, so an unexpected
    // difference outside the validation arguments would be noticed by the id check below.
    if (wire::encode(a) == wire::encode(drop.initial_configuration->elements[i])) continue;
    ++differing;
    EXPECT_TRUE(a.id.ends_with("_validation_args")) << a.id;
    EXPECT_NE(validation_test::static_content_of(drop.initial_configuration->elements[i])
                  .find("\"should_drop_invalid_rows\":true"),
              std::string::npos);
  }
  // One arguments element for each of the leaves audiences, matching, segments and demographics.
  EXPECT_EQ(differing, 4U);
}

TEST(AbMediaFamilyV2, AudiencesPairIsUnique) {
  json::MediaCompute compute = record();
  compute.hash_matching_id_with = json::HashingAlgorithm::Sha256Hex;
  const wire::DataRoom room = room_of(2, {}, compute);
  const std::string config = validation_test::static_content_of(element(room, "audiences_validation_config"));
  EXPECT_NE(config.find("\"formatType\":\"HASH_SHA256_HEX\""), std::string::npos) << config;
  // The single key spans columns 0 and 1 together. Rows (a, 1) and (a, 2) may stand side by side,
  // while a second (a, 1) repeats the key; two separate keys would instead forbid a repeated value
  // in either column.
  EXPECT_NE(config.find("\"uniqueness\":{\"uniqueKeys\":[{\"columns\":[0,1]}]}"), std::string::npos)
      << config;
}

// Holds one row per version with the values in which versions differ. A changed profile shows up
// as a changed row, and a new version needs a row of its own, as the loop covers just the versions
// listed here.
TEST(AbMediaFamilyV2, VersionsAsProfileRows) {
  const struct {
    std::size_t version;
    std::string_view archive;
    std::size_t publisher_grants;  // without features
    std::size_t partner_upload_grants;
    bool shared_validation_environment;
    std::string_view validation_script;
  } cases[] = {
      {2, kArchiveV2, 25, 5, false, "validation/requirements_v8.txt"},
      {3, kArchiveV2, 21, 5, true, "validation/requirements_v9.txt"},
      {4, kArchiveV4, 21, 3, true, "validation/requirements_v9.txt"},
      {5, kArchiveV4, 21, 3, true, "validation/requirements_v10.txt"},
      {6, kArchiveV4, 21, 3, true, "validation/requirements_v11.txt"},
      {7, kArchiveV7, 21, 3, true, "validation/requirements_v12.txt"},
  };
  for (const auto& c : cases) {
    const wire::DataRoom room = room_of(c.version, {"ENABLE_INSIGHTS"});
    EXPECT_EQ(validation_test::static_content_of(element(room, "kx_media_dcr")), c.archive) << c.version;
    // ENABLE_INSIGHTS adds two grants to the publisher's count in the table, so version 2 gives 25
    // + 2 = 27 and version 3 gives 21 + 2 = 23.
    EXPECT_EQ(grants_of(room, "permission_publisher_pub@x.io").size(), c.publisher_grants + 2) << c.version;
    const auto all = ids(room);
    // The doubled env is right: the suffix _env_report is appended to a name that already ends in
    // _env. A room has either this shared report or the one of the matching leaf, never both.
    EXPECT_EQ(std::count(all.begin(), all.end(), "__validation_python_env_env_report"),
              c.shared_validation_environment ? 1 : 0)
        << c.version;
    EXPECT_EQ(std::count(all.begin(), all.end(), "matching_validation_env_report"),
              c.shared_validation_environment ? 0 : 1)
        << c.version;
    const std::string environment =
        c.shared_validation_environment ? "__validation_python_env" : "audiences_validation";
    EXPECT_EQ(validation_test::static_content_of(element(room, environment + "_env_requirements")),
              assets::get(c.validation_script))
        << c.version;
    const wire::DataRoom partner = room_of(c.version, {"ENABLE_DATA_PARTNER"});
    // The partner's total combines two columns: version 2 gives 7 + 0 + 5 = 12, version 3 gives 7
    // + 2 + 5 = 14 and version 4 gives 7 + 2 + 3 = 12. Equal totals can thus hide different lists.
    EXPECT_EQ(grants_of(partner, "permission_data_partner_partner@x.io").size(),
              7 + (c.shared_validation_environment ? 2U : 0U) + c.partner_upload_grants)
        << c.version;
    EXPECT_EQ(requirements_of(room).size(), 194U);
  }
}

TEST(AbMediaFamilyV2, ScriptsOfTheLastVersionLeaveTheSparkInputsToThePackage) {
  const std::vector<std::string> features = {"ENABLE_LOOKALIKE_AUDIENCES", "ENABLE_INSIGHTS",
                                             "ENABLE_ADVERTISER_AUDIENCE_DOWNLOAD"};
  const wire::DataRoom v6 = room_of(6, features);
  const wire::DataRoom v7 = room_of(7, features);
  ASSERT_EQ(ids(v6), ids(v7));
  std::size_t changed = 0;
  for (const std::string& id : ids(v7)) {
    // The second suffix also lets through environment creation and activation scripts. Those must
    // either be identical in both versions or pass the same checks as the node scripts.
    if (!id.ends_with("_script.py") && !id.ends_with("_script")) continue;
    const std::string v6_script = validation_test::static_content_of(element(v6, id));
    const std::string v7_script = validation_test::static_content_of(element(v7, id));
    EXPECT_EQ(v7_script.find("spark_session(input_files"), std::string::npos) << id;
    if (v6_script != v7_script) {
      ++changed;
      EXPECT_NE(v6_script.find("spark_session(input_files"), std::string::npos) << id;
      EXPECT_NE(v7_script.find("kx.spark_session() as ss"), std::string::npos) << id;
    }
  }
  // Without this count the loop would also pass if no script had changed, since its strictest
  // checks run just for scripts that differ.
  EXPECT_EQ(changed, 14U);
}

TEST(AbMediaFamilyV2, MissingArchive) {
  for (std::size_t version = kFirstVersion; version <= kLastVersion; ++version) {
    try {
      compile(version, record(), {}, &validation_test::no_archives);
      ADD_FAILURE() << "compiled";
    } catch (const CompileError& error) {
      // The prefix stops at the directory because the archive's file name depends on the version.
      // An exception of another type is not caught here and fails the test.
      EXPECT_TRUE(error.message().starts_with(
          "The package archive of this AB media compute version is not available yet: archives/ab_media/"))
          << error.message();
    }
  }
}

}  // namespace
}  // namespace pvl::ab_media::family_v2::ab_media_family_v2_test
