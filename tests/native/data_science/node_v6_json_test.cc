// Node format V6 in JSON: the node, its kinds and the records of the four kinds that
// the format adds, read from every accepted form and written back in the one canonical
// form; every refusal with its text and position.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data_science/node_v6/node_v6.h"
#include "family_v4_fixtures.h"
#include "json/document.h"
#include "test_support.h"

namespace pvl::data_science::node_v6::data_science_node_v6_json_test {
namespace {

using test::Case;
using test::expect_cases;

const std::string kPreview =
    R"({"id":"p1","name":"Preview","kind":{"computation":{"kind":{"preview":{"dependency":"t1","quotaBytes":1048576}}}}})";

constexpr std::string_view kElevenKinds =
    "expected one of `sql`, `sqlite`, `scripting`, `syntheticData`, `s3Sink`, `match`, `post`, `preview`, "
    "`importConnector`, `exportConnector`, `datasetSink`";

TEST(NodeV6Json, NodeFormsAndRefusals) {
  const std::string raw =
      R"({"id":"d1","name":"Data","kind":{"leaf":{"isRequired":true,"kind":{"raw":{}}}}})";
  expect_cases<NodeV6>({
      {raw, raw},
      {kPreview, kPreview},
      // Array forms, other key orders and unknown keys all give the canonical text.
      {R"(["p1","Preview",{"computation":[{"preview":["t1",1048576]}]}])", kPreview},
      {R"({"kind":{"computation":{"kind":{"preview":{"quotaBytes":1048576,"dependency":"t1"}}}},"id":"p1",)"
       R"("description":{"x":[1,2]},"name":"Preview"})",
       kPreview},
      {R"({"id":"","name":"","kind":{"leaf":{"isRequired":false,"kind":{"raw":{}}}}})",
       R"({"id":"","name":"","kind":{"leaf":{"isRequired":false,"kind":{"raw":{}}}}})"},
      {R"({"id":"a","name":"b"})", "missing field `kind` at line 1 column 21"},
      {R"({"id":"a"})", "missing field `name` at line 1 column 10"},
      {R"({})", "missing field `id` at line 1 column 2"},
      {R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14"},
      {R"(["a","b"])", "invalid length 2, expected struct NodeV6 with 3 elements at line 1 column 9"},
      {R"(["a","b",{"leaf":{"isRequired":true,"kind":{"raw":{}}}},4])",
       "trailing characters at line 1 column 57"},
      {"null", "invalid type: null, expected struct NodeV6 at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected struct NodeV6 at line 1 column 4"},
      {"12", "invalid type: integer `12`, expected struct NodeV6 at line 1 column 2"},
      {R"("n")", "invalid type: string \"n\", expected struct NodeV6 at line 1 column 3"},
  });
}

TEST(NodeV6Json, KindChoices) {
  auto node = [](std::string_view kind) {
    return family_v4_test::cat({R"({"id":"a","name":"b","kind":)", kind, "}"});
  };
  expect_cases<NodeV6>({
      {node(R"("computation")"), "invalid type: unit variant, expected newtype variant at line 1 column 42"},
      {node(R"("tree")"), "unknown variant `tree`, expected `leaf` or `computation` at line 1 column 34"},
      {node(R"({"tree":{}})"),
       "unknown variant `tree`, expected `leaf` or `computation` at line 1 column 35"},
      {node(R"({})"), "expected value at line 1 column 30"},
      {node(R"(3)"), "expected value at line 1 column 29"},
      {node(R"([])"), "expected value at line 1 column 29"},
      {R"({"id":"a","name":"b","kind":{"computation")", "EOF while parsing an object at line 1 column 42"},
      {R"({"id":"a","name":"b","kind":{"computation":)", "EOF while parsing a value at line 1 column 43"},
      {node(
           R"({"computation":{"kind":{"post":{"specificationId":"s","dependency":"d","useMockBackend":false}}},)"
           R"("leaf":{}})"),
       "expected value at line 1 column 124"},
      {node(R"({"computation":[]})"),
       "invalid length 0, expected struct ComputationNodeV6 with 1 element at line 1 column 45"},
      {node(R"({"computation":null})"),
       "invalid type: null, expected struct ComputationNodeV6 at line 1 column 47"},
      {node(R"({"computation":{"kind":"preview"}})"),
       "invalid type: unit variant, expected newtype variant at line 1 column 61"},
      {node(R"({"computation":{"kind":{"environment":{}}}})"),
       "unknown variant `environment`, " + std::string(kElevenKinds) + " at line 1 column 65"},
      {node(R"({"computation":{"kind":{"Sql":{}}}})"),
       "unknown variant `Sql`, " + std::string(kElevenKinds) + " at line 1 column 57"},
  });
}

TEST(NodeV6Json, PreviewQuota) {
  auto preview = [](std::string_view quota) {
    return family_v4_test::cat({R"({"dependency":"t","quotaBytes":)", quota, "}"});
  };
  expect_cases<PreviewComputationNode>({
      {preview("0"), preview("0")},
      {preview("18446744073709551615"), preview("18446744073709551615")},
      {preview("-1"), "invalid value: integer `-1`, expected u64 at line 1 column 33"},
      {preview("1.5"), "invalid type: floating point `1.5`, expected u64 at line 1 column 34"},
      {preview("1e3"), "invalid type: floating point `1000.0`, expected u64 at line 1 column 34"},
      {preview("18446744073709551616"),
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 51"},
      {preview(R"("5")"), "invalid type: string \"5\", expected u64 at line 1 column 34"},
      {R"({"dependency":"t"})", "missing field `quotaBytes` at line 1 column 18"},
      {R"(["t"])",
       "invalid length 1, expected struct PreviewComputationNode with 2 elements at line 1 column 5"},
  });
}

TEST(NodeV6Json, DatasetSinkRecords) {
  const std::string canonical =
      R"({"input":{"dependency":"q","datasetName":"out","inputDataType":{"raw":[]}},)"
      R"("encryptionKeyDependency":{"dependency":"k","isKeyHexEncoded":false},"specificationId":"sink",)"
      R"("datasetImportId":null})";
  expect_cases<DatasetSinkComputationNode>({
      {R"({"input":{"dependency":"q","datasetName":"out","inputDataType":{"raw":[ ]}},)"
       R"("encryptionKeyDependency":{"dependency":"k","isKeyHexEncoded":false},"specificationId":"sink"})",
       canonical},
      {canonical, canonical},
      {R"([["q","out",{"raw":[]}],["k",false],"sink",null])", canonical},
      {R"([["q","out",{"raw":[]}],["k",false],"sink"])",
       "invalid length 3, expected struct DatasetSinkComputationNode with 4 elements at line 1 column 43"},
      {R"({"input":["q","out",{"raw":[]}],"specificationId":"s"})",
       "missing field `encryptionKeyDependency` at line 1 column 54"},
      {"null", "invalid type: null, expected struct DatasetSinkComputationNode at line 1 column 4"},
  });
  expect_cases<DatasetSinkEncryptionKeyDependency>({
      {R"({"dependency":"k"})", "missing field `isKeyHexEncoded` at line 1 column 18"},
      {R"({"dependency":"k","isKeyHexEncoded":null})",
       "invalid type: null, expected a boolean at line 1 column 40"},
      {R"({"isKeyHexEncoded":true,"dependency":"k"})", R"({"dependency":"k","isKeyHexEncoded":true})"},
  });
  expect_cases<DatasetSinkInput>({
      {R"({"dependency":"q","datasetName":"a","datasetName":"b"})",
       "duplicate field `datasetName` at line 1 column 49"},
      {R"(["q"])", "invalid length 1, expected struct DatasetSinkInput with 3 elements at line 1 column 5"},
  });
}

TEST(NodeV6Json, InputDataTypes) {
  expect_cases<InputDataType>({
      {R"({"raw":[]})", R"({"raw":[]})"},
      {R"({ "raw" : [  ] })", R"({"raw":[]})"},
      {R"({"zip":{"all":[]}})", R"({"zip":{"all":[]}})"},
      {R"({"zip":{"files":[]}})", R"({"zip":{"files":[]}})"},
      {R"({"zip":{"files":["a.csv",""]}})", R"({"zip":{"files":["a.csv",""]}})"},
      {R"({"raw":null})",
       "invalid type: null, expected tuple variant InputDataType::Raw at line 1 column 11"},
      {R"({"raw":{}})", "invalid type: map, expected tuple variant InputDataType::Raw at line 1 column 7"},
      {R"({"raw":[1]})", "trailing characters at line 1 column 9"},
      {R"({"raw":[,]})", "trailing comma at line 1 column 10"},
      {R"("raw")", "invalid type: unit variant, expected tuple variant at line 1 column 5"},
      {R"("zip")", "invalid type: unit variant, expected newtype variant at line 1 column 5"},
      {R"({"tar":[]})", "unknown variant `tar`, expected `raw` or `zip` at line 1 column 6"},
      {R"({"raw":[],"zip":{}})", "expected value at line 1 column 9"},
      {R"(null)", "expected value at line 1 column 1"},
      {R"({"raw":[])", "EOF while parsing an object at line 1 column 9"},
      {R"({"zip":"all"})", "invalid type: unit variant, expected tuple variant at line 1 column 12"},
      {R"({"zip":null})", "expected value at line 1 column 8"},
      {R"({"zip":{"some":[]}})", "unknown variant `some`, expected `all` or `files` at line 1 column 14"},
      {R"({"zip":{"all":"x"}})",
       "invalid type: string \"x\", expected tuple variant ZipInputDataType::All at line 1 column 17"},
      {R"({"zip":{"files":"x"}})", "invalid type: string \"x\", expected a sequence at line 1 column 19"},
  });
}

TEST(NodeV6Json, AwsConfigAndConnectorKinds) {
  const std::string none = R"({"objectKey":null,"bucket":"b","region":"r"})";
  expect_cases<AwsConfig>({
      {R"({"bucket":"b","region":"r"})", none},
      {none, none},
      {R"([null,"b","r"])", none},
      {R"(["k","b","r"])", R"({"objectKey":"k","bucket":"b","region":"r"})"},
      {R"(["b","r"])", "invalid length 2, expected struct AwsConfig with 3 elements at line 1 column 9"},
      {R"({"bucket":"b"})", "missing field `region` at line 1 column 14"},
      {R"({"region":"r"})", "missing field `bucket` at line 1 column 14"},
      {R"({"objectKey":null,"objectKey":"k"})", "duplicate field `objectKey` at line 1 column 29"},
      {R"({"bucket":"b","region":"r","region":"s"})", "duplicate field `region` at line 1 column 35"},
      {"7", "invalid type: integer `7`, expected struct AwsConfig at line 1 column 1"},
  });
  const std::string aws = R"({"aws":{"objectKey":null,"bucket":"b","region":"r"}})";
  const std::vector<Case> kinds = {
      {R"({"aws":{"bucket":"b","region":"r"}})", aws},
      {R"("aws")", "invalid type: unit variant, expected newtype variant at line 1 column 5"},
      {R"({"gcs":{}})", "unknown variant `gcs`, expected `aws` at line 1 column 6"},
      {R"("gcs")", "unknown variant `gcs`, expected `aws` at line 1 column 5"},
      {R"({"aws":{"bucket":"b","region":"r"},"x":1})", "expected value at line 1 column 34"},
  };
  expect_cases<ImportConnectorKindV6>(kinds);
  expect_cases<ExportConnectorKindV6>(kinds);
}

TEST(NodeV6Json, ExportTypes) {
  expect_cases<ExportType>({
      {R"({"raw":[]})", R"({"raw":[]})"},
      {R"({"zipSingleFile":"report.csv"})", R"({"zipSingleFile":"report.csv"})"},
      {R"({"zipSingleFile":""})", R"({"zipSingleFile":""})"},
      {R"({"zipAllFiles":[]})", R"({"zipAllFiles":[]})"},
      {R"("raw")", "invalid type: unit variant, expected tuple variant at line 1 column 5"},
      {R"("zipAllFiles")", "invalid type: unit variant, expected tuple variant at line 1 column 13"},
      {R"("zipSingleFile")", "invalid type: unit variant, expected newtype variant at line 1 column 15"},
      {R"({"raw":null})", "invalid type: null, expected tuple variant ExportType::Raw at line 1 column 11"},
      {R"({"zipAllFiles":true})",
       "invalid type: boolean `true`, expected tuple variant ExportType::ZipAllFiles at line 1 column 19"},
      {R"({"raw":[1]})", "trailing characters at line 1 column 9"},
      {R"({"zipSingleFile":null})", "invalid type: null, expected a string at line 1 column 21"},
      {R"({"Raw":[]})",
       "unknown variant `Raw`, expected one of `raw`, `zipSingleFile`, `zipAllFiles` at line 1 column 6"},
      {R"({"zip":[]})",
       "unknown variant `zip`, expected one of `raw`, `zipSingleFile`, `zipAllFiles` at line 1 column 6"},
      {R"([])", "expected value at line 1 column 1"},
  });
}

TEST(NodeV6Json, ConnectorNodes) {
  const std::string export_node =
      R"({"kind":{"aws":{"objectKey":"k","bucket":"b","region":"r"}},"credentialsDependency":"c",)"
      R"("specificationId":"s","dependency":{"name":"t","exportType":{"zipSingleFile":"f.csv"}}})";
  expect_cases<ExportConnectorNode>({
      {export_node, export_node},
      {R"({"dependency":{"exportType":{"zipSingleFile":"f.csv"},"name":"t"},"specificationId":"s",)"
       R"("description":1,"credentialsDependency":"c","kind":{"aws":["k","b","r"]}})",
       export_node},
      {R"({"kind":{"aws":{"bucket":"b","region":"r"}},"credentialsDependency":"c","specificationId":"s"})",
       "missing field `dependency` at line 1 column 94"},
      {R"({"credentialsDependency":"c"})", "missing field `kind` at line 1 column 29"},
      {R"({"kind":{"aws":{"bucket":"b","region":"r"}},"credentialsDependency":"c"})",
       "missing field `specificationId` at line 1 column 72"},
      {R"([{"aws":{"bucket":"b","region":"r"}},"c","s"])",
       "invalid length 3, expected struct ExportConnectorNode with 4 elements at line 1 column 45"},
  });
  expect_cases<ExportNodeDependency>({
      {R"({"name":"t"})", "missing field `exportType` at line 1 column 12"},
      {R"(["t"])",
       "invalid length 1, expected struct ExportNodeDependency with 2 elements at line 1 column 5"},
  });
  expect_cases<ImportConnectorNode>({
      {R"({"specificationId":"s","credentialsDependency":"c","kind":{"aws":{"bucket":"b","region":"r"}}})",
       R"({"kind":{"aws":{"objectKey":null,"bucket":"b","region":"r"}},"credentialsDependency":"c",)"
       R"("specificationId":"s"})"},
      {R"([{"aws":{"bucket":"b","region":"r"}},"c"])",
       "invalid length 2, expected struct ImportConnectorNode with 3 elements at line 1 column 41"},
      {"false", "invalid type: boolean `false`, expected struct ImportConnectorNode at line 1 column 5"},
  });
}

// Every kind written inside a node reads back equal, through text and bytes alike.
TEST(NodeV6Json, EveryKindRoundTrips) {
  const std::vector<std::string> records = {
      R"({"sql":{"specificationId":"s","statement":"SELECT 1","privacyFilter":{"minimumRowsCount":5},"dependencies":[{"tableName":"t","nodeId":"n"}]}})",
      R"({"sqlite":{"staticContentSpecificationId":"a","sqliteSpecificationId":"b","statement":"x","dependencies":[],"enableLogsOnError":true,"enableLogsOnSuccess":false}})",
      R"({"post":{"specificationId":"s","dependency":"d","useMockBackend":true}})",
      R"({"preview":{"dependency":"d","quotaBytes":7}})",
      R"({"importConnector":{"kind":{"aws":{"objectKey":"k","bucket":"b","region":"r"}},"credentialsDependency":"c","specificationId":"s"}})",
      R"({"exportConnector":{"kind":{"aws":{"objectKey":null,"bucket":"b","region":"r"}},"credentialsDependency":"c","specificationId":"s","dependency":{"name":"n","exportType":{"zipAllFiles":[]}}}})",
      R"({"datasetSink":{"input":{"dependency":"q","datasetName":"o","inputDataType":{"zip":{"files":["a","b"]}}},"encryptionKeyDependency":{"dependency":"k","isKeyHexEncoded":true},"specificationId":"s","datasetImportId":"imp"}})",
  };
  for (const std::string& record : records) {
    const std::string text =
        family_v4_test::cat({R"({"id":"n","name":"N","kind":{"computation":{"kind":)", record, "}}}"});
    const NodeV6 node = json::from_text<NodeV6>(text);
    EXPECT_EQ(json::to_text(node), text);
    EXPECT_EQ(json::from_text<NodeV6>(json::to_text(node)), node);
  }
}

TEST(NodeV6Json, NestingBudgetHolds) {
  std::string deep =
      R"({"id":"a","name":"b","kind":{"computation":{"kind":{"preview":{"dependency":"d","x":)";
  deep += std::string(200, '[') + std::string(200, ']') + R"(,"quotaBytes":1}}}}})";
  EXPECT_EQ(test::read_failure<NodeV6>(deep), "recursion limit exceeded at line 1 column 207");
}

TEST(NodeV6Json, NodesOfFormatV2CarryOver) {
  const std::string sql = family_v4_test::computation_json(
      "q", "Q", "sql", R"({"specificationId":"s","statement":"x","privacyFilter":null,"dependencies":[]})");
  for (const std::string& text :
       {family_v4_test::table_leaf_json("t", "T"), sql, family_v4_test::raw_leaf_json("r", "R")}) {
    const NodeV6 converted = node_v6_from_v2(family_v4_test::read_node(text));
    EXPECT_EQ(json::to_text(converted), json::to_text(json::from_text<NodeV6>(text)));
  }
}

}  // namespace
}  // namespace pvl::data_science::node_v6::data_science_node_v6_json_test
