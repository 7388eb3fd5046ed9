#pragma once

// Node format V6: one node of a v6, v7 or v8 data-science room. It keeps the leaves and
// the seven computation kinds of node format V2 (same names, order and records) and adds
// four kinds: preview (an airlock over another node's result), import connector (one
// object of an S3 bucket brought into the room), export connector (a node's output
// written to an S3 bucket) and dataset sink (a node's output stored as an encrypted
// dataset).
//
// JSON: records are objects with keys in any order (unknown keys skipped, a repeated key
// fails) or arrays of their fields in declaration order, and are written compact in
// declaration order with every key (absent optional texts as null). Every choice is an
// object with exactly one member named after the variant; variants without content
// ("raw", "all", "zipAllFiles") hold an empty array. A bare variant name is refused.
//
// Compiling: compile_node_v6 appends the configuration elements of one node, with the
// kind compilers of family_v4 for the kinds that V2 already had and the compilers
// below for the four new kinds. The room's nodes are seen through NodeDirectoryV6.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/shared_map.h"
#include "data_science/computation_nodes.h"
#include "data_science/family_v4/frame.h"
#include "data_science/family_v4/node_compiler.h"
#include "data_science/family_v4/node_v2.h"
#include "data_science/node_record.h"
#include "json/declare.h"

namespace pvl::data_science::node_v6 {

// --- Preview ------------------------------------------------------------------------

// An airlock of `quotaBytes` bytes over the result of the node `dependency`.
struct PreviewComputationNode {
  std::string dependency;
  std::uint64_t quota_bytes = 0;
  friend bool operator==(const PreviewComputationNode&, const PreviewComputationNode&) = default;
};
PVL_JSON_DECLARE_RECORD(PreviewComputationNode);

// --- Dataset sink -------------------------------------------------------------------

// {"raw":[]}: the output is taken unchanged.
struct RawInputDataType {
  friend bool operator==(const RawInputDataType&, const RawInputDataType&) = default;
};
// {"all":[]}: every member of the zip archive.
struct AllZipFiles {
  friend bool operator==(const AllZipFiles&, const AllZipFiles&) = default;
};

// "all" or "files" (the names of the archive members to take, in order).
struct ZipInputDataType : std::variant<AllZipFiles, std::vector<std::string>> {
  enum Kind : std::size_t { kAll = 0, kFiles = 1 };
  using variant::variant;
  friend bool operator==(const ZipInputDataType&, const ZipInputDataType&) = default;
};
PVL_JSON_DECLARE(ZipInputDataType);

// "raw" or "zip".
struct InputDataType : std::variant<RawInputDataType, ZipInputDataType> {
  enum Kind : std::size_t { kRaw = 0, kZip = 1 };
  using variant::variant;
  friend bool operator==(const InputDataType&, const InputDataType&) = default;
};
PVL_JSON_DECLARE(InputDataType);

// The output of node `dependency`, stored as the dataset `datasetName`.
struct DatasetSinkInput {
  std::string dependency;
  std::string dataset_name;
  InputDataType input_data_type;
  friend bool operator==(const DatasetSinkInput&, const DatasetSinkInput&) = default;
};
PVL_JSON_DECLARE_RECORD(DatasetSinkInput);

// The node whose output is the dataset's encryption key, and whether it holds the key
// as hexadecimal text.
struct DatasetSinkEncryptionKeyDependency {
  std::string dependency;
  bool is_key_hex_encoded = false;
  friend bool operator==(const DatasetSinkEncryptionKeyDependency&,
                         const DatasetSinkEncryptionKeyDependency&) = default;
};
PVL_JSON_DECLARE_RECORD(DatasetSinkEncryptionKeyDependency);

// `datasetImportId` is optional (absent or null: none; written as null).
struct DatasetSinkComputationNode {
  DatasetSinkInput input;
  DatasetSinkEncryptionKeyDependency encryption_key_dependency;
  std::string specification_id;
  std::optional<std::string> dataset_import_id;
  friend bool operator==(const DatasetSinkComputationNode&, const DatasetSinkComputationNode&) = default;
};
PVL_JSON_DECLARE_RECORD(DatasetSinkComputationNode);

// --- Import and export connectors -----------------------------------------------------

// One object of an AWS S3 bucket. `objectKey` is optional (absent or null: none; written
// as null) and comes first, also in the array form.
struct AwsConfig {
  std::optional<std::string> object_key;
  std::string bucket;
  std::string region;
  friend bool operator==(const AwsConfig&, const AwsConfig&) = default;
};
PVL_JSON_DECLARE_RECORD(AwsConfig);

// Where an import connector reads: "aws" only.
struct ImportConnectorKindV6 : std::variant<AwsConfig> {
  using variant::variant;
  const AwsConfig& aws() const { return std::get<AwsConfig>(*this); }
  friend bool operator==(const ImportConnectorKindV6&, const ImportConnectorKindV6&) = default;
};
PVL_JSON_DECLARE(ImportConnectorKindV6);

// Where an export connector writes: "aws" only; written like ImportConnectorKindV6.
struct ExportConnectorKindV6 : std::variant<AwsConfig> {
  using variant::variant;
  const AwsConfig& aws() const { return std::get<AwsConfig>(*this); }
  friend bool operator==(const ExportConnectorKindV6&, const ExportConnectorKindV6&) = default;
};
PVL_JSON_DECLARE(ExportConnectorKindV6);

struct ImportConnectorNode {
  ImportConnectorKindV6 kind;
  std::string credentials_dependency;  // the node whose output holds the credentials
  std::string specification_id;
  friend bool operator==(const ImportConnectorNode&, const ImportConnectorNode&) = default;
};
PVL_JSON_DECLARE_RECORD(ImportConnectorNode);

// {"raw":[]}: the whole output, as the object `objectKey`.
struct RawExport {
  friend bool operator==(const RawExport&, const RawExport&) = default;
};
// {"zipAllFiles":[]}: every member of the zip archive; `objectKey` is not used.
struct ZipAllFilesExport {
  friend bool operator==(const ZipAllFilesExport&, const ZipAllFilesExport&) = default;
};

// "raw", "zipSingleFile" (the name of one member of the zip archive, exported as the
// object `objectKey`) or "zipAllFiles".
struct ExportType : std::variant<RawExport, std::string, ZipAllFilesExport> {
  enum Kind : std::size_t { kRaw = 0, kZipSingleFile = 1, kZipAllFiles = 2 };
  using variant::variant;
  friend bool operator==(const ExportType&, const ExportType&) = default;
};
PVL_JSON_DECLARE(ExportType);

// The node `name` whose output is exported, and what of it.
struct ExportNodeDependency {
  std::string name;
  ExportType export_type;
  friend bool operator==(const ExportNodeDependency&, const ExportNodeDependency&) = default;
};
PVL_JSON_DECLARE_RECORD(ExportNodeDependency);

struct ExportConnectorNode {
  ExportConnectorKindV6 kind;
  std::string credentials_dependency;
  std::string specification_id;
  ExportNodeDependency dependency;
  friend bool operator==(const ExportConnectorNode&, const ExportConnectorNode&) = default;
};
PVL_JSON_DECLARE_RECORD(ExportConnectorNode);

// --- The node -------------------------------------------------------------------------

// "sql", "sqlite", "scripting", "syntheticData", "s3Sink", "match", "post", "preview",
// "importConnector", "exportConnector", "datasetSink".
struct ComputationNodeKindV6
    : std::variant<SqlComputationNode, SqliteComputationNode, ScriptingComputationNode,
                   SyntheticDataComputationNode, S3SinkComputationNode, MatchingComputationNode,
                   PostComputationNode, PreviewComputationNode, ImportConnectorNode, ExportConnectorNode,
                   DatasetSinkComputationNode> {
  enum Kind : std::size_t {
    kSql,
    kSqlite,
    kScripting,
    kSyntheticData,
    kS3Sink,
    kMatch,
    kPost,
    kPreview,
    kImportConnector,
    kExportConnector,
    kDatasetSink,
  };
  using variant::variant;
  friend bool operator==(const ComputationNodeKindV6&, const ComputationNodeKindV6&) = default;
};
PVL_JSON_DECLARE(ComputationNodeKindV6);

// Nodes: a leaf of node format V2 or a computation of the kinds above.
PVL_DATA_SCIENCE_NODE_FORMAT(V6, family_v4::LeafNodeV2);

// The same node in node format V6: leaves and the seven V2 kinds carry over unchanged.
NodeV6 node_v6_from_v2(family_v4::NodeV2 node);

// --- Compute-node ids -------------------------------------------------------------------

//   node kind                 leaf id   result id            main id        auxiliary ids
//   raw leaf                  N         N                    N              -
//   table leaf                N_leaf    N_validation         N_validation   N_validation_check
//   sqlite, scripting, syntheticData
//                             -         N_container          N_container    -
//   match                     -         N_match_filter_node  N_match_node   -
//   every other computation   -         N                    N              -

using NodesV6ById = SharedMap<std::string, NodeV6>;

family_v4::ComputeNodeIds derive_compute_node_ids_v6(const NodeV6& node);
std::string result_compute_node_id_v6(const NodeV6& node);
// None when `node_id` names no node or a computation.
std::optional<std::string> find_leaf_compute_node_id_v6(std::string_view node_id, const NodesV6ById& nodes);

// The nodes of a v6, v7 or v8 room, for the kind compilers and the permission builder.
class NodeDirectoryV6 final : public family_v4::NodeDirectory {
 public:
  explicit NodeDirectoryV6(const NodesV6ById& nodes) : nodes_(nodes) {}
  std::optional<family_v4::DependencyNode> find(std::string_view node_id) const override;

 private:
  const NodesV6ById& nodes_;
};

// --- Connector endpoints -----------------------------------------------------------------

// The endpoint URLs of the export connectors: https://<bucket>.s3.<region>.amazonaws.com
// and https://<bucket>.storage.googleapis.com. A bucket or region holding a character
// that could change the host ('/', '?', '#', '@', ':', '\', whitespace, a control
// character) fails with the CompileError "Invalid bucket name '<bucket>': '/', '?', '#',
// '@', ':', '\', whitespace and control characters are not allowed" ("Invalid region
// '<region>': ..." for the region). Imports build no URL and check neither.
std::string aws_s3_endpoint(std::string_view bucket, std::string_view region);
std::string gcs_endpoint(std::string_view bucket);

// --- Compiling ----------------------------------------------------------------------------

// The compute-node ids of the node `node_id` as a dependency; CompileError "No node
// found for '<node_id>'" when the room has no such node.
family_v4::ComputeNodeIds require_node_ids(const family_v4::NodeDirectory& directory,
                                           const std::string& node_id);
// The object key of a connector's location; CompileError "Object key not provided".
const std::string& require_object_key(const std::optional<std::string>& object_key);

// N (M): an airlock of the quota over the main compute-node id of the previewed node.
void compile_preview_node(std::string_view id, std::string_view name, const PreviewComputationNode& node,
                          family_v4::Elements& elements, const family_v4::NodeCompileEnvironment& env);
// N (M): the import-connector worker, depending on the credentials node's main id.
void compile_import_connector_node(std::string_view id, std::string_view name,
                                   const ImportConnectorNode& node, family_v4::Elements& elements,
                                   const family_v4::NodeCompileEnvironment& env);
// N (M): the S3 sink worker uploading the exported node's output to the bucket.
void compile_export_connector_node(std::string_view id, std::string_view name,
                                   const ExportConnectorNode& node, family_v4::Elements& elements,
                                   const family_v4::NodeCompileEnvironment& env);
// N (M): the dataset-sink worker storing the input node's output.
void compile_dataset_sink_node(std::string_view id, std::string_view name,
                               const DatasetSinkComputationNode& node, family_v4::Elements& elements,
                               const family_v4::NodeCompileEnvironment& env);

// Node format V6: dispatches on the node's kind. The environment's directory must see
// the room's nodes (a NodeDirectoryV6); its profile gives the validation version of
// table leaves. Failures are CompileErrors; elements appended before one stay.
void compile_node_v6(const NodeV6& node, family_v4::Elements& elements,
                     const family_v4::NodeCompileEnvironment& env);

}  // namespace pvl::data_science::node_v6
