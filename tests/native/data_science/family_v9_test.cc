// The versions of node format V9: the upgrade from v8, the mount-path rule, the
// compute-node ids and permissions of environment nodes, and the documents of each
// version named with its own suffix.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/compile_error.h"
#include "data_science/dispatch.h"
#include "data_science/family_v9/node_compiler.h"
#include "data_science/family_v9/profile.h"
#include "family_v4_fixtures.h"
#include "json/document.h"
#include "test_support.h"
#include "versions_fixtures.h"

namespace pvl::data_science::data_science_family_v9_test {
namespace {

// The end of the refusal of a bucket or region holding a character that could change the host.
const std::string kHostBreaking =
    "': '/', '?', '#', '@', ':', '\\', whitespace and control characters are not allowed";

using family_v4_test::cat;

// Sends a v8 document through reading, upgrading and writing, then searches the written text.
// Searching for fragments leaves the rest of the document free to vary, so each conversion needs
// its own expectation.
TEST(FamilyV9Upgrade, V8RoomBecomesV9WithForceSparkOffAndNodesConverted) {
  // The language is the plain text "python" here, while the upgraded node holds an object with a
  // null customVirtualEnvironmentId. The difference shows that nodes are converted and not just
  // copied.
  const std::string script = family_v4_test::computation_json(
      "py", "Python", "scripting",
      R"({"staticContentSpecificationId":"static","scriptingSpecificationId":"python","scriptingLanguage":"python",)"
      R"("output":"/output","mainScript":{"name":"m.py","content":"x"},"additionalScripts":[],"dependencies":[],)"
      R"("enableLogsOnError":false,"enableLogsOnSuccess":false})");
  // The enclave list is empty although the script names two specifications, and the commit's pin
  // is the word PIN. The upgrade is expected to succeed all the same, so it converts the document
  // without compiling it.
  const std::string configuration = family_v4_test::configuration_json(
      "[]", cat({"[", family_v4_test::raw_leaf_json("raw", "Raw"), ",", script, "]"}), "[]", false);
  const std::string commit = family_v4_test::commit_json(
      "c1", "ab", "PIN", versions_test::export_connector_json("exp", "b", "r", "raw", "py"));
  // The same commit appears twice so that a conversion stopping after the first one would be
  // noticed.
  const std::string v8 = versions_test::room_document(
      "v8", family_v4_test::interactive_room_json(configuration, cat({"[", commit, ",", commit, "]"})), true);
  // The argument is 5, yet the document is expected under the key "v9", so the number must not be
  // read as the tag of the result.
  const std::string upgraded = write_data_science_data_room_json(
      upgrade_data_science_data_room_to_version(read_data_science_data_room_json(v8), 5));
  // A position of 0 means that the text starts with the version tag and the interactive variant.
  EXPECT_EQ(upgraded.find(R"({"v9":{"interactive":)"), 0u);
  EXPECT_NE(upgraded.find(R"("enableForceSparkValidation":false)"), std::string::npos);
  // The search for the true form makes sure that no second occurrence of the flag is switched on.
  EXPECT_EQ(upgraded.find(R"("enableForceSparkValidation":true)"), std::string::npos);
  EXPECT_NE(upgraded.find(R"("scriptingLanguage":{"python":{"customVirtualEnvironmentId":null}})"),
            std::string::npos);
  // Both commits, in order, with their pins; the export names its credentials as a user.
  const std::string converted_commit = R"("historyPin":"PIN","kind":{"addComputation":{"node":{"id":"exp")";
  const std::size_t first = upgraded.find(converted_commit);
  // Must stop the test: with npos, first + 1 would wrap to 0 and the next search would start over
  // from the beginning.
  ASSERT_NE(first, std::string::npos);
  // Starting one character after the first match forces the search to find the second commit.
  EXPECT_NE(upgraded.find(converted_commit, first + 1), std::string::npos);
  EXPECT_NE(upgraded.find(R"("credentialsDependency":{"user":"raw"})"), std::string::npos);
  // Every other flag keeps its value.
  EXPECT_NE(upgraded.find(R"("enableAllowEmptyFilesInValidation":true,"enableAirlock":true)"),
            std::string::npos);
}

// Checks the ids by which other nodes reach an environment node, a table leaf, a raw leaf and a
// preview. The directory answers from the nodes themselves; nothing is compiled here.
TEST(FamilyV9NodeIds, EnvironmentNodesAndMatchNodes) {
  family_v9::NodesV9ById nodes;
  for (const std::string& text :
       {versions_test::environment_json("e"), family_v4_test::table_leaf_json("t", "T"),
        family_v4_test::raw_leaf_json("r", "R"),
        family_v4_test::computation_json("s", "S", "preview", R"({"dependency":"t","quotaBytes":1})")}) {
    node_v9::NodeV9 node = json::from_text<node_v9::NodeV9>(text);
    // In a standard map the key is built before the value, so the id is copied before the node
    // that holds it is moved.
    nodes.emplace(node.id, std::move(node));
  }
  const family_v9::NodeDirectoryV9 directory(nodes);
  const auto environment = directory.find("e");
  ASSERT_TRUE(environment.has_value());
  // The environment "e" is reached through "e_env_create", with a separate report id
  // "e_env_report" and no leaf id, since nothing is uploaded to it.
  EXPECT_EQ(environment->ids, (family_v4::ComputeNodeIds{.id = "e_env_create", .auxiliary_ids = {}}));
  EXPECT_EQ(environment->result_id, "e_env_create");
  EXPECT_EQ(environment->report_id, "e_env_report");
  EXPECT_FALSE(environment->leaf_id.has_value());
  const auto table = directory.find("t");
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(table->ids,
            (family_v4::ComputeNodeIds{.id = "t_validation", .auxiliary_ids = {"t_validation_check"}}));
  // A table leaf has two faces: dependents use "t_validation" with its check, while the data
  // itself goes to "t_leaf". A raw leaf uses its own id for the leaf, as "r" shows below.
  EXPECT_EQ(table->leaf_id, "t_leaf");
  EXPECT_EQ(directory.find("r")->leaf_id, "r");
  EXPECT_EQ(directory.find("s")->result_id, "s");
  // "R" is the name of the node "r"; the lookup goes by id and is case-sensitive, so it finds
  // nothing.
  EXPECT_FALSE(directory.find("R").has_value());
}

// The failures of the V9 kinds, in the order their checks run.
TEST(FamilyV9NodeCompiler, FailuresOfTheNewKinds) {
  // Compiles a static room holding the leaf "raw" and one node "n" of the given kind, and returns
  // the error message or "ok". Since "raw" is the one other node, a record that names another
  // dependency refers to nothing.
  auto failure = [](std::string_view version, std::string_view kind, std::string_view record) {
    const std::string nodes = cat({"[", family_v4_test::raw_leaf_json("raw", "Raw"), ",",
                                   family_v4_test::computation_json("n", "N", kind, record), "]"});
    // The cases rely on the standard enclaves declaring "static", "python" and "s3" but neither
    // "x" nor "py".
    const std::string room = versions_test::room_document(
        version, family_v4_test::static_room_json(family_v4_test::configuration_json(
                     "[]", nodes, family_v4_test::standard_enclaves_json(), false)));
    try {
      versions_test::compile_document(room);
      return std::string("ok");
    } catch (const Error& error) {
      return error.message();
    }
  };
  const std::string snowflake =
      R"({"snowflake":{"warehouseName":"w","databaseName":"d","schemaName":"s","tableName":"t","stageName":"g"}})";
  struct Case {
    std::string kind;
    std::string record;
    std::string expected;
  };
  // Several records hold two defects, and the expected text tells which check comes first. An
  // import with credentials "nope" and specification "x" reports the node, so credentials are
  // looked up before the specification. An export with dependency "gone" and specification "x"
  // also reports the node. The region "eu/x" passes for an import, while the bucket "B#" is
  // refused for an export. A script with an absent virtual environment compiles, but one with the
  // dependency "gone" does not.
  const std::vector<Case> cases = {
      {"importConnector",
       cat({R"({"kind":)", snowflake, R"(,"credentialsDependency":"nope","specificationId":"x"})"}),
       "No node found for 'nope'"},
      {"importConnector",
       cat({R"({"kind":)", snowflake, R"(,"credentialsDependency":"raw","specificationId":"x"})"}),
       "No enclave specification found for 'x'"},
      {"importConnector",
       R"({"kind":{"gcs":{"bucket":"b"}},"credentialsDependency":"raw","specificationId":"s3"})",
       "Object key not provided"},
      {"importConnector",
       R"({"kind":{"aws":{"objectKey":"k","bucket":"b","region":"eu/x"}},"credentialsDependency":"raw",)"
       R"("specificationId":"s3"})",
       "ok"},
      {"importConnector", R"({"kind":{"azure":[]},"credentialsDependency":"raw","specificationId":"s3"})",
       "ok"},
      {"exportConnector",
       R"({"kind":{"gcs":{"objectKey":null,"bucket":"b"}},"credentialsDependency":{"user":"raw"},)"
       R"("specificationId":"x","dependency":{"name":"gone","exportType":{"raw":[]}}})",
       "No node found for 'gone'"},
      {"exportConnector",
       R"({"kind":{"gcs":{"objectKey":null,"bucket":"b"}},"credentialsDependency":"rezozezDsp",)"
       R"("specificationId":"x","dependency":{"name":"raw","exportType":{"raw":[]}}})",
       "No enclave specification found for 'x'"},
      {"exportConnector",
       R"({"kind":{"gcs":{"objectKey":null,"bucket":"b"}},"credentialsDependency":"rezozezDsp",)"
       R"("specificationId":"s3","dependency":{"name":"raw","exportType":{"zipSingleFile":"f"}}})",
       "Object key not provided"},
      {"exportConnector",
       R"({"kind":{"gcs":{"objectKey":"k","bucket":"B#"}},"credentialsDependency":"rezozezDsp",)"
       R"("specificationId":"s3","dependency":{"name":"raw","exportType":{"raw":[]}}})",
       "Invalid bucket name 'B#" + kHostBreaking},
      {"environment",
       R"({"kind":{"python":{"staticContentSpecificationId":"static","scriptingSpecificationId":"py",)"
       R"("requirementsTxtContent":""}}})",
       "no enclave specification found for 'py'"},
      {"scripting",
       R"({"staticContentSpecificationId":"static","scriptingSpecificationId":"python",)"
       R"("scriptingLanguage":{"python":{"customVirtualEnvironmentId":"absent"}},"output":"","mainScript":)"
       R"({"name":"m","content":""},"additionalScripts":[],"dependencies":["raw"],"enableLogsOnError":false,)"
       R"("enableLogsOnSuccess":false})",
       "ok"},
      {"scripting",
       R"({"staticContentSpecificationId":"static","scriptingSpecificationId":"python","scriptingLanguage":"r",)"
       R"("output":"","mainScript":{"name":"m","content":""},"additionalScripts":[],"dependencies":["gone"],)"
       R"("enableLogsOnError":false,"enableLogsOnSuccess":false})",
       "Node not found"},
  };
  // Both versions run the same table, so a check that changes for one of them needs separate
  // expectations. The version and record are printed on failure because many cases share a kind.
  for (const std::string version : {"v9", "v13"}) {
    for (const Case& c : cases)
      EXPECT_EQ(failure(version, c.kind, c.record), c.expected) << version << c.record;
  }
}

// The columns follow from the input. The four-element array is 17 characters long and fails at its
// closing bracket; the unknown variant fails at column 10, the closing quote of "dynamic".
TEST(FamilyV9Documents, ErrorTextsCarryTheVersionSuffix) {
  using test::read_failure;
  EXPECT_EQ(read_failure<DataScienceDataRoomConfigurationV9>("null"),
            "invalid type: null, expected struct DataScienceDataRoomConfigurationV9 at line 1 column 4");
  EXPECT_EQ(read_failure<DataScienceCommitV9>(R"(["a","b","c","d"])"),
            "invalid length 4, expected struct DataScienceCommitV9 with 5 elements at line 1 column 17");
  EXPECT_EQ(read_failure<InteractiveDataScienceDataRoomV10>("null"),
            "invalid type: null, expected struct InteractiveDataScienceDataRoomV10 at line 1 column 4");
  EXPECT_EQ(read_failure<DataScienceCommitV13>(R"(["a"])"),
            "invalid length 1, expected struct DataScienceCommitV13 with 5 elements at line 1 column 5");
  EXPECT_EQ(read_failure<DataScienceDataRoomV9>(R"({"dynamic":{}})"),
            "unknown variant `dynamic`, expected `static` or `interactive` at line 1 column 10");
  // The kind is given as a bare string where an object with a payload is needed. The string ends
  // at column 85, and the error is placed on the closing brace at 86.
  EXPECT_EQ(read_failure<DataScienceCommitV9>(
                R"({"id":"a","name":"b","enclaveDataRoomId":"c","historyPin":"d","kind":"addComputation"})"),
            "invalid type: unit variant, expected newtype variant at line 1 column 86");
}

// The v15 and v16 records read and write as v14's, under their own names: the array form
// of the configuration takes 16 or 17 elements, optional keys are written back, and every
// error names the version's record.
template <unsigned Version>
void expect_newest_documents(const std::string& suffix) {
  using Configuration = ConfigurationOf<Version>;
  using Room = RoomOf<Version>;
  using Interactive = InteractiveOf<Version>;
  // Left without its closing bracket so that each check can append more elements. The text is 75
  // characters long, which the columns below build on.
  const std::string fifteen =
      R"(["id","t","d",[],[],false,"pem",[],null,false,false,false,false,false,false)";
  const std::string configuration = "struct DataScienceDataRoomConfiguration" + suffix;
  // The closing bracket is character 76. The message asks for 17 elements although 16 are also
  // accepted, as the next check shows.
  EXPECT_EQ(test::read_failure<Configuration>(fifteen + "]"),
            "invalid length 15, expected " + configuration + " with 17 elements at line 1 column 76");
  // The sixteenth element sets enableAirlock to true. The seventeenth is absent, reads as false
  // and is still written, so reading and writing back turns a short array into a full object.
  EXPECT_EQ(
      test::canonical<Configuration>(fifteen + ",true]"),
      R"({"id":"id","title":"t","description":"d","participants":[],"nodes":[],"enableDevelopment":false,)"
      R"("enclaveRootCertificatePem":"pem","enclaveSpecifications":[],"dcrSecretIdBase64":null,)"
      R"("enableServersideWasmValidation":false,"enableTestDatasets":false,"enablePostWorker":false,)"
      R"("enableSqliteWorker":false,"enableSafePythonWorkerStacktrace":false,)"
      R"("enableAllowEmptyFilesInValidation":false,"enableAirlock":true,"enableForceSparkValidation":false})");
  // Two more elements end at column 85 and a comma follows at 86, so column 87 is the first
  // character of the element that is one too many.
  EXPECT_EQ(test::read_failure<Configuration>(fifteen + ",true,true,true]"),
            "trailing characters at line 1 column 87");
  EXPECT_EQ(test::read_failure<Configuration>("7"),
            "invalid type: integer `7`, expected " + configuration + " at line 1 column 1");
  EXPECT_EQ(test::read_failure<Interactive>("[]"),
            "invalid length 0, expected struct InteractiveDataScienceDataRoom" + suffix +
                " with 3 elements at line 1 column 2");
  // A missing field is reported by its own name, the first absent one after "id", and without the
  // record's name, so no suffix appears here.
  EXPECT_EQ(test::read_failure<CommitOf<Version>>(R"({"id":"a"})"),
            "missing field `name` at line 1 column 10");
  EXPECT_EQ(
      test::read_failure<CommitOf<Version>>("true"),
      "invalid type: boolean `true`, expected struct DataScienceCommit" + suffix + " at line 1 column 4");
  // Variant names are case-sensitive: "Static" is refused at column 9, its closing quote.
  EXPECT_EQ(test::read_failure<Room>(R"({"Static":{}})"),
            "unknown variant `Static`, expected `static` or `interactive` at line 1 column 9");
}

TEST(FamilyV9Documents, V15AndV16RecordsReadAsV14UnderTheirOwnNames) {
  // The suffix is passed beside the version number because it is compared with message text; the
  // two arguments must agree.
  expect_newest_documents<15>("V15");
  expect_newest_documents<16>("V16");
}

}  // namespace
}  // namespace pvl::data_science::data_science_family_v9_test
