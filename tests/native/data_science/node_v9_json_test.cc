// Node format V9 in JSON: the scripting language with its Python options, the connector
// kinds, the credentials choice and the environment kind, read from every accepted form
// and written back in the one canonical form; every refusal with its text; and the
// conversion of node format V6 nodes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data_science/node_v9/node_v9.h"
#include "family_v4_fixtures.h"
#include "json/document.h"
#include "test_support.h"

namespace pvl::data_science::node_v9::data_science_node_v9_json_test {
namespace {

using test::Case;
using test::expect_cases;

// The error text without its position.
std::string strip_position(std::string text) {
  const std::size_t at = text.rfind(" at line ");
  return at == std::string::npos ? text : text.substr(0, at);
}

// One table serves both outcomes: the expected text of a row is either the canonical JSON or the
// refusal without its position. A row meant to fail that is accepted shows up as a mismatch,
// because its JSON is then compared with the message, and the other way round.
template <class T>
void expect_messages(const std::vector<Case>& cases) {
  // Only Error is turned into text. An exception of another type leaves the helper, so the rows
  // after it are not run.
  for (const Case& c : cases) {
    std::string got;
    try {
      got = test::canonical<T>(c.input);
    } catch (const Error& error) {
      got = strip_position(error.plain());
    }
    // The check is an EXPECT, so a failing row does not stop the rows after it; the input is
    // printed because the rows have no names.
    EXPECT_EQ(got, c.expected) << "input: " << c.input;
  }
}

// The adjacent literals join into one message. The twelve names stand in the order in which the
// reader lists them, so a new or moved computation kind changes this text.
constexpr std::string_view kTwelveKinds =
    "unknown variant `Sql`, expected one of `sql`, `sqlite`, `scripting`, `syntheticData`, `s3Sink`, "
    "`match`, "
    "`post`, `preview`, `importConnector`, `exportConnector`, `datasetSink`, `environment`";

// Covers how a connector kind is chosen by its single key, and how the two connector enumerations
// differ in what they accept.
TEST(NodeV9Json, ImportConnectorKinds) {
  // Already in canonical form, so it serves as input and as expected output here, and as a refused
  // input for the export kinds below.
  const std::string snowflake =
      R"({"snowflake":{"warehouseName":"w","databaseName":"d","schemaName":"s","tableName":"t","stageName":"g"}})";
  // A struct may come as an object or as an array by position. In an object a missing objectKey
  // counts as null and is written out as null, but an array has to hold the null: ["b"] is refused
  // with length 1 where [null,"b"] is read. Unknown keys such as "extra" are dropped, while a
  // repeated key is refused even if its first value was null. The azure kind carries an empty
  // list, so neither the bare name nor null will do, and a second key beside the chosen kind is
  // refused.
  expect_messages<ImportConnectorKind>({
      {snowflake, snowflake},
      {R"({"azure":[]})", R"({"azure":[]})"},
      {R"({"azure":[ ]})", R"({"azure":[]})"},
      {R"({"gcs":{"bucket":"b"}})", R"({"gcs":{"objectKey":null,"bucket":"b"}})"},
      {R"({"gcs":[null,"b"]})", R"({"gcs":{"objectKey":null,"bucket":"b"}})"},
      {R"({"gcs":["b"]})", "invalid length 1, expected struct GcsConfig with 2 elements"},
      {R"({"gcs":{"objectKey":null,"objectKey":"k","bucket":"b"}})", "duplicate field `objectKey`"},
      {R"({"aws":{"bucket":"b","region":"r","extra":[1]}})",
       R"({"aws":{"objectKey":null,"bucket":"b","region":"r"}})"},
      {R"("azure")", "invalid type: unit variant, expected tuple variant"},
      {R"({"azure":null})", "invalid type: null, expected tuple variant ImportConnectorKind::Azure"},
      {R"({"azure":[1]})", "trailing characters"},
      {R"("aws")", "invalid type: unit variant, expected newtype variant"},
      {R"({"aws":{"bucket":"b","region":"r"},"gcs":{"bucket":"b"}})", "expected value"},
      {R"({})", "expected value"},
      {"null", "expected value"},
      {R"({"s3":{}})", "unknown variant `s3`, expected one of `aws`, `azure`, `gcs`, `snowflake`"},
      {R"({"snowflake":{"warehouseName":"w"}})", "missing field `databaseName`"},
      {R"({"snowflake":["w","d","s","t"]})",
       "invalid length 4, expected struct SnowflakeConfig with 5 elements"},
  });
  // The export kinds are the import kinds without snowflake, so the very text that the import
  // table accepts is refused here, with a list of three names.
  expect_messages<ExportConnectorKind>({
      {snowflake, "unknown variant `snowflake`, expected one of `aws`, `azure`, `gcs`"},
      {R"({"azure":null})", "invalid type: null, expected tuple variant ExportConnectorKind::Azure"},
      {R"({"gcs":{"objectKey":"k","bucket":"b"}})", R"({"gcs":{"objectKey":"k","bucket":"b"}})"},
  });
}

// The import node takes its credentials as a plain string, while the export node takes the choice
// between "user" and "rezozezDsp". Mixing up the two forms is what these tables guard against.
TEST(NodeV9Json, ConnectorNodesAndCredentials) {
  // The choice without a payload is read bare or as a key with null, and is written bare. The
  // choice "user" needs its string, so the bare name is refused.
  expect_messages<CredentialsDependency>({
      {R"("rezozezDsp")", R"("rezozezDsp")"},
      {R"({"rezozezDsp":null})", R"("rezozezDsp")"},
      {R"({"rezozezDsp":1})", "invalid type: integer `1`, expected unit"},
      {R"({"user":"c"})", R"({"user":"c"})"},
      {R"("user")", "invalid type: unit variant, expected newtype variant"},
      {R"({"user":3})", "invalid type: integer `3`, expected a string"},
      {R"({"admin":"c"})", "unknown variant `admin`, expected `user` or `rezozezDsp`"},
  });
  const std::string import = R"({"kind":{"azure":[]},"credentialsDependency":"c","specificationId":"s"})";
  // The array form follows the field order kind, credentials, specification. A fourth element is
  // reported as trailing characters and not as a wrong length, since the reader has what it needs
  // after three. The last row shows that the {"user":"c"} form of the export node is not read
  // here.
  expect_messages<ImportConnectorNodeV9>({
      {import, import},
      {R"([{"azure":[]},"c","s"])", import},
      {R"([{"azure":[]},"c","s",4])", "trailing characters"},
      {R"({"kind":{"azure":[]},"credentialsDependency":{"user":"c"},"specificationId":"s"})",
       "invalid type: map, expected a string"},
  });
  const std::string export_node =
      R"({"kind":{"gcs":{"objectKey":"k","bucket":"b"}},"credentialsDependency":"rezozezDsp",)"
      R"("specificationId":"s","dependency":{"name":"d","exportType":{"raw":[]}}})";
  // In the second row both kind and dependency are absent, and the message names kind, the first
  // of them in field order.
  expect_messages<ExportConnectorNodeV9>({
      {export_node, export_node},
      {R"({"credentialsDependency":"rezozezDsp","specificationId":"s"})", "missing field `kind`"},
      {"null", "invalid type: null, expected struct ExportConnectorNodeV9"},
  });
}

TEST(NodeV9Json, ScriptingLanguageAndEnvironment) {
  // "r" has no payload and python has an options struct, so "r" may stand bare and "python" may
  // not. Empty options are written with an explicit null identifier, unlike the optional numbers
  // of the environment node below, which are left out when null. Names are matched with their
  // case, hence the refusal of "R".
  expect_messages<ScriptingLanguageV9>({
      {R"("r")", R"("r")"},
      {R"({"r":null})", R"("r")"},
      {R"({"r":{}})", "invalid type: map, expected unit"},
      {R"({"python":{}})", R"({"python":{"customVirtualEnvironmentId":null}})"},
      {R"({"python":{"customVirtualEnvironmentId":"e"}})",
       R"({"python":{"customVirtualEnvironmentId":"e"}})"},
      {R"({"python":[]})", "invalid length 0, expected struct PythonOptions with 1 element"},
      {R"("python")", "invalid type: unit variant, expected newtype variant"},
      {R"({"R":null})", "unknown variant `R`, expected `python` or `r`"},
  });
  // Holds just the three required fields; with both optional numbers absent this is also the
  // canonical form, and a null given for either is expected to vanish.
  const std::string three = R"({"staticContentSpecificationId":"a","scriptingSpecificationId":"b",)"
                            R"("requirementsTxtContent":"pandas==2.2.0\n"})";
  // Wraps the python payload in its two outer objects, so that the rows show only the part that
  // varies.
  auto environment = [](std::string_view python) {
    return family_v4_test::cat({R"({"kind":{"python":)", python, "}}"});
  };
  // The ratio 2 is read as a float and written back as 2.0. The value 1e300 does not fit a float
  // and is refused instead of becoming infinite. The array form needs all five positions, with
  // null for an absent number. The repeated memory size is reported although the three required
  // fields are missing as well, because duplicates are found while reading and missing fields only
  // at the end. For the memory size, -1 is a wrong value but 1.5 a wrong type.
  expect_messages<EnvironmentComputationNode>({
      {environment(three), environment(three)},
      {R"({"kind":{"python":{"staticContentSpecificationId":"a","scriptingSpecificationId":"b",)"
       R"("requirementsTxtContent":"","minimumContainerMemorySize":null,)"
       R"("extraChunkCacheSizeToAvailableMemoryRatio":2}},"other":1})",
       R"({"kind":{"python":{"staticContentSpecificationId":"a","scriptingSpecificationId":"b",)"
       R"("requirementsTxtContent":"","extraChunkCacheSizeToAvailableMemoryRatio":2.0}}})"},
      {environment(R"({"staticContentSpecificationId":"a","scriptingSpecificationId":"b",)"
                   R"("requirementsTxtContent":"","extraChunkCacheSizeToAvailableMemoryRatio":1e300})"),
       "invalid value: floating point `1e300`, expected a finite f32"},
      {environment(R"(["a","b","c"])"),
       "invalid length 3, expected struct PythonEnvironmentComputationNode with 5 elements"},
      {environment(R"(["a","b","c",null,null])"),
       environment(R"({"staticContentSpecificationId":"a","scriptingSpecificationId":"b",)"
                   R"("requirementsTxtContent":"c"})")},
      {environment(R"({"minimumContainerMemorySize":null,"minimumContainerMemorySize":1})"),
       "duplicate field `minimumContainerMemorySize`"},
      {environment(R"(["a","b","c",-1,null])"), "invalid value: integer `-1`, expected u64"},
      {environment(R"(["a","b","c",1.5,null])"), "invalid type: floating point `1.5`, expected u64"},
      {R"({"kind":"python"})", "invalid type: unit variant, expected newtype variant"},
      {R"({"kind":{"Python":{}}})", "unknown variant `Python`, expected `python`"},
      {R"({"kind":{}})", "expected value"},
      {R"({})", "missing field `kind`"},
      {R"([])", "invalid length 0, expected struct EnvironmentComputationNode with 1 element"},
  });
}

TEST(NodeV9Json, NodesOfEveryNewKind) {
  // Written in the writer's own key order, since the test expects the same text back. The memory
  // size is present and the ratio absent, so a writer that added "null" for the ratio would fail
  // here.
  const std::string scripting =
      R"({"id":"s","name":"S","kind":{"computation":{"kind":{"scripting":{"staticContentSpecificationId":"a",)"
      R"("scriptingSpecificationId":"b","scriptingLanguage":{"python":{"customVirtualEnvironmentId":"e"}},)"
      R"("output":"/output","mainScript":{"name":"m.py","content":"x=1"},"additionalScripts":[],)"
      R"("dependencies":["d"],"enableLogsOnError":true,"enableLogsOnSuccess":false,)"
      R"("minimumContainerMemorySize":1024}}}}})";
  const std::string environment =
      R"({"id":"e","name":"E","kind":{"computation":{"kind":{"environment":{"kind":{"python":)"
      R"({"staticContentSpecificationId":"a","scriptingSpecificationId":"b","requirementsTxtContent":"x"}}}}}}})";
  // The last row gives "Sql" with a capital letter: the kind is matched exactly, and the whole
  // list of accepted names has to appear.
  expect_messages<NodeV9>({
      {scripting, scripting},
      {environment, environment},
      {R"({"id":"a","name":"b","kind":{"computation":{"kind":{"Sql":{}}}}})", std::string(kTwelveKinds)},
  });
}

TEST(NodeV9Conversion, NodesOfFormatV6) {
  // One node for each conversion case: a leaf, a python script, an R script, an import connector
  // and an export connector. The R script also carries both optional numbers, to show that they
  // survive.
  const std::vector<std::string> v6 = {
      R"({"id":"d","name":"D","kind":{"leaf":{"isRequired":true,"kind":{"raw":{}}}}})",
      R"({"id":"p","name":"P","kind":{"computation":{"kind":{"scripting":{"staticContentSpecificationId":"a",)"
      R"("scriptingSpecificationId":"b","scriptingLanguage":"python","output":"o",)"
      R"("mainScript":{"name":"m","content":"c"},"additionalScripts":[],"dependencies":[],)"
      R"("enableLogsOnError":false,"enableLogsOnSuccess":false}}}}})",
      R"({"id":"r","name":"R","kind":{"computation":{"kind":{"scripting":{"staticContentSpecificationId":"a",)"
      R"("scriptingSpecificationId":"b","scriptingLanguage":"r","output":"o",)"
      R"("mainScript":{"name":"m","content":"c"},"additionalScripts":[],"dependencies":[],)"
      R"("enableLogsOnError":false,"enableLogsOnSuccess":false,"minimumContainerMemorySize":7,)"
      R"("extraChunkCacheSizeToAvailableMemoryRatio":0.5}}}}})",
      R"({"id":"i","name":"I","kind":{"computation":{"kind":{"importConnector":{"kind":{"aws":)"
      R"({"objectKey":"k","bucket":"b","region":"r"}},"credentialsDependency":"c","specificationId":"s"}}}}})",
      R"({"id":"x","name":"X","kind":{"computation":{"kind":{"exportConnector":{"kind":{"aws":)"
      R"({"objectKey":null,"bucket":"b","region":"r"}},"credentialsDependency":"c","specificationId":"s",)"
      R"("dependency":{"name":"d","exportType":{"zipAllFiles":[]}}}}}}})",
  };
  // Entry i is the expected form of v6[i], so both lists must keep the same order. The leaf and
  // the import connector reuse their V6 text because nothing in it changes. Python gains options
  // with a null environment, "r" stays bare, and the export credentials "c" become {"user":"c"}.
  const std::vector<std::string> v9 = {
      v6[0],
      R"({"id":"p","name":"P","kind":{"computation":{"kind":{"scripting":{"staticContentSpecificationId":"a",)"
      R"("scriptingSpecificationId":"b","scriptingLanguage":{"python":{"customVirtualEnvironmentId":null}},)"
      R"("output":"o","mainScript":{"name":"m","content":"c"},"additionalScripts":[],"dependencies":[],)"
      R"("enableLogsOnError":false,"enableLogsOnSuccess":false}}}}})",
      R"({"id":"r","name":"R","kind":{"computation":{"kind":{"scripting":{"staticContentSpecificationId":"a",)"
      R"("scriptingSpecificationId":"b","scriptingLanguage":"r","output":"o",)"
      R"("mainScript":{"name":"m","content":"c"},"additionalScripts":[],"dependencies":[],)"
      R"("enableLogsOnError":false,"enableLogsOnSuccess":false,"minimumContainerMemorySize":7,)"
      R"("extraChunkCacheSizeToAvailableMemoryRatio":0.5}}}}})",
      v6[3],
      R"({"id":"x","name":"X","kind":{"computation":{"kind":{"exportConnector":{"kind":{"aws":)"
      R"({"objectKey":null,"bucket":"b","region":"r"}},"credentialsDependency":{"user":"c"},)"
      R"("specificationId":"s","dependency":{"name":"d","exportType":{"zipAllFiles":[]}}}}}}})",
  };
  std::vector<NodeV9> converted;
  for (const std::string& text : v6) {
    // The text goes through the V6 reader first, so an input that is not a valid V6 node throws
    // here and ends the test before the comparison.
    converted.push_back(node_v9_from_v6(json::from_text<node_v6::NodeV6>(text)));
  }
  // Has to be an ASSERT, since the loop below indexes converted with the size of v9.
  ASSERT_EQ(converted.size(), v9.size());
  for (std::size_t i = 0; i < v9.size(); ++i) EXPECT_EQ(json::to_text(converted[i]), v9[i]) << i;
}

}  // namespace
}  // namespace pvl::data_science::node_v9::data_science_node_v9_json_test
