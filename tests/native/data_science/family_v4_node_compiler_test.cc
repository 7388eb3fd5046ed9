/*
 * Checks which configuration elements each kind of node compiles to, down to ids, names,
 * dependencies, mounts, commands and protocol versions, and which error a faulty node reports.
 * Most tests hand JSON node texts to compile_all, which reads them all before compiling them in
 * order into one list, and then look up elements by id or from the end of that list. compile_error
 * takes the same path and turns the error into text. Two tests call lower-level functions
 * directly, for mount paths and for the ids derived from a node.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "../validation/element_dump.h"
#include "common/assets.h"
#include "common/compile_error.h"
#include "data_science/family_v4/node_compiler.h"
#include "data_science/family_v4/node_ids.h"
#include "data_science/family_v4/profile.h"
#include "family_v4_fixtures.h"
#include "wire/messages/compute_sql.h"
#include "wire/messages/worker_configs.h"

namespace pvl::data_science::family_v4::data_science_family_v4_node_compiler_test {
namespace {

using namespace family_v4_test;
using validation_test::branch_of;
using validation_test::container_task_of;
using validation_test::static_content_of;
using Elements = std::vector<wire::ConfigurationElement>;

// The versions are all different, so a version found in an element tells which specification
// supplied it: 3 can only come from "python".
const WorkerProtocols kProtocols{{"static", 1}, {"sql", 2}, {"python", 3}, {"synth", 4}, {"s3", 5}};

// Appends the elements of one node of a v4 room. `nodes` holds every node of the room,
// the compiled one included; `protocols` every declared enclave specification.
void compile_data_science_nodes_v4(const NodeV2& node, Elements& elements, const WorkerProtocols& protocols,
                                   const NodesV2ById& nodes) {
  // The directory covers the whole room, so a node's references are resolved against the map and
  // not against the elements appended so far.
  const NodeDirectoryV2 directory(nodes);
  compile_node_v2(node, elements,
                  NodeCompileEnvironment{.profile = kV4, .protocols = protocols, .directory = directory});
}

// The nodes of a room, all compiled in order against the map of all of them.
Elements compile_all(const std::vector<std::string>& node_texts) {
  // Reading comes first and compiling second, so that the map is complete before the first node is
  // compiled. The separate list keeps the given order, which the tests rely on. With a duplicate
  // id the map would keep the later node while the list held both.
  NodesV2ById nodes;
  std::vector<NodeV2> list;
  for (const auto& text : node_texts) {
    list.push_back(read_node(text));
    nodes.insert_or_assign(list.back().id, list.back());
  }
  // All nodes append to this one vector, so the elements of the last node are at its end. Several
  // tests depend on that when they take back() or the last five ids.
  Elements elements;
  for (const NodeV2& node : list) compile_data_science_nodes_v4(node, elements, kProtocols, nodes);
  return elements;
}

// Catches CompileError alone, so an exception of another type escapes and fails the test. The text
// "compiled" equals none of the expected messages, so a node that compiles by mistake is reported
// as a mismatch.
std::string compile_error(const std::vector<std::string>& node_texts) {
  try {
    compile_all(node_texts);
  } catch (const CompileError& error) {
    return error.message();
  }
  return "compiled";
}

std::vector<std::string> ids_of(const Elements& elements) {
  std::vector<std::string> ids;
  for (const auto& e : elements) ids.push_back(e.id);
  return ids;
}

// Returns a reference into the given vector, which must therefore outlive the result; the tests
// keep the vector in a local variable. An unknown id throws with the id in the message, so the
// test fails with a clear cause.
const wire::ConfigurationElement& element(const Elements& elements, std::string_view id) {
  for (const auto& e : elements)
    if (e.id == id) return e;
  throw PVL_FAULT("no element " + std::string(id));
}

// Valid for compute nodes only, since std::get throws for another kind of element.
std::string name_of(const wire::ConfigurationElement& e) {
  return std::get<wire::ComputeNode>(e.element).node_name;
}

// Writes a mount as path, arrow, dependency: "Beta<-b_validation" means that the output of element
// "b_validation" appears at path "Beta". The order of the mounts is kept, so comparisons check it
// too.
std::vector<std::string> mounts_of(const wire::ContainerTask& task) {
  std::vector<std::string> out;
  for (const auto& m : task.mounts) out.push_back(m.path + "<-" + m.dependency);
  return out;
}

// Reads node "tab", which it does not define. Tests that want it to compile must supply that node
// first in the list, and one failure case leaves it out on purpose.
const std::string kSql =
    computation_json("q", "Query", "sql",
                     R"({"specificationId":"sql","statement":"SELECT 1","privacyFilter":null,)"
                     R"("dependencies":[{"tableName":"people","nodeId":"tab"}]})");

// Every version refuses a node or script name that would mount over another input or
// outside the input folder; a name that only looks like one ("..a", "a..") is a plain name.
TEST(FamilyV4MountPaths, NamesThatLeaveTheInputFolderAreRefused) {
  struct Case {
    std::string prefix;
    std::string name;
    bool accepted;
  };
  // What counts is a whole path segment: "..a" and "a.." contain dots but are ordinary names,
  // whereas "a/../b" is refused although it would resolve to a place inside the folder. The name
  // is judged apart from its prefix, so "/etc/x" and the empty name are refused behind "code/" as
  // well.
  const std::vector<Case> cases = {
      {"", "Table", true},        {"", "a/b", true},     {"code/", "util.py", true},
      {"", "..a", true},          {"", "a..", true},     {"", "", false},
      {"code/", "", false},       {"", "/input", false}, {"", "..", false},
      {"", "../x", false},        {"", "a/../b", false}, {"code/", "../../x", false},
      {"code/", "/etc/x", false}, {"", "a/..", false},
  };
  for (const Case& c : cases) {
    // All cases share the same assertions, so the trace shows which path was being tested when one
    // fails.
    SCOPED_TRACE(c.prefix + c.name);
    if (c.accepted) {
      // An accepted name is not normalised: "code/" and "util.py" give exactly "code/util.py".
      EXPECT_EQ(mount_path(c.prefix, c.name), c.prefix + c.name);
    } else {
      EXPECT_THROW(mount_path(c.prefix, c.name), CompileError);
    }
  }
}

TEST(FamilyV4NodeCompiler, RawLeafIsOneLeafWithoutLookups) {
  NodesV2ById nodes;
  const NodeV2 node = read_node(raw_leaf_json("raw1", "Raw One", false));
  nodes.emplace(node.id, node);
  Elements elements;
  // The protocol map is empty, so the test also shows that a raw leaf compiles without any
  // declared specification.
  compile_data_science_nodes_v4(node, elements, WorkerProtocols{}, nodes);
  // ASSERT stops the test here, because the lines below index the first element.
  ASSERT_EQ(elements.size(), 1u);
  EXPECT_EQ(elements[0].id, "raw1");
  const auto& compute = std::get<wire::ComputeNode>(elements[0].element);
  EXPECT_EQ(compute.node_name, "Raw One");
  EXPECT_FALSE(std::get<wire::ComputeNodeLeaf>(compute.node).is_required);
  EXPECT_FALSE(compute.rate_limiting.has_value());
}

TEST(FamilyV4NodeCompiler, TableLeafAddsLeafThenValidationNodesOfVersionTwo) {
  // "undeclared" is missing from kProtocols, and yet the node compiles. The Python specification
  // of a table leaf gets no such leniency, as the "ghost" case in FailuresInOrder shows.
  const Elements elements = compile_all({table_leaf_json("tab", "Table", "python", "undeclared")});
  // The leaf moves to "tab_leaf", so the plain id "tab" no longer names an element and other nodes
  // must depend on "tab_validation". The two ids that start with underscores do not contain the
  // node's id, unlike the other five.
  EXPECT_EQ(ids_of(elements),
            (std::vector<std::string>{"tab_leaf", "__validation_script", "__validation_check",
                                      "tab_validation_config", "tab_validation", "tab_validation_report",
                                      "tab_validation_check"}));
  EXPECT_EQ(name_of(elements[0]), "Table_leaf");
  // The static-content validation nodes name the undeclared specification with the
  // Python worker's protocol.
  const auto& config = branch_of(element(elements, "tab_validation_config"));
  EXPECT_EQ(config.attestation_specification_id, "undeclared");
  EXPECT_EQ(config.protocol->version, 3u);
  // The file is derived from the leaf's columns. It holds the validation settings of "email" but
  // not the column's name, and the empty validation object of the leaf becomes an empty "table".
  EXPECT_EQ(
      static_content_of(element(elements, "tab_validation_config")),
      R"({"version":"v0","config":{"columns":[{"formatType":"STRING","allowNull":false}],"table":{}}})");
  // Validation reads the uploaded data, so the leaf comes first among its dependencies.
  EXPECT_EQ(branch_of(element(elements, "tab_validation")).dependencies[0], "tab_leaf");
}

TEST(FamilyV4NodeCompiler, SqlNodeDependsOnMainAndAuxiliaryIds) {
  const Elements elements = compile_all({table_leaf_json("tab", "Table"), kSql});
  const auto& sql = element(elements, "q");
  EXPECT_EQ(name_of(sql), "Query");
  const auto& branch = branch_of(sql);
  // One dependency on the table turns into two ids. The first is the main id, whose output is
  // read; the second is auxiliary and appears among the dependencies without being mapped to a
  // table below.
  EXPECT_EQ(branch.dependencies, (std::vector<std::string>{"tab_validation", "tab_validation_check"}));
  EXPECT_EQ(branch.output_format, wire::ComputeNodeOutputFormat::Zip);
  EXPECT_EQ(branch.attestation_specification_id, "sql");
  EXPECT_EQ(branch.protocol->version, 2u);
  const auto config = wire::decode_length_delimited<wire::SqlWorkerConfiguration>(branch.config);
  const auto& computation = std::get<wire::ComputationConfiguration>(config.configuration);
  EXPECT_EQ(computation.sql_statement, "SELECT 1");
  // A null filter yields no privacy settings at all, in contrast to the filter with zero rows
  // further down.
  EXPECT_FALSE(computation.privacy_settings.has_value());
  ASSERT_EQ(computation.table_dependency_mappings.size(), 1u);
  EXPECT_EQ(computation.table_dependency_mappings[0].table, "people");
  // The mapping goes from the table name in the statement, "people", to the main id, not to the
  // node id "tab" given in the JSON.
  EXPECT_EQ(computation.table_dependency_mappings[0].dependency, "tab_validation");

  // A minimum of zero must stay distinct from a missing filter. Code that treated 0 as "not set"
  // would drop the settings and fail the check for has_value.
  const Elements filtered = compile_all(
      {raw_leaf_json("r", "R"),
       computation_json(
           "f", "F", "sql",
           R"({"specificationId":"sql","statement":"s","privacyFilter":{"minimumRowsCount":0},"dependencies":[]})")});
  const auto filtered_config =
      wire::decode_length_delimited<wire::SqlWorkerConfiguration>(branch_of(element(filtered, "f")).config);
  const auto& privacy =
      std::get<wire::ComputationConfiguration>(filtered_config.configuration).privacy_settings;
  ASSERT_TRUE(privacy.has_value());
  EXPECT_EQ(privacy->min_aggregation_group_size, 0);
  // The raw leaf "r" is in the room but is not referenced, so it must not show up here.
  EXPECT_TRUE(branch_of(element(filtered, "f")).dependencies.empty());
}

TEST(FamilyV4NodeCompiler, SqliteNodeMountsInputsByNameAndConfigurationLast) {
  const Elements elements = compile_all(
      {raw_leaf_json("a", "Alpha"), table_leaf_json("b", "Beta"),
       computation_json(
           "lite", "Lite", "sqlite",
           R"({"staticContentSpecificationId":"static","sqliteSpecificationId":"sql","statement":"S",)"
           R"("dependencies":[{"tableName":"x","nodeId":"a"},{"tableName":"y","nodeId":"b"}],)"
           R"("enableLogsOnError":true,"enableLogsOnSuccess":false})")});
  const auto& configuration = element(elements, "lite_configuration");
  EXPECT_EQ(name_of(configuration), "Lite_configuration");
  EXPECT_EQ(branch_of(configuration).output_format, wire::ComputeNodeOutputFormat::Raw);
  // The file holds the length-delimited SQL worker configuration.
  const auto sql =
      wire::decode_length_delimited<wire::SqlWorkerConfiguration>(static_content_of(configuration));
  const auto& computation = std::get<wire::ComputationConfiguration>(sql.configuration);
  EXPECT_FALSE(computation.privacy_settings.has_value());
  ASSERT_EQ(computation.table_dependency_mappings.size(), 2u);
  // The table leaf is mapped to its validated output here as well, while the raw leaf "a" keeps
  // its own id.
  EXPECT_EQ(computation.table_dependency_mappings[1].dependency, "b_validation");

  const auto& container = element(elements, "lite_container");
  EXPECT_EQ(name_of(container), "Lite");
  const auto task = container_task_of(container);
  // Inputs are passed by node name, "Alpha" and "Beta", not by id or by the table names "x" and
  // "y". These arguments must equal the mount paths checked next, or the worker would look for
  // files that are not there.
  EXPECT_EQ(task.command, (std::vector<std::string>{"run-sql-worker", "--input", "Alpha", "--input", "Beta",
                                                    "--config", "Lite_configuration"}));
  EXPECT_EQ(mounts_of(task), (std::vector<std::string>{"Alpha<-a", "Beta<-b_validation",
                                                       "Lite_configuration<-lite_configuration"}));
  // Auxiliary ids come last here, after the configuration. Script and matching nodes place each
  // auxiliary id directly behind its main id instead, so the order cannot be shared between the
  // kinds.
  EXPECT_EQ(branch_of(container).dependencies,
            (std::vector<std::string>{"a", "b_validation", "lite_configuration", "b_validation_check"}));
  // The node's JSON sets neither resource value, so these are the compiler's own for this kind:
  // 2147483648 bytes is 2 GiB, and the ratio is 1. A script node without such settings leaves both
  // unset.
  EXPECT_EQ(task.minimum_container_memory_size, std::optional<std::uint64_t>(2147483648u));
  EXPECT_EQ(task.extra_chunk_cache_size_to_available_memory_ratio, std::optional<float>(1.0f));
  EXPECT_TRUE(task.enable_logs_on_error);
  EXPECT_FALSE(task.enable_logs_on_success);
  EXPECT_EQ(task.output_path, "/output");
  // The container runs under the specification named as sqliteSpecificationId, not under the one
  // for static content.
  EXPECT_EQ(branch_of(container).attestation_specification_id, "sql");
}

// The extras are pasted directly before the closing brace and must therefore start with a comma,
// as in ,"minimumContainerMemorySize":1024. The dependencies are fixed to "tab" and "lite", so a
// room that is to compile has to contain both nodes.
std::string scripting_json(std::string_view language, std::string_view extras = "") {
  return computation_json(
      "py", "Script", "scripting",
      R"({"staticContentSpecificationId":"static","scriptingSpecificationId":"python","scriptingLanguage":")" +
          std::string(language) +
          R"(","output":"/output","mainScript":{"name":"main","content":"x = 1"},)"
          R"("additionalScripts":[{"name":"a.py","content":"A"},{"name":"b.py","content":"B"}],)"
          R"("dependencies":["tab","lite"],"enableLogsOnError":false,"enableLogsOnSuccess":true)" +
          std::string(extras) + "}");
}

// Has no dependencies of its own, so it compiles without other nodes. It serves as an input whose
// main id, "lite_container", differs from its node id.
const std::string kLite = computation_json(
    "lite", "Lite", "sqlite",
    R"({"staticContentSpecificationId":"static","sqliteSpecificationId":"sql","statement":"S","dependencies":[],)"
    R"("enableLogsOnError":true,"enableLogsOnSuccess":false})");

TEST(FamilyV4NodeCompiler, PythonScriptRunsBehindTheErrorPrelude) {
  const Elements elements = compile_all({table_leaf_json("tab", "Table"), kLite, scripting_json("python")});
  std::vector<std::string> ids = ids_of(elements);
  // Keeps the last five ids, which belong to the script because it is compiled last. The
  // subtraction requires at least five ids in the list.
  ids.erase(ids.begin(), ids.end() - 5);
  // Additional scripts are numbered from 0 in the order given, so "a.py" becomes "py_script_0" and
  // "b.py" becomes "py_script_1".
  EXPECT_EQ(ids, (std::vector<std::string>{"py_script_0", "py_script_1", "py_main_script",
                                           "py_main_script_wrapped", "py_container"}));
  EXPECT_EQ(name_of(element(elements, "py_script_1")), "b.py");
  // The element called the main script holds the prelude asset, not the user's code; that code
  // moves to the wrapped element checked below.
  EXPECT_EQ(static_content_of(element(elements, "py_main_script")),
            assets::get("data_science/error_prelude.py"));
  EXPECT_EQ(name_of(element(elements, "py_main_script_wrapped")), "main_wrapped");
  EXPECT_EQ(static_content_of(element(elements, "py_main_script_wrapped")), "x = 1");
  const auto& container = element(elements, "py_container");
  EXPECT_EQ(name_of(container), "Script");
  const auto task = container_task_of(container);
  // The command starts the file mounted as script.py, which is the prelude.
  EXPECT_EQ(task.command, (std::vector<std::string>{"python", "/input/script.py"}));
  // The prelude comes first and the user's script last, under a fixed name. Additional scripts go
  // below "code/", whereas inputs are mounted under their node names directly.
  EXPECT_EQ(mounts_of(task),
            (std::vector<std::string>{"script.py<-py_main_script", "code/a.py<-py_script_0",
                                      "code/b.py<-py_script_1", "Table<-tab_validation",
                                      "Lite<-lite_container", "__main_script.py<-py_main_script_wrapped"}));
  // Follows the order of the mounts, with one extra entry: "tab_validation_check" is a dependency
  // but has no mount.
  EXPECT_EQ(branch_of(container).dependencies,
            (std::vector<std::string>{"py_main_script", "py_script_0", "py_script_1", "tab_validation",
                                      "tab_validation_check", "lite_container", "py_main_script_wrapped"}));
  // Settings that are absent from the JSON stay absent and receive no default.
  EXPECT_FALSE(task.minimum_container_memory_size.has_value());
  EXPECT_FALSE(task.extra_chunk_cache_size_to_available_memory_ratio.has_value());
  EXPECT_EQ(branch_of(container).protocol->version, 3u);
  // Script files are static content and carry the version of "static", which is 1, while the
  // container carries that of "python", which is 3.
  EXPECT_EQ(branch_of(element(elements, "py_script_0")).protocol->version, 1u);
}

TEST(FamilyV4NodeCompiler, RScriptRunsAsGivenWithResourceSettings) {
  const Elements elements = compile_all(
      {table_leaf_json("tab", "Table"), kLite,
       scripting_json(
           "r", R"(,"minimumContainerMemorySize":1024,"extraChunkCacheSizeToAvailableMemoryRatio":0.5)")});
  // No prelude is put in front of R code, so the main script element holds the user's text itself.
  EXPECT_EQ(static_content_of(element(elements, "py_main_script")), "x = 1");
  EXPECT_EQ(elements.back().id, "py_container");
  const auto task = container_task_of(elements.back());
  EXPECT_EQ(task.command, (std::vector<std::string>{"Rscript", "/input/script.R"}));
  EXPECT_EQ(mounts_of(task).front(), "script.R<-py_main_script");
  // For Python the wrapped script would be the last mount; here the list ends with the last input,
  // which shows that no wrapped element was added.
  EXPECT_EQ(mounts_of(task).back(), "Lite<-lite_container");
  EXPECT_EQ(branch_of(elements.back()).dependencies.back(), "lite_container");
  EXPECT_EQ(task.minimum_container_memory_size, std::optional<std::uint64_t>(1024));
  // 0.5 has an exact float representation, so comparing for equality is reliable.
  EXPECT_EQ(task.extra_chunk_cache_size_to_available_memory_ratio, std::optional<float>(0.5f));
}

TEST(FamilyV4NodeCompiler, SyntheticDataKeepsMaskedColumnsOnly) {
  // Of the three columns, the one with index 1 is not to be masked and must disappear. The other
  // two differ in type and nullability, so mixing them up would be noticed. The table supplies the
  // required dependency.
  const Elements elements = compile_all(
      {table_leaf_json("tab", "Table"),
       computation_json(
           "syn", "Synth", "syntheticData",
           R"({"staticContentSpecificationId":"static","synthSpecificationId":"synth","columns":[)"
           R"({"index":4,"name":"a","shouldMaskColumn":true,"dataFormat":{"isNullable":true,"dataType":"float"},"maskType":"email"},)"
           R"({"index":1,"shouldMaskColumn":false,"dataFormat":{"isNullable":false,"dataType":"string"},"maskType":"iban"},)"
           R"({"index":2,"shouldMaskColumn":true,"dataFormat":{"isNullable":false,"dataType":"string"},"maskType":"genericString"}],)"
           R"("dependency":"tab","outputOriginalDataStatistics":false,"epsilon":0,)"
           R"("enableLogsOnError":true,"enableLogsOnSuccess":true})")});
  const auto& configuration = element(elements, "syn_configuration");
  EXPECT_EQ(name_of(configuration), "Synth_configuration");
  const std::string file = static_content_of(configuration);
  const auto config = wire::decode_length_delimited<wire::SyntheticDataConfiguration>(file);
  ASSERT_EQ(config.columns.size(), 2u);
  // Kept columns retain their own index and the order of the JSON: 4 comes before 2, with neither
  // sorting nor renumbering after the middle column is dropped.
  EXPECT_EQ(config.columns[0].index, 4);
  // The JSON type "float" maps to the 64-bit type.
  EXPECT_EQ(config.columns[0].column_type->primitive_type, wire::PrimitiveType::FLOAT64);
  EXPECT_TRUE(config.columns[0].column_type->nullable);
  EXPECT_EQ(config.columns[0].mask->mask_type, wire::MaskType::email);
  EXPECT_EQ(config.columns[1].index, 2);
  EXPECT_EQ(config.columns[1].column_type->primitive_type, wire::PrimitiveType::STRING);
  // Zero epsilon and false statistics are left out of the encoding.
  EXPECT_EQ(file, wire::encode_synthetic_data_configuration_length_delimited(
                      wire::SyntheticDataConfiguration{.columns = config.columns}));
  const auto& container = element(elements, "syn_container");
  const auto task = container_task_of(container);
  EXPECT_EQ(task.command, (std::vector<std::string>{"generate-synth-data"}));
  // The mount names are fixed as "config" and "input" instead of being taken from the nodes, which
  // fits a command that takes no arguments.
  EXPECT_EQ(mounts_of(task),
            (std::vector<std::string>{"config<-syn_configuration", "input<-tab_validation"}));
  EXPECT_EQ(branch_of(container).dependencies,
            (std::vector<std::string>{"syn_configuration", "tab_validation", "tab_validation_check"}));
  // Version 4 shows that the container uses the "synth" specification.
  EXPECT_EQ(branch_of(container).protocol->version, 4u);
}

TEST(FamilyV4NodeCompiler, S3SinkUploadsMainIdsOnly) {
  const Elements elements = compile_all(
      {raw_leaf_json("creds", "Credentials"), table_leaf_json("tab", "Table"),
       computation_json(
           "sink", "Sink", "s3Sink",
           R"({"specificationId":"s3","endpoint":"https://e","region":"eu","credentialsDependencyId":"creds",)"
           R"("uploadDependencyId":"tab"})")});
  const auto& sink = elements.back();
  EXPECT_EQ(sink.id, "sink");
  EXPECT_EQ(name_of(sink), "Sink");
  const auto& branch = branch_of(sink);
  // Unlike the other consumers of a table, the sink does not list "tab_validation_check"; the
  // auxiliary ids are left out altogether.
  EXPECT_EQ(branch.dependencies, (std::vector<std::string>{"creds", "tab_validation"}));
  EXPECT_EQ(branch.output_format, wire::ComputeNodeOutputFormat::Raw);
  const auto config = wire::decode_length_delimited<wire::S3SinkWorkerConfiguration>(branch.config);
  EXPECT_EQ(config.endpoint, "https://e");
  EXPECT_EQ(config.region, "eu");
  ASSERT_EQ(config.uploads.size(), 1u);
  // The upload names the same main id that appears among the dependencies, not the node id "tab".
  EXPECT_EQ(config.uploads[0].dependency, "tab_validation");
  EXPECT_TRUE(std::holds_alternative<wire::S3ZipAllFiles>(
      std::get<wire::S3ZipUpload>(config.uploads[0].upload_type).selection));
  EXPECT_EQ(std::get<wire::S3CredentialsDependency>(config.credentials).dependency, "creds");
  // The JSON names no provider, and Aws is the default.
  EXPECT_EQ(config.s3_provider, wire::StorageProvider::Aws);
  EXPECT_FALSE(config.sink_label.has_value());

  // Here the region is left out. That is accepted for Gcs, while the same omission without a
  // provider is an error in FailuresInOrder, since it then counts as AWS. One node also serves as
  // both credentials and upload.
  const Elements gcs = compile_all(
      {raw_leaf_json("creds", "Credentials"),
       computation_json("sink", "Sink", "s3Sink",
                        R"({"specificationId":"s3","endpoint":"e","credentialsDependencyId":"creds",)"
                        R"("uploadDependencyId":"creds","s3Provider":"Gcs"})")});
  EXPECT_EQ(wire::decode_length_delimited<wire::S3SinkWorkerConfiguration>(branch_of(gcs.back()).config)
                .s3_provider,
            wire::StorageProvider::Gcs);
}

TEST(FamilyV4NodeCompiler, MatchingNodeBuildsFiveElements) {
  const Elements elements = compile_all(
      {raw_leaf_json("left", "Left"), table_leaf_json("right", "Right"),
       computation_json(
           "m", "Match", "match",
           R"({"staticContentSpecificationId":"static","specificationId":"python","output":"o",)"
           R"("dependencies":["left","right"],"config":"{\"query\":{\"==\":[{\"var\":\"a.email\"},{\"var\":\"b.email\"}]},\"round\":5}",)"
           R"("enableLogsOnError":true,"enableLogsOnSuccess":false})")});
  std::vector<std::string> ids = ids_of(elements);
  // As in the Python test, this leaves the five elements of the node compiled last.
  ids.erase(ids.begin(), ids.end() - 5);
  EXPECT_EQ(ids, (std::vector<std::string>{"m_matching_config", "m_script", "m_match_node",
                                           "m_match_filter_script", "m_match_filter_node"}));
  // The intermediate elements use their ids as names. Only the final filter element takes the
  // node's own name, "Match", because its output is the result of the node.
  EXPECT_EQ(name_of(element(elements, "m_matching_config")), "m_matching_config");
  EXPECT_EQ(name_of(element(elements, "m_match_node")), "m_match_node");
  EXPECT_EQ(name_of(elements.back()), "Match");
  // The query is carried over, but the round of 5 from the input is replaced by 100, and epsilon
  // and sensitivity are added. The dependency paths are the node names "Left" and "Right", which
  // have to equal the mount paths below so that the script finds its inputs.
  EXPECT_EQ(
      static_content_of(element(elements, "m_matching_config")),
      R"({"query":{"==":[{"var":"a.email"},{"var":"b.email"}]},"round":100,"epsilon":1,"sensitivity":10,)"
      R"("dependency_paths":["Left","Right"]})");
  EXPECT_EQ(static_content_of(element(elements, "m_script")), assets::get("data_science/matching.py"));
  EXPECT_EQ(static_content_of(element(elements, "m_match_filter_script")),
            assets::get("data_science/match_filter_copy.py"));
  const auto& match = element(elements, "m_match_node");
  const auto task = container_task_of(match);
  EXPECT_EQ(task.command, (std::vector<std::string>{"python3", "/input/match.py"}));
  // The inputs come first, then the configuration and the script under fixed file names; match.py
  // is the file that the command starts.
  EXPECT_EQ(mounts_of(task),
            (std::vector<std::string>{"Left<-left", "Right<-right_validation",
                                      "matching_node_config.json<-m_matching_config", "match.py<-m_script"}));
  // The auxiliary id of the table follows its main id directly, and again has no mount.
  EXPECT_EQ(branch_of(match).dependencies,
            (std::vector<std::string>{"left", "right_validation", "right_validation_check",
                                      "m_matching_config", "m_script"}));
  EXPECT_EQ(branch_of(match).protocol->version, 3u);
  const auto filter = container_task_of(elements.back());
  EXPECT_EQ(filter.command, (std::vector<std::string>{"python3", "/input/match_filter.py"}));
  // The filter sees the output of the match step as "match_results" and reads none of the original
  // inputs; its dependencies likewise list just that step and the script.
  EXPECT_EQ(mounts_of(filter), (std::vector<std::string>{"match_results<-m_match_node",
                                                         "match_filter.py<-m_match_filter_script"}));
  EXPECT_EQ(branch_of(elements.back()).dependencies,
            (std::vector<std::string>{"m_match_node", "m_match_filter_script"}));
  EXPECT_EQ(branch_of(element(elements, "m_script")).protocol->version, 1u);
}

// Checks the ids by which other nodes depend on a node, main and auxiliary, and the id under which
// its result is found. They coincide except for a matching node: others depend on "n_match_node",
// while the result is "n_match_filter_node".
TEST(FamilyV4NodeCompiler, ComputeNodeIdsPerKind) {
  struct Case {
    std::string node;
    std::string main;
    std::vector<std::string> auxiliary;
    std::string result;
  };
  // The ids come from the node alone, so specifications such as "s" and dependencies such as "d"
  // need not exist. A post node has ids too, although compiling it fails. The last case uses the
  // id "lite", hence its different prefix.
  const std::vector<Case> cases = {
      {raw_leaf_json("n", "N"), "n", {}, "n"},
      {table_leaf_json("n", "N"), "n_validation", {"n_validation_check"}, "n_validation"},
      {computation_json("n", "N", "sql", R"({"specificationId":"s","statement":"","dependencies":[]})"),
       "n",
       {},
       "n"},
      {computation_json("n", "N", "post",
                        R"({"specificationId":"s","dependency":"d","useMockBackend":true})"),
       "n",
       {},
       "n"},
      {computation_json(
           "n", "N", "match",
           R"({"staticContentSpecificationId":"s","specificationId":"s","output":"","dependencies":[],)"
           R"("config":"","enableLogsOnError":true,"enableLogsOnSuccess":true})"),
       "n_match_node",
       {},
       "n_match_filter_node"},
      {kLite, "lite_container", {}, "lite_container"},
  };
  for (const Case& c : cases) {
    const NodeV2 node = read_node(c.node);
    // Printing the node's JSON tells the cases apart when one fails.
    EXPECT_EQ(derive_compute_node_ids_v4(node), (ComputeNodeIds{c.main, c.auxiliary})) << c.node;
    EXPECT_EQ(result_compute_node_id_v4(node), c.result) << c.node;
  }
}

// Many cases contain more than one mistake, and the expected text fixes which is reported first.
// Reordering the checks in the compiler changes the message a user sees and breaks these cases,
// even if the same nodes are still refused.
TEST(FamilyV4NodeCompiler, FailuresInOrder) {
  struct Case {
    // The faulty node is the last one; those before it exist to satisfy its references, so that
    // the check under test is reached.
    std::vector<std::string> nodes;
    std::string expected;
  };
  // Both the specification and the dependency are unknown, yet the expected message is about the
  // kind of node, so the refusal comes before any lookup.
  const std::string post = computation_json(
      "p", "P", "post", R"({"specificationId":"none","dependency":"none","useMockBackend":false})");
  // Related cases mend one mistake at a time to expose the next check. For SQLite the order is
  // static specification, dependency, then worker specification. Synthetic data looks up its
  // worker specification before the dependency. An S3 sink checks credentials, upload, region and
  // finally the specification. A matching node checks dependencies, the static specification, the
  // configuration text and then its worker specification. The script without its inputs expects
  // "Node not found", a message that carries no id, unlike the one for the other kinds.
  const std::vector<Case> cases = {
      {{post}, "Post computation nodes no longer supported"},
      {{table_leaf_json("tab", "Table", "ghost")}, "No python enclave specification found for 'ghost'"},
      {{kSql}, "No node found for 'tab'"},
      {{table_leaf_json("tab", "Table"),
        computation_json("q", "Q", "sql", R"({"specificationId":"nope","statement":"","dependencies":[]})")},
       "No enclave specification found for 'nope'"},
      {{computation_json(
           "l", "L", "sqlite",
           R"({"staticContentSpecificationId":"nope","sqliteSpecificationId":"also","statement":"",)"
           R"("dependencies":[{"tableName":"t","nodeId":"missing"}],"enableLogsOnError":true,"enableLogsOnSuccess":true})")},
       "No enclave specification found for 'nope'"},
      {{computation_json(
           "l", "L", "sqlite",
           R"({"staticContentSpecificationId":"static","sqliteSpecificationId":"also","statement":"",)"
           R"("dependencies":[{"tableName":"t","nodeId":"missing"}],"enableLogsOnError":true,"enableLogsOnSuccess":true})")},
       "No node found for 'missing'"},
      {{computation_json(
           "l", "L", "sqlite",
           R"({"staticContentSpecificationId":"static","sqliteSpecificationId":"also","statement":"",)"
           R"("dependencies":[],"enableLogsOnError":true,"enableLogsOnSuccess":true})")},
       "No enclave specification found for 'also'"},
      {{scripting_json("python")}, "Node not found"},
      {{raw_leaf_json("tab", "T"), raw_leaf_json("lite", "L"),
        computation_json(
            "s", "S", "scripting",
            R"({"staticContentSpecificationId":"static","scriptingSpecificationId":"nope","scriptingLanguage":"r",)"
            R"("output":"","mainScript":{"name":"m","content":""},"additionalScripts":[],"dependencies":[],)"
            R"("enableLogsOnError":false,"enableLogsOnSuccess":false})")},
       "No enclave specification found for 'nope'"},
      {{computation_json(
           "y", "Y", "syntheticData",
           R"({"staticContentSpecificationId":"static","synthSpecificationId":"nope","columns":[],)"
           R"("dependency":"gone","outputOriginalDataStatistics":true,"epsilon":1,"enableLogsOnError":true,"enableLogsOnSuccess":true})")},
       "No enclave specification found for 'nope'"},
      {{computation_json(
           "y", "Y", "syntheticData",
           R"({"staticContentSpecificationId":"static","synthSpecificationId":"synth","columns":[],)"
           R"("dependency":"gone","outputOriginalDataStatistics":true,"epsilon":1,"enableLogsOnError":true,"enableLogsOnSuccess":true})")},
       "No node found for 'gone'"},
      {{computation_json(
           "k", "K", "s3Sink",
           R"({"specificationId":"nope","endpoint":"e","credentialsDependencyId":"c","uploadDependencyId":"u"})")},
       "No node found for 'c'"},
      {{raw_leaf_json("c", "C"),
        computation_json(
            "k", "K", "s3Sink",
            R"({"specificationId":"nope","endpoint":"e","credentialsDependencyId":"c","uploadDependencyId":"u"})")},
       "No node found for 'u'"},
      {{raw_leaf_json("c", "C"),
        computation_json(
            "k", "K", "s3Sink",
            R"({"specificationId":"nope","endpoint":"e","credentialsDependencyId":"c","uploadDependencyId":"c"})")},
       "AWS S3Sink Computation requires region to be set"},
      {{raw_leaf_json("c", "C"),
        computation_json(
            "k", "K", "s3Sink",
            R"({"specificationId":"nope","endpoint":"e","region":"r","credentialsDependencyId":"c","uploadDependencyId":"c"})")},
       "No enclave specification found for 'nope'"},
      {{computation_json(
           "m", "M", "match",
           R"({"staticContentSpecificationId":"nope","specificationId":"nope","output":"","dependencies":["x"],)"
           R"("config":"not json","enableLogsOnError":true,"enableLogsOnSuccess":true})")},
       "No node found for 'x'"},
      {{computation_json(
           "m", "M", "match",
           R"({"staticContentSpecificationId":"nope","specificationId":"nope","output":"","dependencies":[],)"
           R"("config":"not json","enableLogsOnError":true,"enableLogsOnSuccess":true})")},
       "No enclave specification found for 'nope'"},
      {{computation_json(
           "m", "M", "match",
           R"({"staticContentSpecificationId":"static","specificationId":"nope","output":"","dependencies":[],)"
           R"("config":"not json","enableLogsOnError":true,"enableLogsOnSuccess":true})")},
       "Failed to deserialise Match node config"},
      {{computation_json(
           "m", "M", "match",
           R"({"staticContentSpecificationId":"static","specificationId":"nope","output":"","dependencies":[],)"
           R"("config":"{\"query\":{\"var\":\"x\"}}","enableLogsOnError":true,"enableLogsOnSuccess":true})")},
       "No enclave specification found for 'nope'"},
  };
  // Prints the last node of the case, the one expected to fail, to identify it among similar
  // messages.
  for (const Case& c : cases) EXPECT_EQ(compile_error(c.nodes), c.expected) << c.nodes.back();
}

}  // namespace
}  // namespace pvl::data_science::family_v4::data_science_family_v4_node_compiler_test
