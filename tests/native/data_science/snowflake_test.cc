// Snowflake imports of v14 onward: the environment and script nodes they compile into,
// the script's configuration, the ids their dependents and analysts see, the checks
// that run before anything is built, and the one-file zip input of dataset sinks.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "../validation/element_dump.h"
#include "common/assets.h"
#include "common/compile_error.h"
#include "common/hex.h"
#include "data_science/dispatch.h"
#include "family_v4_fixtures.h"
#include "versions_fixtures.h"
#include "wire/messages/worker_configs.h"
#include "wire/wire.h"

namespace pvl::data_science::data_science_snowflake_test {
namespace {

using family_v4_test::cat;

// The warehouse, database, schema and stage are fixed; the table is a parameter so that two
// imports in one room can differ. The node's name, "Import " plus its id, is read back from the
// container below.
std::string snowflake_json(std::string_view id, std::string_view credentials, std::string_view table = "T") {
  return family_v4_test::computation_json(
      id, cat({"Import ", id}), "importConnector",
      cat({R"({"kind":{"snowflake":{"warehouseName":"WH","databaseName":"DB","schemaName":"PUBLIC","tableName":")",
           table, R"(","stageName":"STG"}},"credentialsDependency":")", credentials,
           R"(","specificationId":"python"})"}));
}

// `files` is spliced in as JSON array text, brackets and quotes included, so the caller chooses
// how many files of the zip are selected. The encryption key is fixed to the node "creds", which
// the room must therefore contain.
std::string one_file_sink_json(std::string_view id, std::string_view input, std::string_view files) {
  return family_v4_test::computation_json(
      id, cat({"Sink ", id}), "datasetSink",
      cat({R"({"input":{"dependency":")", input,
           R"(","datasetName":"Orders","inputDataType":{"zip":{"files":)", files,
           R"(}}},"encryptionKeyDependency":{"dependency":"creds","isKeyHexEncoded":false},)",
           R"("specificationId":"s3","datasetImportId":null})"}));
}

std::string enclaves(bool with_driver) {
  std::string list = family_v4_test::standard_enclaves_json();
  // The entry goes in front of the last character, which has to be the closing bracket, and brings
  // its own leading comma, so the list must already hold an entry. Without the driver the standard
  // list is returned as it is, which a failure case below relies on.
  if (with_driver)
    list.insert(list.size() - 1, cat({",", family_v4_test::enclave_json("korvantix.driver", 9)}));
  return list;
}

// A room with the credentials leaf "creds", the given extra nodes and an analyst of "sf".
std::string room(std::string_view version, std::string_view extra_nodes, bool with_driver = true) {
  // A comma always follows the credentials leaf, so `extra_nodes` must be non-empty: one node, or
  // several already joined by commas.
  const std::string nodes =
      cat({"[", family_v4_test::raw_leaf_json("creds", "creds"), ",", extra_nodes, "]"});
  return versions_test::room_document(
      version,
      family_v4_test::static_room_json(family_v4_test::configuration_json(
          R"([{"user":"a@x","permissions":[{"analyst":{"nodeId":"sf"}},{"dataOwner":{"nodeId":"creds"}}]}])",
          nodes, enclaves(with_driver), false)));
}

// Besides the two imports it holds a plain Python environment "env" to compare task scopes with, a
// query on "sf", and two sinks on "sf" that select one and two files.
std::string two_imports_room(std::string_view version) {
  return room(version,
              cat({snowflake_json("sf", "creds"), ",", versions_test::environment_json("env"), ",",
                   snowflake_json("sf2", "creds", "T2"), ",",
                   family_v4_test::computation_json(
                       "q", "Query", "sql",
                       R"({"specificationId":"sql","statement":"SELECT * FROM t","privacyFilter":null,)"
                       R"("dependencies":[{"tableName":"t","nodeId":"sf"}]})"),
                   ",", one_file_sink_json("ds1", "sf", R"(["dataset.csv"])"), ",",
                   one_file_sink_json("ds2", "sf", R"(["a.csv","b.csv"])")}));
}

// The reference points into `compiled`, so callers keep the compiled room in a named variable
// while they use the elements. The decoded room must have an initial configuration.
const std::vector<wire::ConfigurationElement>& elements_of(const versions_test::CompiledRoom& compiled) {
  return compiled.data_room.initial_configuration->elements;
}

// Throws when no element has the id, so a wrong id stops the test with that id in the message. The
// result refers into `elements` and lives no longer than it.
const wire::ConfigurationElement& element(const std::vector<wire::ConfigurationElement>& elements,
                                          std::string_view id) {
  const auto found =
      std::find_if(elements.begin(), elements.end(), [&](const auto& e) { return e.id == id; });
  if (found == elements.end()) throw std::runtime_error("no element " + std::string(id));
  return *found;
}

std::string failure(const std::string& document) {
  try {
    versions_test::compile_document(document);
    return "ok";
  } catch (const CompileError& error) {
    return error.message();
  }
}

TEST(SnowflakeImport, CompilesIntoTheSharedEnvironmentAndAnImportScript) {
  for (const std::string version : {"v14", "v15", "v16"}) {
    SCOPED_TRACE(version);
    const versions_test::CompiledRoom compiled = versions_test::compile_document(two_imports_room(version));
    const auto& elements = elements_of(compiled);
    std::vector<std::string> ids;
    for (const auto& e : elements) ids.push_back(e.id);
    const std::string environment = "snowflake-python-environment";
    // Order matters here: the five environment elements come before the five of the import, and
    // the ten ids are compared as one unbroken run.
    const std::vector<std::string> expected_sf = {environment + "_env_creation_script",
                                                  environment + "_env_requirements",
                                                  environment + "_env_create",
                                                  environment + "_env_report",
                                                  environment + "_env_activation_script",
                                                  "sf_script_0",
                                                  "sf_script_1",
                                                  "sf_main_script",
                                                  "sf_main_script_wrapped",
                                                  "sf_container"};
    const auto first = std::find(ids.begin(), ids.end(), expected_sf.front());
    ASSERT_NE(first, ids.end());
    EXPECT_EQ(std::vector<std::string>(first, first + 10), expected_sf);
    // The second import shares the environment: no id occurs twice, none is the bare import id.
    std::vector<std::string> sorted = ids;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "sf"), 0);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "sf2_container"), 1);

    // The comparison is byte for byte: the keys are written in alphabetical order, not in that of
    // the room document, and the credentials node is part of the script's configuration.
    EXPECT_EQ(
        validation_test::static_content_of(element(elements, "sf_script_0")),
        R"({"credentialsDependency":"creds","databaseName":"DB","schemaName":"PUBLIC","stageName":"STG",)"
        R"("tableName":"T","warehouseName":"WH"})");
    EXPECT_EQ(validation_test::static_content_of(element(elements, environment + "_env_requirements")),
              "snowflake-connector-python==3.15.0");
    EXPECT_EQ(validation_test::static_content_of(element(elements, "sf_script_1")),
              assets::get("data_science/snowflake/compute_sql_pb2.py"));
    EXPECT_EQ(validation_test::static_content_of(element(elements, "sf_main_script_wrapped")),
              assets::get("data_science/snowflake/snowflake_import.py"));

    const wire::ConfigurationElement& container = element(elements, "sf_container");
    EXPECT_EQ(std::get<wire::ComputeNode>(container.element).node_name, "Import sf");
    // The dependencies stand in the order of the mounts checked below, seven of each. The
    // environment contributes its create and activation elements, while its report element is no
    // dependency of the container.
    EXPECT_EQ(validation_test::branch_of(container).dependencies,
              (std::vector<std::string>{"sf_main_script", "sf_script_0", "sf_script_1", "creds",
                                        "sf_main_script_wrapped", environment + "_env_create",
                                        environment + "_env_activation_script"}));
    const wire::ContainerTask task = validation_test::container_task_of(container);
    // Joining path and dependency lets one comparison cover both and print readable pairs.
    // "creds=creds" cannot tell whether the path is the leaf's name or its id, because the fixture
    // uses the same text for both.
    std::vector<std::string> mounts;
    for (const auto& mount : task.mounts) mounts.push_back(mount.path + "=" + mount.dependency);
    EXPECT_EQ(mounts,
              (std::vector<std::string>{"script.py=sf_main_script", "code/snowflake-config=sf_script_0",
                                        "code/compute_sql_pb2.py=sf_script_1", "creds=creds",
                                        "__main_script.py=sf_main_script_wrapped",
                                        "custom_environment=" + environment + "_env_create",
                                        "env_activation.sh=" + environment + "_env_activation_script"}));
    EXPECT_EQ(task.output_path, "/output");
    EXPECT_TRUE(task.enable_logs_on_error);
    EXPECT_FALSE(task.enable_logs_on_success);
    ASSERT_TRUE(task.scope.has_value());
    EXPECT_TRUE(std::holds_alternative<wire::ContainerScopeAll>(task.scope->selection));
    EXPECT_TRUE(
        validation_test::container_task_of(element(elements, environment + "_env_create")).scope.has_value());
    EXPECT_FALSE(
        validation_test::container_task_of(element(elements, environment + "_env_report")).scope.has_value());
    // A Python script without the option leaves field 8 out.
    EXPECT_FALSE(validation_test::container_task_of(element(elements, "env_env_report")).scope.has_value());

    // Dependents and analysts see the script's container.
    const auto& query = validation_test::branch_of(element(elements, "q"));
    // The query names "sf" in the room document; its dependency list and its configuration bytes
    // must both carry the container id, because no element is called "sf".
    EXPECT_EQ(query.dependencies, std::vector<std::string>{"sf_container"});
    EXPECT_NE(query.config.find("sf_container"), std::string::npos);
    const auto& user = std::get<wire::UserPermission>(element(elements, "participant_a@x").element);
    std::vector<std::string> granted;
    for (const auto& permission : user.permissions) {
      // Permissions of other kinds are skipped. What remains follows the room's order: the analyst
      // of "sf" gets the container id, the data owner's leaf keeps its own.
      if (const auto* p = std::get_if<wire::ExecuteComputePermission>(&permission.permission))
        granted.push_back(p->compute_node_id);
    }
    EXPECT_EQ(granted, (std::vector<std::string>{"sf_container", "creds"}));

    // A sink reading one file of the zip names it after the dataset; two files stay unnamed.
    const std::string one = validation_test::branch_of(element(elements, "ds1")).config;
    const std::string two = validation_test::branch_of(element(elements, "ds2")).config;
    // The bytes are two length-delimited protobuf fields: 0x0a is field 1 with length 0x0b, the 11
    // characters of "dataset.csv", and 0x12 is field 2 with length 6, "Orders". The literal is
    // split after \x0b because the "da" that follows would otherwise be read as more hex digits of
    // the escape.
    EXPECT_NE(one.find("\x0a\x0b"
                       "dataset.csv\x12\x06Orders"),
              std::string::npos);
    EXPECT_EQ(two.find("Orders\x12"), std::string::npos);
    // With a target name, the bytes of "a.csv" would be followed by 0x12, the tag of field 2.
    EXPECT_EQ(two.find("a.csv\x12"), std::string::npos);
  }
}

// The naming depends on the version and not on the Snowflake import: here the zip input is a raw
// leaf, since v13 accepts no Snowflake node.
TEST(SnowflakeImport, OneFileZipInputOfASinkKeepsNoTargetNameBeforeV14) {
  const std::string nodes = cat({family_v4_test::raw_leaf_json("creds", "creds"), ",",
                                 one_file_sink_json("ds1", "creds", R"(["dataset.csv"])")});
  for (const std::string version : {"v13", "v14"}) {
    const std::string document = versions_test::room_document(
        version, family_v4_test::static_room_json(family_v4_test::configuration_json(
                     "[]", cat({"[", nodes, "]"}), family_v4_test::standard_enclaves_json(), false)));
    const versions_test::CompiledRoom compiled = versions_test::compile_document(document);
    const std::string config = validation_test::branch_of(element(elements_of(compiled), "ds1")).config;
    EXPECT_EQ(config.find("dataset.csv\x12\x06Orders") != std::string::npos, version == "v14") << version;
  }
}

TEST(SnowflakeImport, FailuresBeforeAndWhileBuildingTheGeneratedNodes) {
  struct Case {
    std::string nodes;
    bool with_driver;
    std::string expected;
  };
  // In order: the credentials id names no node; the leaf's name differs from its id, if only by a
  // capital letter; the enclave list lacks the driver. Messages are compared in full, so a change
  // of wording has to be made here too.
  const std::vector<Case> cases = {
      {snowflake_json("sf", "nope"), true, "No node found for 'nope'"},
      {cat({family_v4_test::raw_leaf_json("named", "Named"), ",", snowflake_json("sf", "named")}), true,
       "The credentials node 'named' of the Snowflake import 'sf' must be named as its id, under which the "
       "import reads the credentials (its name is 'Named')"},
      {snowflake_json("sf", "creds"), false, "no enclave specification found for 'korvantix.driver'"},
      // A table leaf's main id names no node of the room.
      {cat({family_v4_test::table_leaf_json("tab", "tab"), ",", snowflake_json("sf", "tab")}), true,
       "Node not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    for (const std::string version : {"v14", "v16"})
      EXPECT_EQ(failure(room(version, c.nodes, c.with_driver)), c.expected);
  }
  // The same import compiles at v14 with these credentials and the driver enclave, so the version
  // is what stops it here.
  EXPECT_EQ(failure(room("v13", snowflake_json("sf", "creds"))),
            "Snowflake connector nodes can only be added to Zuzevuru Devuvezaz OZE >= v14");
}

TEST(SnowflakeImport, RoomsWithImportsVerify) {
  for (const std::string version : {"v14", "v15", "v16"}) {
    SCOPED_TRACE(version);
    const versions_test::CompiledRoom base = versions_test::compile_document(two_imports_room(version));
    const std::string high_level = base.output.high_level;
    // Verification gets the compiled bytes together with the high-level text, and the room it
    // returns, written as JSON, must equal that text to the last character.
    EXPECT_EQ(write_data_science_data_room_json(
                  verify_versioned_data_room(base.output.data_room, base.output.commits, high_level)),
              high_level);
  }
}

TEST(SnowflakeImport, GoldenRoomOfEachVersion) {
  for (const std::string version : {"v14", "v15", "v16"}) {
    SCOPED_TRACE(version);
    const versions_test::CompiledRoom compiled = versions_test::compile_document(two_imports_room(version));
    std::ostringstream dump;
    // The high-level room goes into the dump as text, the compiled one as size and hash, so a
    // changed byte that the element listing does not show still alters the dump.
    dump << "== high_level\n"
         << compiled.output.high_level << "\n== data_room: " << compiled.output.data_room.size()
         << " bytes, sha256 " << validation_test::sha256_hex(compiled.output.data_room) << "\n";
    for (const auto& e : elements_of(compiled)) {
      const auto* node = std::get_if<wire::ComputeNode>(&e.element);
      if (e.id == "q" || e.id == "ds1" || e.id == "ds2") {
        // Worker configurations other than static content and containers, as bytes.
        const auto& branch = validation_test::branch_of(e);
        dump << "element " << validation_test::quote(e.id) << "\n  dependencies:";
        for (const auto& d : branch.dependencies) dump << " " << validation_test::quote(d);
        dump << "\n  config: " << hex_encode(branch.config) << "\n";
      } else if (node != nullptr && std::holds_alternative<wire::ComputeNodeBranch>(node->node)) {
        dump << validation_test::dump_elements({e});
      } else {
        // Permissions and leaves end up here. `node` is null for elements that are no compute
        // node, hence the null check before `node->node` is read.
        dump << "element " << validation_test::quote(e.id) << "\n  " << wire::render_compact(e) << "\n";
      }
    }
    const std::string golden = versions_test::golden_folder(version) + "snowflake_room.txt";
    EXPECT_EQ(validation_test::compare_with_golden(golden, dump.str()), "");
  }
}

}  // namespace
}  // namespace pvl::data_science::data_science_snowflake_test
