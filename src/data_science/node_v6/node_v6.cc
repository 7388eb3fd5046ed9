/*
 * Defines how the records of node format V6 are read from and written to JSON, and lifts a node of
 * format V2 into V6. The codecs tie each JSON key to a member and each tag to a variant
 * alternative; the conversion moves the V2 node's strings and records across, so the source is
 * used up.
 */
#include "data_science/node_v6/node_v6.h"

#include <utility>

#include "json/enumeration.h"
#include "json/record.h"

namespace pvl::data_science::node_v6 {

PVL_JSON_DEFINE_RECORD(PreviewComputationNode,
                       json::required("dependency", &PreviewComputationNode::dependency),
                       json::required("quotaBytes", &PreviewComputationNode::quota_bytes));

// Tags are listed without their types, so here and in the enumerations below their order has to
// follow the variant's alternatives. An empty_tuple tag carries no data, a newtype tag carries one
// value.
PVL_JSON_DEFINE_ENUM(ZipInputDataType, json::empty_tuple("all", "All"), json::newtype("files"));

PVL_JSON_DEFINE_ENUM(InputDataType, json::empty_tuple("raw", "Raw"), json::newtype("zip"));

PVL_JSON_DEFINE_RECORD(DatasetSinkInput, json::required("dependency", &DatasetSinkInput::dependency),
                       json::required("datasetName", &DatasetSinkInput::dataset_name),
                       json::required("inputDataType", &DatasetSinkInput::input_data_type));

PVL_JSON_DEFINE_RECORD(DatasetSinkEncryptionKeyDependency,
                       json::required("dependency", &DatasetSinkEncryptionKeyDependency::dependency),
                       json::required("isKeyHexEncoded",
                                      &DatasetSinkEncryptionKeyDependency::is_key_hex_encoded));

// datasetImportId is the one key here that may be absent.
PVL_JSON_DEFINE_RECORD(DatasetSinkComputationNode,
                       json::required("input", &DatasetSinkComputationNode::input),
                       json::required("encryptionKeyDependency",
                                      &DatasetSinkComputationNode::encryption_key_dependency),
                       json::required("specificationId", &DatasetSinkComputationNode::specification_id),
                       json::optional("datasetImportId", &DatasetSinkComputationNode::dataset_import_id));

// Only the object key may be left out; the bucket and region are needed to build the endpoint of
// an export.
PVL_JSON_DEFINE_RECORD(AwsConfig, json::optional("objectKey", &AwsConfig::object_key),
                       json::required("bucket", &AwsConfig::bucket),
                       json::required("region", &AwsConfig::region));

PVL_JSON_DEFINE_ENUM(ImportConnectorKindV6, json::newtype("aws"));

// Import and export have separate kind types although both accept just "aws", so either can gain a
// provider without the other.
PVL_JSON_DEFINE_ENUM(ExportConnectorKindV6, json::newtype("aws"));

PVL_JSON_DEFINE_RECORD(ImportConnectorNode, json::required("kind", &ImportConnectorNode::kind),
                       json::required("credentialsDependency", &ImportConnectorNode::credentials_dependency),
                       json::required("specificationId", &ImportConnectorNode::specification_id));

// Only "zipSingleFile" carries a value; the other two say everything by their tag.
PVL_JSON_DEFINE_ENUM(ExportType, json::empty_tuple("raw", "Raw"), json::newtype("zipSingleFile"),
                     json::empty_tuple("zipAllFiles", "ZipAllFiles"));

PVL_JSON_DEFINE_RECORD(ExportNodeDependency, json::required("name", &ExportNodeDependency::name),
                       json::required("exportType", &ExportNodeDependency::export_type));

PVL_JSON_DEFINE_RECORD(ExportConnectorNode, json::required("kind", &ExportConnectorNode::kind),
                       json::required("credentialsDependency", &ExportConnectorNode::credentials_dependency),
                       json::required("specificationId", &ExportConnectorNode::specification_id),
                       json::required("dependency", &ExportConnectorNode::dependency));

// The position of a tag is also the index that node_ids.cc passes to computation_suffix and
// compares with V2. The kinds of V2 therefore come first, with "match" at index 5, and the four
// that V6 adds follow from index 7.
PVL_JSON_DEFINE_ENUM(ComputationNodeKindV6, json::newtype("sql"), json::newtype("sqlite"),
                     json::newtype("scripting"), json::newtype("syntheticData"), json::newtype("s3Sink"),
                     json::newtype("match"), json::newtype("post"), json::newtype("preview"),
                     json::newtype("importConnector"), json::newtype("exportConnector"),
                     json::newtype("datasetSink"))

PVL_DATA_SCIENCE_DEFINE_NODE_FORMAT(V6)

namespace {

// Visiting the variant as an rvalue lets each record be moved out instead of copied. The V6
// alternative is chosen by the record's type and not by its index, so a V2 record that V6 could
// not hold would fail to build.
ComputationNodeKindV6 computation_kind_from_v2(family_v4::ComputationNodeKindV2 kind) {
  return std::visit([](auto&& record) { return ComputationNodeKindV6(std::move(record)); },
                    static_cast<family_v4::ComputationNodeKindV2::variant&&>(kind));
}

}  // namespace

NodeV6 node_v6_from_v2(family_v4::NodeV2 node) {
  // The empty kind is a placeholder that both branches below overwrite.
  NodeV6 out{.id = std::move(node.id), .name = std::move(node.name), .kind = {}};
  if (auto* leaf = std::get_if<family_v4::LeafNodeV2>(&node.kind)) {
    // V6 uses the leaf record of V2 itself, so a leaf moves over whole; only a computation has to
    // be wrapped anew.
    out.kind = std::move(*leaf);
  } else {
    out.kind = ComputationNodeV6{
        .kind = computation_kind_from_v2(std::move(std::get<family_v4::ComputationNodeV2>(node.kind).kind))};
  }
  return out;
}

}  // namespace pvl::data_science::node_v6
