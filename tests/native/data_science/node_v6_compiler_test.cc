// The node compiler of node format V6: the four kinds that the format adds (checked
// byte for byte against hand-encoded worker configurations), the connector endpoints
// and their name checks, the compute-node ids of every kind, and the dispatch of the
// kinds that V6 shares with V2.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "../validation/element_dump.h"
#include "common/compile_error.h"
#include "common/hex.h"
#include "data_science/family_v4/node_ids.h"
#include "data_science/node_v6/node_v6.h"
#include "family_v4_fixtures.h"
#include "json/document.h"
#include "wire/messages/worker_configs.h"

namespace pvl::data_science::node_v6::data_science_node_v6_compiler_test {
namespace {

// The end of the refusal of a bucket or region holding a character that could change the host.
const std::string kHostBreaking =
    "': '/', '?', '#', '@', ':', '\\', whitespace and control characters are not allowed";

using family_v4_test::cat;
using family_v4_test::computation_json;
using family_v4_test::raw_leaf_json;
using family_v4_test::table_leaf_json;
using validation_test::branch_of;
using Elements = family_v4::Elements;

// Maps a specification name to its worker protocol version. A node that names one of these gets
// the number in its branch, so a sink is expected to show 7 and a connector 9; names outside the
// map serve as the unknown specifications of the failure cases.
const WorkerProtocols kProtocols{{"static", 1}, {"sql", 2}, {"python", 3}, {"sink", 7}, {"conn", 9}};

// Result of one run of compile_all. After a failure, elements still holds what the nodes before
// the failing one produced, which the failure test counts.
struct Compiled {
  Elements elements;
  std::string error;  // empty when every node compiled
};

// Reads the nodes and compiles them in order against the map of all of them, stopping
// at the first failure.
Compiled compile_all(const std::vector<std::string>& node_texts,
                     const family_v4::DataScienceProfile& profile = family_v4::kV6) {
  // The map serves lookups by id and the list keeps the order of compilation, which decides the
  // order of the elements.
  NodesV6ById nodes;
  std::vector<NodeV6> list;
  for (const auto& text : node_texts) {
    list.push_back(json::from_text<NodeV6>(text));
    // Stores a copy because the list needs the node as well. With a repeated id the map keeps the
    // later node, while the list keeps both.
    nodes.insert_or_assign(list.back().id, list.back());
  }
  // Created once the map is filled, so the lookup of a dependency does not depend on its position
  // in the list.
  const NodeDirectoryV6 directory(nodes);
  const family_v4::NodeCompileEnvironment env{
      .profile = profile, .protocols = kProtocols, .directory = directory};
  Compiled out;
  try {
    // The nodes append to one shared list, so the elements of earlier nodes survive when a later
    // one throws.
    for (const NodeV6& node : list) compile_node_v6(node, out.elements, env);
  } catch (const CompileError& error) {
    out.error = error.message();
  }
  return out;
}

// The last element (a copy: the compile result is usually a temporary).
wire::ConfigurationElement last(const Compiled& compiled) {
  // Raises the compile message as the cause of the test failure; without it, back() would read
  // from a list that may be empty or return an element of another node.
  if (!compiled.error.empty()) throw PVL_FAULT("compile failed: " + compiled.error);
  return compiled.elements.back();
}

// Returns the branch by value, so the result stays valid after the temporary element is gone.
wire::ComputeNodeBranch last_branch(const Compiled& compiled) {
  return branch_of(last(compiled));
}

// Lower-case hex with one space between bytes, as the expected configurations are written.
std::string spaced_hex(std::string_view bytes) {
  const std::string hex = hex_encode(bytes);
  std::string out;
  // Two hex digits stand for one byte, hence the step of 2: the bytes 0x0a 0x01 become "0a 01".
  // Empty input gives an empty string.
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    if (i > 0) out += ' ';
    out.append(hex, i, 2);
  }
  return out;
}

// Its one-letter id keeps the expected bytes short: a reference to "q" is 01 71, the length and
// the letter.
const std::string kSql = computation_json(
    "q", "Query", "sql",
    R"({"specificationId":"sql","statement":"SELECT 1","privacyFilter":null,"dependencies":[]})");
// Compiles to several elements, of which "s_container" is the one that dependents refer to.
const std::string kScripting = computation_json(
    "s", "Script", "scripting",
    R"({"staticContentSpecificationId":"static","scriptingSpecificationId":"python","scriptingLanguage":"r",)"
    R"("output":"o","mainScript":{"name":"m","content":"x"},"additionalScripts":[],"dependencies":[],)"
    R"("enableLogsOnError":false,"enableLogsOnSuccess":false})");
// The config is a JSON document stored as a string inside the record, so its quotes are escaped
// once more.
const std::string kMatch = computation_json(
    "m", "Match", "match",
    R"({"staticContentSpecificationId":"static","specificationId":"python","output":"o","dependencies":[],)"
    R"("config":"{\"query\":{\"==\":[{\"var\":\"a.x\"},{\"var\":\"b.x\"}]}}","enableLogsOnError":false,)"
    R"("enableLogsOnSuccess":false})");

// The quota is text placed in the JSON without quotes, so it must be a valid number. The default
// 100 and the value 0 are both checked in encoded form.
std::string preview_json(std::string_view id, std::string_view dependency, std::string_view quota = "100") {
  return computation_json(id, "Preview", "preview",
                          cat({R"({"dependency":")", dependency, R"(","quotaBytes":)", quota, "}"}));
}

// input_type and import_id go in as raw JSON, so a caller writes null or a string with its own
// quotes. The key, input and specification are quoted here and must be plain text without
// characters that need escaping.
std::string sink_json(std::string_view key, std::string_view input, std::string_view input_type,
                      std::string_view import_id, bool hex, std::string_view specification = "sink") {
  return computation_json(
      "ds", "Sink", "datasetSink",
      cat({R"({"input":{"dependency":")", input, R"(","datasetName":"out","inputDataType":)", input_type,
           R"(},"encryptionKeyDependency":{"dependency":")", key, R"(","isKeyHexEncoded":)",
           hex ? "true" : "false", R"(},"specificationId":")", specification, R"(","datasetImportId":)",
           import_id, "}"}));
}

// The object key is raw JSON, which lets a test choose between null and "k" with its quotes;
// bucket and region are quoted here.
std::string aws_json(std::string_view object_key, std::string_view bucket = "b",
                     std::string_view region = "r") {
  return cat(
      {R"({"aws":{"objectKey":)", object_key, R"(,"bucket":")", bucket, R"(","region":")", region, R"("}})"});
}

// The aws argument is the finished object from aws_json. The node id is fixed to "imp", so one set
// of nodes can hold only one import.
std::string import_json(std::string_view credentials, std::string_view aws,
                        std::string_view specification = "conn") {
  return computation_json("imp", "Import", "importConnector",
                          cat({R"({"kind":)", aws, R"(,"credentialsDependency":")", credentials,
                               R"(","specificationId":")", specification, R"("})"}));
}

// The export type is raw JSON because its variants carry different payloads: an empty list for raw
// and zipAllFiles, a file name for zipSingleFile. The node id is fixed to "exp".
std::string export_json(std::string_view credentials, std::string_view exported, std::string_view export_type,
                        std::string_view aws, std::string_view specification = "conn") {
  return computation_json(
      "exp", "Export", "exportConnector",
      cat({R"({"kind":)", aws, R"(,"credentialsDependency":")", credentials, R"(","specificationId":")",
           specification, R"(","dependency":{"name":")", exported, R"(","exportType":)", export_type, "}}"}));
}

// --- Preview ---------------------------------------------------------------------------

TEST(NodeV6Compiler, PreviewAirlocksTheMainIdOfEveryKind) {
  // The first preview "p" is there to be a target itself: "p_preview" airlocks it at the end. The
  // last six nodes are the ones under test, and their order matches the table below.
  const Compiled compiled =
      compile_all({raw_leaf_json("t1", "Raw"), table_leaf_json("t2", "Table"), kScripting, kMatch, kSql,
                   preview_json("p", "q"), preview_json("p_raw", "t1"), preview_json("p_table", "t2"),
                   preview_json("p_script", "s"), preview_json("p_match", "m"), preview_json("p_sql", "q"),
                   preview_json("p_preview", "p", "0")});
  // Has to hold before the elements are indexed from the end, since a failed run would leave fewer
  // of them.
  ASSERT_EQ(compiled.error, "");
  const std::vector<std::pair<std::string, std::string>> expected = {{"p_raw", "t1"},
                                                                     {"p_table", "t2_validation"},
                                                                     {"p_script", "s_container"},
                                                                     {"p_match", "m_match_node"},
                                                                     {"p_sql", "q"},
                                                                     {"p_preview", "p"}};
  const Elements& elements = compiled.elements;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Counting from the end avoids knowing how many elements the leaves and computations produce.
    // A preview adds one, so with n elements the first preview under test sits at n - 6.
    const auto& element = elements[elements.size() - expected.size() + i];
    EXPECT_EQ(element.id, expected[i].first);
    const auto& compute = std::get<wire::ComputeNode>(element.element);
    EXPECT_EQ(compute.node_name, "Preview");
    EXPECT_FALSE(compute.rate_limiting.has_value());
    const auto& airlock = std::get<wire::ComputeNodeAirlock>(compute.node);
    // The preview of a match uses "m_match_node", its main id, and not "m_match_filter_node",
    // which the directory gives as its result id.
    EXPECT_EQ(airlock.airlocked_dependency, expected[i].second) << expected[i].first;
  }
  // A quota of 100 is field 1 (varint 100), then field 2; a quota of 0 is not written.
  EXPECT_EQ(spaced_hex(wire::encode(std::get<wire::ComputeNodeAirlock>(
                std::get<wire::ComputeNode>(elements[elements.size() - 2].element).node))),
            "08 64 12 01 71");
  // This is "p_preview", whose quota is 0. Just field 2 remains, with length 1 and 0x70, the
  // letter p.
  EXPECT_EQ(spaced_hex(wire::encode(std::get<wire::ComputeNodeAirlock>(
                std::get<wire::ComputeNode>(elements.back().element).node))),
            "12 01 70");
}

// --- Dataset sink -------------------------------------------------------------------------

TEST(NodeV6Compiler, DatasetSinkConfigurationsByteForByte) {
  // The first byte of an expected configuration is the length of the rest: 0x0f announces 15 bytes
  // in the second case. Inside it, the input takes 0x0a, or 10 bytes: 3 for the dependency q, 5
  // for the name out and 2 for the empty raw choice. Absent and empty import ids differ, as null
  // writes nothing and "" writes 1a 00. A hex flag of false is left out, while true gives 20 01.
  const struct {
    std::string input_type;
    std::string import_id;
    bool hex;
    std::string config;
  } cases[] = {
      // inputs {dependency q, name out, zip {files {file a.csv}}}, key k, import id imp1, hex.
      {R"({"zip":{"files":["a.csv"]}})", R"("imp1")", true,
       "22 0a 15 0a 01 71 12 03 6f 75 74 22 0b 12 09 0a 07 0a 05 61 2e 63 73 76 12 01 6b 1a 04 69 6d 70 31 "
       "20 01"},
      // raw, no import id, not hex.
      {R"({"raw":[]})", "null", false, "0f 0a 0a 0a 01 71 12 03 6f 75 74 1a 00 12 01 6b"},
      // zip of all files: field 4 holding the empty all choice; an empty import id is written.
      {R"({"zip":{"all":[]}})", R"("")", false,
       "13 0a 0c 0a 01 71 12 03 6f 75 74 22 02 0a 00 12 01 6b 1a 00"},
      // an empty list of files: the files message present and empty.
      {R"({"zip":{"files":[]}})", "null", false, "11 0a 0c 0a 01 71 12 03 6f 75 74 22 02 12 00 12 01 6b"},
      // two files, in their order.
      {R"({"zip":{"files":["x","y"]}})", "null", false,
       "1b 0a 16 0a 01 71 12 03 6f 75 74 22 0c 12 0a 0a 03 0a 01 78 0a 03 0a 01 79 12 01 6b"},
  };
  for (const auto& c : cases) {
    // The sink stands last, so last() returns its element; the key leaf and the query are there to
    // be found by the lookups.
    const Compiled compiled =
        compile_all({raw_leaf_json("k", "Key"), kSql, sink_json("k", "q", c.input_type, c.import_id, c.hex)});
    // Held in a named variable because the branch below may refer into it.
    const auto element = last(compiled);
    EXPECT_EQ(element.id, "ds");
    EXPECT_EQ(std::get<wire::ComputeNode>(element.element).node_name, "Sink");
    const auto& branch = branch_of(element);
    EXPECT_EQ(spaced_hex(branch.config), c.config) << c.input_type;
    // The key comes before the input in the dependency list, although the input is written first
    // in the configuration.
    EXPECT_EQ(branch.dependencies, (std::vector<std::string>{"k", "q"}));
    EXPECT_EQ(branch.output_format, wire::ComputeNodeOutputFormat::Raw);
    EXPECT_EQ(branch.attestation_specification_id, "sink");
    // The version comes from kProtocols through the specification name "sink".
    EXPECT_EQ(branch.protocol->version, 7u);
  }
}

// The dependency list takes the main and auxiliary ids of a table leaf, while the configuration
// names the main id alone. A worker that reads "t_validation" thus also waits on
// "t_validation_check".
TEST(NodeV6Compiler, DatasetSinkListsKeyThenInputIds) {
  const auto table_input = last_branch((compile_all({raw_leaf_json("k", "Key"), table_leaf_json("t", "Table"),
                                                     sink_json("k", "t", R"({"raw":[]})", "null", false)})));
  EXPECT_EQ(table_input.dependencies, (std::vector<std::string>{"k", "t_validation", "t_validation_check"}));
  // The configuration starts with its length, so the length-delimited decoder is needed to read it
  // back.
  const auto config = wire::decode_length_delimited<wire::DatasetSinkWorkerConfiguration>(table_input.config);
  EXPECT_EQ(config.encryption_key_dependency, "k");
  ASSERT_EQ(config.inputs.size(), 1u);
  EXPECT_EQ(config.inputs[0].dependency, "t_validation");

  // Using one node as key and input lists its ids twice; duplicates are kept and not merged.
  const auto same_node = last_branch(
      (compile_all({table_leaf_json("t", "Table"), sink_json("t", "t", R"({"raw":[]})", "null", false)})));
  EXPECT_EQ(same_node.dependencies, (std::vector<std::string>{"t_validation", "t_validation_check",
                                                              "t_validation", "t_validation_check"}));
}

// --- Import connector ------------------------------------------------------------------------

TEST(NodeV6Compiler, ImportConnectorConfigurationsByteForByte) {
  // In the first case 0x0e is 14: the location takes 2 + 9 bytes and the credentials 3. With the
  // table leaf, "c_validation" has 12 letters, so the credentials grow to 14 bytes and the total
  // to 25, or 0x19.
  const struct {
    std::string credentials_node;
    std::string aws;
    std::string config;
    std::string dependency;
  } cases[] = {
      // location {bucket b, region r, key k}, credentials c; the connector kind 0 is not written.
      {raw_leaf_json("c", "Credentials"), aws_json(R"("k")"), "0e 0a 09 0a 01 62 12 01 72 1a 01 6b 12 01 63",
       "c"},
      // Empty texts: the location is still written, as an empty message.
      {raw_leaf_json("c", "Credentials"), aws_json(R"("")", "", ""), "05 0a 00 12 01 63", "c"},
      // A table leaf as credentials node: its main id only.
      {table_leaf_json("c", "Credentials"), aws_json(R"("k")"),
       "19 0a 09 0a 01 62 12 01 72 1a 01 6b 12 0c 63 5f 76 61 6c 69 64 61 74 69 6f 6e", "c_validation"},
  };
  for (const auto& c : cases) {
    const auto element = last(compile_all({c.credentials_node, import_json("c", c.aws)}));
    EXPECT_EQ(element.id, "imp");
    EXPECT_EQ(std::get<wire::ComputeNode>(element.element).node_name, "Import");
    const auto& branch = branch_of(element);
    EXPECT_EQ(spaced_hex(branch.config), c.config) << c.aws;
    // A table leaf contributes a single id here. The export connector and the dataset sink also
    // list its "_check" id, so a shared helper for dependencies would have to keep this
    // difference.
    EXPECT_EQ(branch.dependencies, std::vector<std::string>{c.dependency});
    EXPECT_EQ(branch.output_format, wire::ComputeNodeOutputFormat::Raw);
    EXPECT_EQ(branch.attestation_specification_id, "conn");
    EXPECT_EQ(branch.protocol->version, 9u);
  }
}

// --- Export connector ------------------------------------------------------------------------

TEST(NodeV6Compiler, ExportConnectorConfigurationsByteForByte) {
  // endpoint "https://b.s3.r.amazonaws.com" (28 bytes), region r, then one upload of
  // t_validation, provider 0 (not written), credentials dependency c.
  const std::string endpoint = "0a 1c " + spaced_hex("https://b.s3.r.amazonaws.com") + " 12 01 72";
  // The tag 0a is followed by the length 0c, or 12, which is the number of letters in
  // "t_validation". A longer id changes this byte and the lengths around it.
  const std::string upload_name = "0a 0c " + spaced_hex("t_validation");
  // Tag 32 is field 6 holding a message of 3 bytes, whose own field 1 is the one-letter id c.
  const std::string credentials = "32 03 0a 01 63";
  // The lengths nest, so an edit to one part changes the ones around it. For the raw export,
  // endpoint and region take 2 + 28 + 3 = 33 bytes, the upload 2 + 19 = 21 and the credentials 5,
  // which makes 59, or 0x3b. For the single file the upload grows to 2 + 33, giving 73, or 0x49.
  const struct {
    std::string export_type;
    std::string object_key;
    std::string config;
  } cases[] = {
      // upload: name, raw {object key k}
      {R"({"raw":[]})", R"("k")",
       "3b " + endpoint + " 22 13 " + upload_name + " 1a 03 0a 01 6b " + credentials},
      // upload: name, zip {single file {object key k, file report.csv}}
      {R"({"zipSingleFile":"report.csv"})", R"("k")",
       "49 " + endpoint + " 22 21 " + upload_name + " 12 11 0a 0f 0a 01 6b 12 0a " +
           spaced_hex("report.csv") + " " + credentials},
      // upload: name, zip {all files}; the object key is not needed.
      {R"({"zipAllFiles":[]})", "null",
       "3a " + endpoint + " 22 12 " + upload_name + " 12 02 12 00 " + credentials},
  };
  for (const auto& c : cases) {
    // The exported node is a table leaf, so the upload must name "t_validation" and not the "t"
    // written in the JSON.
    const auto element = last(compile_all({raw_leaf_json("c", "Credentials"), table_leaf_json("t", "Table"),
                                           export_json("c", "t", c.export_type, aws_json(c.object_key))}));
    EXPECT_EQ(element.id, "exp");
    EXPECT_EQ(std::get<wire::ComputeNode>(element.element).node_name, "Export");
    const auto& branch = branch_of(element);
    EXPECT_EQ(spaced_hex(branch.config), c.config) << c.export_type;
    // Credentials come first, then the exported node with its check.
    EXPECT_EQ(branch.dependencies, (std::vector<std::string>{"c", "t_validation", "t_validation_check"}));
    EXPECT_EQ(branch.output_format, wire::ComputeNodeOutputFormat::Raw);
    EXPECT_EQ(branch.attestation_specification_id, "conn");
    EXPECT_EQ(branch.protocol->version, 9u);
  }
}

// Covers the dependency list when both nodes are table leaves, and when one node plays both parts.
// The order is credentials before exported node, with the auxiliary id right after its main id.
TEST(NodeV6Compiler, ExportConnectorDependencies) {
  const auto both_tables =
      last_branch((compile_all({table_leaf_json("c", "C"), table_leaf_json("t", "T"),
                                export_json("c", "t", R"({"raw":[]})", aws_json(R"("k")"))})));
  EXPECT_EQ(both_tables.dependencies, (std::vector<std::string>{"c_validation", "c_validation_check",
                                                                "t_validation", "t_validation_check"}));
  const auto config = wire::decode_length_delimited<wire::S3SinkWorkerConfiguration>(both_tables.config);
  // The list holds two ids for the credentials node, but the configuration refers to the main one.
  EXPECT_EQ(std::get<wire::S3CredentialsDependency>(config.credentials).dependency, "c_validation");

  const auto same_node = last_branch(
      (compile_all({raw_leaf_json("c", "C"), export_json("c", "c", R"({"raw":[]})", aws_json(R"("k")"))})));
  // As with the dataset sink, a node used twice is listed twice.
  EXPECT_EQ(same_node.dependencies, (std::vector<std::string>{"c", "c"}));

  // An empty region compiles: its place in the host stays empty and field 2 is not written.
  const auto no_region = last_branch((compile_all(
      {raw_leaf_json("c", "C"), export_json("c", "c", R"({"zipAllFiles":[]})", aws_json("null", "b", ""))})));
  const auto empty = wire::decode_length_delimited<wire::S3SinkWorkerConfiguration>(no_region.config);
  // The two dots in a row mark the place of the empty region. The name check refuses certain
  // characters, not an empty text.
  EXPECT_EQ(empty.endpoint, "https://b.s3..amazonaws.com");
  EXPECT_EQ(empty.region, "");
}

// --- Failures ------------------------------------------------------------------------------------

TEST(NodeV6Compiler, FailuresInTheirOrderAppendNothing) {
  const std::string c = raw_leaf_json("c", "C");
  const std::string t = raw_leaf_json("t", "T");
  // Many cases carry a second defect to show which check runs first. An import looks up the
  // credentials, then the specification, then the object key, and so the bucket "evil#" is never
  // reported. An export looks up credentials, specification, exported node and object key, and
  // checks the names last: "B#" with a null key reports the key. A zip of all files needs no key,
  // which lets the bucket check be reached. The dataset sink looks up key, input, specification.
  const struct {
    std::vector<std::string> nodes;
    std::string error;
  } cases[] = {
      {{preview_json("p", "x9")}, "No node found for 'x9'"},
      {{sink_json("k", "q", R"({"raw":[]})", "null", false)}, "No node found for 'k'"},
      {{c, sink_json("c", "q", R"({"raw":[]})", "null", false)}, "No node found for 'q'"},
      {{c, sink_json("c", "c", R"({"raw":[]})", "null", false, "sink1")},
       "No enclave specification found for 'sink1'"},
      {{import_json("x", aws_json("null"), "nope")}, "No node found for 'x'"},
      {{c, import_json("c", aws_json("null"), "nope")}, "No enclave specification found for 'nope'"},
      {{c, import_json("c", aws_json("null", "evil#"))}, "Object key not provided"},
      {{export_json("x", "t", R"({"raw":[]})", aws_json("null"), "nope")}, "No node found for 'x'"},
      {{c, export_json("c", "t", R"({"raw":[]})", aws_json("null"), "nope")},
       "No enclave specification found for 'nope'"},
      {{c, export_json("c", "t", R"({"raw":[]})", aws_json("null"))}, "No node found for 't'"},
      {{c, t, export_json("c", "t", R"({"raw":[]})", aws_json("null", "B#"))}, "Object key not provided"},
      {{c, t, export_json("c", "t", R"({"zipSingleFile":"f"})", aws_json("null"))},
       "Object key not provided"},
      {{c, t, export_json("c", "t", R"({"zipAllFiles":[]})", aws_json("null", "evil.example#"))},
       "Invalid bucket name 'evil.example#" + kHostBreaking},
      {{c, t, export_json("c", "t", R"({"raw":[]})", aws_json(R"("k")", "b", "eu-west-1.x.com/"))},
       "Invalid region 'eu-west-1.x.com/" + kHostBreaking},
      {{c, t, export_json("c", "t", R"({"raw":[]})", aws_json(R"("k")", "b", "eu-west-1@x"))},
       "Invalid region 'eu-west-1@x" + kHostBreaking},
      {{computation_json("po", "Post", "post",
                         R"({"specificationId":"s","dependency":"d","useMockBackend":true})")},
       "Post computation nodes no longer supported"},
  };
  // Inside this loop c is the current case and hides the leaf text of the same name above.
  for (const auto& c : cases) {
    const Compiled compiled = compile_all(c.nodes);
    EXPECT_EQ(compiled.error, c.error);
    // The leaves before the failing node compiled; the failing node appended nothing.
    EXPECT_EQ(compiled.elements.size(), c.nodes.size() - 1) << c.error;
  }
}

// The import connector's bucket and region do not enter a URL that the compiler builds;
// they are carried as given.
TEST(NodeV6Compiler, ImportConnectorCarriesItsNamesAsGiven) {
  // The same bucket is refused for an export, where it would become part of the host name.
  const auto branch = last_branch((compile_all(
      {raw_leaf_json("c", "C"), import_json("c", aws_json(R"("k")", "evil.example#", "Eu West/1"))})));
  const auto config = wire::decode_length_delimited<wire::ImportConnectorWorkerConfiguration>(branch.config);
  EXPECT_EQ(config.location->bucket, "evil.example#");
  EXPECT_EQ(config.location->region, "Eu West/1");
}

// --- Endpoints -----------------------------------------------------------------------------------

TEST(NodeV6Endpoints, BuiltFromCheckedNames) {
  // Dots are allowed in a bucket, so it may span several labels of the host; the fixed suffix
  // after it still decides the domain.
  EXPECT_EQ(aws_s3_endpoint("my-bucket.v2", "eu-central-1"),
            "https://my-bucket.v2.s3.eu-central-1.amazonaws.com");
  EXPECT_EQ(gcs_endpoint("my_bucket-1.x"), "https://my_bucket-1.x.storage.googleapis.com");
  // Legacy AWS names and anything else that cannot end or split the host are the
  // provider's to judge.
  EXPECT_EQ(aws_s3_endpoint("My_Bucket", "EU_1"), "https://My_Bucket.s3.EU_1.amazonaws.com");
  // The percent sign is not decoded and the two-byte letter is not refused, so both reach the host
  // as they are.
  EXPECT_EQ(gcs_endpoint("a%2f\xc3\xa9+"), "https://a%2f\xc3\xa9+.storage.googleapis.com");
  // Takes a callable so that one helper serves both endpoint functions. It returns the error
  // message, or "built" when nothing was thrown.
  auto failure = [](auto&& build) {
    try {
      build();
    } catch (const CompileError& error) {
      return error.message();
    }
    return std::string("built");
  };
  // The region goes through the same character check as the bucket, but the message starts with
  // its own words.
  EXPECT_EQ(failure([] { return aws_s3_endpoint("b", "eu?x"); }), "Invalid region 'eu?x" + kHostBreaking);
  EXPECT_EQ(failure([] { return gcs_endpoint("evil.com/x?"); }),
            "Invalid bucket name 'evil.com/x?" + kHostBreaking);
  // Every refused ASCII character, then C1 controls and Unicode whitespace in UTF-8.
  const std::string_view bad_names[] = {
      "a/b", "a?b", "a#b", "a@b", "a:1", "a\\b", "a b", "a\tb", "a\nb", "a\x7f", std::string_view("a\0b", 3),
      "a\x1f", "a\xc2\x85", "a\xc2\xa0", "a\xe2\x80\xa8", "a\xe3\x80\x80", "a\xef\xbb\xbf"};
  // Each name is tried in the three places where text enters a host. The entry with a NUL carries
  // its length 3, since a plain literal would end after "a" and then be accepted. The multi-byte
  // entries show that the check looks at code points: \xc2\x85 is refused, while \xc3\xa9 was
  // accepted above.
  for (const std::string_view bad : bad_names) {
    EXPECT_NE(failure([&] { return aws_s3_endpoint(bad, "r"); }), "built") << bad;
    EXPECT_NE(failure([&] { return aws_s3_endpoint("b", bad); }), "built") << bad;
    EXPECT_NE(failure([&] { return gcs_endpoint(bad); }), "built") << bad;
  }
}

// --- Compute-node ids ------------------------------------------------------------------------------

TEST(NodeV6Ids, EveryKind) {
  // Some nodes refer to ids that are not in this set, such as the key "k" of the sink. That does
  // no harm here, because the directory derives the ids from a node without following its
  // dependencies.
  const std::vector<std::string> texts = {
      raw_leaf_json("r", "R"),
      table_leaf_json("t", "T"),
      kSql,
      kScripting,
      kMatch,
      preview_json("p", "q"),
      import_json("c", aws_json("null")),
      export_json("c", "t", R"({"raw":[]})", aws_json("null")),
      sink_json("k", "q", R"({"raw":[]})", "null", false),
      computation_json("po", "Post", "post",
                       R"({"specificationId":"s","dependency":"d","useMockBackend":true})"),
  };
  NodesV6ById nodes;
  for (const auto& text : texts) {
    NodeV6 node = json::from_text<NodeV6>(text);
    // The id is copied as key before the node is moved, as a standard map builds the key first.
    nodes.emplace(node.id, std::move(node));
  }
  const NodeDirectoryV6 directory(nodes);
  // Main is the id that dependents refer to and result the one that holds the output. They differ
  // here for the match alone: "m_match_node" against "m_match_filter_node". The leaf id is set for
  // the two leaf kinds. The post node has ids as well, although compiling it is refused.
  const struct {
    std::string id, main, result;
    std::vector<std::string> auxiliary;
    std::optional<std::string> leaf;
  } expected[] = {
      {"r", "r", "r", {}, "r"},
      {"t", "t_validation", "t_validation", {"t_validation_check"}, "t_leaf"},
      {"q", "q", "q", {}, std::nullopt},
      {"s", "s_container", "s_container", {}, std::nullopt},
      {"m", "m_match_node", "m_match_filter_node", {}, std::nullopt},
      {"p", "p", "p", {}, std::nullopt},
      {"imp", "imp", "imp", {}, std::nullopt},
      {"exp", "exp", "exp", {}, std::nullopt},
      {"ds", "ds", "ds", {}, std::nullopt},
      {"po", "po", "po", {}, std::nullopt},
  };
  for (const auto& e : expected) {
    const std::optional<family_v4::DependencyNode> found = directory.find(e.id);
    // Stops before the optional is read, as reading an empty one is undefined.
    ASSERT_TRUE(found.has_value()) << e.id;
    EXPECT_EQ(found->ids.id, e.main) << e.id;
    EXPECT_EQ(found->ids.auxiliary_ids, e.auxiliary) << e.id;
    EXPECT_EQ(found->result_id, e.result) << e.id;
    EXPECT_EQ(found->leaf_id, e.leaf) << e.id;
    // Table leaves are told apart by this flag, so it must be false for a raw leaf even though
    // that has a leaf id too.
    EXPECT_EQ(found->table_leaf, e.id == "t") << e.id;
    EXPECT_EQ(found->name, nodes.at(e.id).name);
  }
  EXPECT_FALSE(directory.find("absent").has_value());
}

// --- Kinds shared with node format V2 ----------------------------------------------------------------

// A room of the V2 kinds compiles to the same elements through either node format.
TEST(NodeV6Compiler, KindsOfFormatV2CompileAsInV2) {
  // The nodes depend on one another: "lite" reads "t", "py" reads "t" and "lite", and "mm" reads
  // "r" and "t". References between kinds thus go through both directories, and a difference in
  // the derived ids shows up in the elements.
  const std::vector<std::string> texts = {
      raw_leaf_json("r", "R"),
      table_leaf_json("t", "T", "python", "undeclared"),
      kSql,
      computation_json(
          "lite", "Lite", "sqlite",
          R"({"staticContentSpecificationId":"static","sqliteSpecificationId":"sql","statement":"S",)"
          R"("dependencies":[{"tableName":"x","nodeId":"t"}],"enableLogsOnError":true,"enableLogsOnSuccess":false})"),
      computation_json(
          "py", "Py", "scripting",
          R"({"staticContentSpecificationId":"static","scriptingSpecificationId":"python","scriptingLanguage":"python",)"
          R"("output":"o","mainScript":{"name":"main","content":"x = 1"},"additionalScripts":[{"name":"a.py","content":"A"}],)"
          R"("dependencies":["t","lite"],"enableLogsOnError":false,"enableLogsOnSuccess":true})"),
      computation_json(
          "syn", "Syn", "syntheticData",
          R"({"staticContentSpecificationId":"static","synthSpecificationId":"python","columns":[{"index":0,"name":null,)"
          R"("shouldMaskColumn":true,"dataFormat":{"isNullable":true,"dataType":"float"},"maskType":"email"}],)"
          R"("dependency":"t","outputOriginalDataStatistics":true,"epsilon":0.5,"enableLogsOnError":false,"enableLogsOnSuccess":false})"),
      computation_json(
          "s3", "S3", "s3Sink",
          R"({"specificationId":"sink","endpoint":"e","region":"r","credentialsDependencyId":"r",)"
          R"("uploadDependencyId":"t","s3Provider":"Gcs"})"),
      computation_json(
          "mm", "Match", "match",
          R"({"staticContentSpecificationId":"static","specificationId":"python","output":"o","dependencies":["r","t"],)"
          R"("config":"{\"query\":{\"==\":[{\"var\":\"a.x\"},{\"var\":\"b.x\"}]}}","enableLogsOnError":false,)"
          R"("enableLogsOnSuccess":false})"),
  };
  // Runs the comparison once for each of three profiles, since the profile is an input of both
  // compilers. Nothing here catches exceptions, so a node that fails to compile ends the test.
  for (const family_v4::DataScienceProfile* profile : {&family_v4::kV6, &family_v4::kV7, &family_v4::kV8}) {
    family_v4::NodesV2ById v2_nodes;
    std::vector<family_v4::NodeV2> v2_list;
    for (const auto& text : texts) {
      v2_list.push_back(family_v4_test::read_node(text));
      v2_nodes.emplace(v2_list.back().id, v2_list.back());
    }
    const family_v4::NodeDirectoryV2 v2_directory(v2_nodes);
    // Both environments must agree in profile, protocols and force_spark; the directory is the one
    // intended difference.
    const family_v4::NodeCompileEnvironment v2_env{
        .profile = *profile, .protocols = kProtocols, .directory = v2_directory, .force_spark = true};
    Elements v2_elements;
    for (const auto& node : v2_list) family_v4::compile_node_v2(node, v2_elements, v2_env);

    NodesV6ById v6_nodes;
    // The V6 nodes come from converting the V2 ones and not from reading the text again, so
    // node_v6_from_v2 is covered by the comparison too.
    for (const auto& node : v2_list) v6_nodes.emplace(node.id, node_v6_from_v2(node));
    const NodeDirectoryV6 v6_directory(v6_nodes);
    const family_v4::NodeCompileEnvironment v6_env{
        .profile = *profile, .protocols = kProtocols, .directory = v6_directory, .force_spark = true};
    Elements v6_elements;
    // Goes through the same V2 list as above, because the elements are compared in order.
    for (const auto& node : v2_list) compile_node_v6(node_v6_from_v2(node), v6_elements, v6_env);

    // Keeps the comparison from passing on two empty lists, and shows that some nodes produce more
    // than one element.
    EXPECT_GT(v6_elements.size(), texts.size());
    // The rendered texts are compared first because a difference in them is readable; the
    // comparison of the values then covers what a rendering might not show.
    EXPECT_EQ(wire::render_compact(v6_elements), wire::render_compact(v2_elements)) << profile->tag;
    EXPECT_TRUE(v6_elements == v2_elements) << profile->tag;
  }
}

}  // namespace
}  // namespace pvl::data_science::node_v6::data_science_node_v6_compiler_test
