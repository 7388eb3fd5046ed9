#pragma once

// Node format V9: one node of a v9 to v16 data-science room. It keeps the kinds of node
// format V6 with their records and changes three: a scripting node's language carries
// Python options (a custom Python environment by node id), the connectors reach AWS S3,
// Azure and Google Cloud Storage (and, for imports, Snowflake), and the environment
// kind is added, a Python virtual environment built inside the room from a requirements
// text.
//
// JSON: as node format V6. Records are objects with keys in any order or arrays of their
// fields in declaration order; every choice is an object with one member named after
// the variant. "azure" holds an empty array; "r" and "rezozezDsp" may also be written
// as bare strings (and are written so).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "data_science/computation_nodes.h"
#include "data_science/family_v4/node_v2.h"
#include "data_science/node_v6/node_v6.h"
#include "data_science/node_record.h"
#include "json/declare.h"

namespace pvl::data_science::node_v9 {

using node_v6::AwsConfig;
using node_v6::DatasetSinkComputationNode;
using node_v6::ExportNodeDependency;
using node_v6::ExportType;
using node_v6::PreviewComputationNode;

// --- Connector locations and kinds -----------------------------------------------------

// One object of a Google Cloud Storage bucket; `objectKey` comes first, as in AwsConfig,
// and is written as null when absent.
struct GcsConfig {
  std::optional<std::string> object_key;
  std::string bucket;
  friend bool operator==(const GcsConfig&, const GcsConfig&) = default;
};
PVL_JSON_DECLARE_RECORD(GcsConfig);

using data_science::SnowflakeConfig;

// {"azure":[]}: the connector worker takes the location from the credentials.
struct AzureLocation {
  friend bool operator==(const AzureLocation&, const AzureLocation&) = default;
};

// "aws", "azure", "gcs" or "snowflake".
struct ImportConnectorKind : std::variant<AwsConfig, AzureLocation, GcsConfig, SnowflakeConfig> {
  enum Kind : std::size_t { kAws = 0, kAzure = 1, kGcs = 2, kSnowflake = 3 };
  using variant::variant;
  friend bool operator==(const ImportConnectorKind&, const ImportConnectorKind&) = default;
};
PVL_JSON_DECLARE(ImportConnectorKind);

// "aws", "azure" or "gcs".
struct ExportConnectorKind : std::variant<AwsConfig, AzureLocation, GcsConfig> {
  enum Kind : std::size_t { kAws = 0, kAzure = 1, kGcs = 2 };
  using variant::variant;
  friend bool operator==(const ExportConnectorKind&, const ExportConnectorKind&) = default;
};
PVL_JSON_DECLARE(ExportConnectorKind);

// "rezozezDsp": the platform supplies the credentials; no node of the room does.
struct PlatformCredentials {
  friend bool operator==(const PlatformCredentials&, const PlatformCredentials&) = default;
};

// "user" (the node whose output holds the credentials) or "rezozezDsp".
struct CredentialsDependency : std::variant<std::string, PlatformCredentials> {
  enum Kind : std::size_t { kUser = 0, kPlatform = 1 };
  using variant::variant;
  friend bool operator==(const CredentialsDependency&, const CredentialsDependency&) = default;
};
PVL_JSON_DECLARE(CredentialsDependency);

struct ImportConnectorNodeV9 {
  ImportConnectorKind kind;
  std::string credentials_dependency;  // a node id
  std::string specification_id;
  friend bool operator==(const ImportConnectorNodeV9&, const ImportConnectorNodeV9&) = default;
};
PVL_JSON_DECLARE_RECORD(ImportConnectorNodeV9);

struct ExportConnectorNodeV9 {
  ExportConnectorKind kind;
  CredentialsDependency credentials_dependency;
  std::string specification_id;
  ExportNodeDependency dependency;
  friend bool operator==(const ExportConnectorNodeV9&, const ExportConnectorNodeV9&) = default;
};
PVL_JSON_DECLARE_RECORD(ExportConnectorNodeV9);

// --- Python environments ---------------------------------------------------------------

// The two optional settings are left out when absent (never written as null).
struct PythonEnvironmentComputationNode {
  std::string static_content_specification_id;
  std::string scripting_specification_id;
  std::string requirements_txt_content;
  std::optional<std::uint64_t> minimum_container_memory_size;
  std::optional<FiniteF32> extra_chunk_cache_size_to_available_memory_ratio;
  friend bool operator==(const PythonEnvironmentComputationNode&,
                         const PythonEnvironmentComputationNode&) = default;
};
PVL_JSON_DECLARE_RECORD(PythonEnvironmentComputationNode);

// "python" only.
struct EnvironmentComputationNodeKind : std::variant<PythonEnvironmentComputationNode> {
  using variant::variant;
  const PythonEnvironmentComputationNode& python() const { return std::get<0>(*this); }
  friend bool operator==(const EnvironmentComputationNodeKind&,
                         const EnvironmentComputationNodeKind&) = default;
};
PVL_JSON_DECLARE(EnvironmentComputationNodeKind);

struct EnvironmentComputationNode {
  EnvironmentComputationNodeKind kind;
  friend bool operator==(const EnvironmentComputationNode&, const EnvironmentComputationNode&) = default;
};
PVL_JSON_DECLARE_RECORD(EnvironmentComputationNode);

// --- Scripting -------------------------------------------------------------------------

// The environment node whose virtual environment runs the script (absent: the worker's
// own Python); written as null when absent.
struct PythonOptions {
  std::optional<std::string> custom_virtual_environment_id;
  friend bool operator==(const PythonOptions&, const PythonOptions&) = default;
};
PVL_JSON_DECLARE_RECORD(PythonOptions);

struct RLanguage {
  friend bool operator==(const RLanguage&, const RLanguage&) = default;
};

// {"python": PythonOptions} or "r".
struct ScriptingLanguageV9 : std::variant<PythonOptions, RLanguage> {
  enum Kind : std::size_t { kPython = 0, kR = 1 };
  using variant::variant;
  friend bool operator==(const ScriptingLanguageV9&, const ScriptingLanguageV9&) = default;
};
PVL_JSON_DECLARE(ScriptingLanguageV9);

// The eleven keys of ScriptingComputationNode, the language carrying Python options.
using ScriptingComputationNodeV9 = ScriptingComputationNodeOf<ScriptingLanguageV9>;
PVL_JSON_DECLARE_RECORD(ScriptingComputationNodeV9);

// --- The node --------------------------------------------------------------------------

// "sql", "sqlite", "scripting", "syntheticData", "s3Sink", "match", "post", "preview",
// "importConnector", "exportConnector", "datasetSink", "environment".
struct ComputationNodeKindV9
    : std::variant<SqlComputationNode, SqliteComputationNode, ScriptingComputationNodeV9,
                   SyntheticDataComputationNode, S3SinkComputationNode, MatchingComputationNode,
                   PostComputationNode, PreviewComputationNode, ImportConnectorNodeV9, ExportConnectorNodeV9,
                   DatasetSinkComputationNode, EnvironmentComputationNode> {
  using variant::variant;
  friend bool operator==(const ComputationNodeKindV9&, const ComputationNodeKindV9&) = default;
};
PVL_JSON_DECLARE(ComputationNodeKindV9);

// Nodes: a leaf of node format V2 or a computation of the kinds above.
PVL_DATA_SCIENCE_NODE_FORMAT(V9, family_v4::LeafNodeV2);

// The same node in node format V9, moved: a Python script gets no custom environment,
// the connectors become AWS connectors and an export names its credentials node as the
// "user" credentials. Nothing is checked; the compile judges the result.
NodeV9 node_v9_from_v6(node_v6::NodeV6 node);

}  // namespace pvl::data_science::node_v9
