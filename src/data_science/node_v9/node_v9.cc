/*
 * Ties the V9 node types to their JSON names and lifts V6 nodes into V9. The choice definitions
 * name no C++ type for a variant, so names and variant alternatives pair up by position: "gcs"
 * stands third for imports because GcsConfig is the third alternative. Reordering one side without
 * the other would attach names to the wrong records. The conversion takes a whole V6 node, passes
 * a leaf through, and sends a computation through a visitor that rebuilds only the records whose
 * type changed. It consumes its argument and reports no errors of its own.
 */
#include "data_science/node_v9/node_v9.h"

#include <utility>

#include "data_science/scripting_node_codec.h"
#include "json/enumeration.h"
#include "json/record.h"

namespace pvl::data_science::node_v9 {

// Field order is part of the format, because the array form lists fields in this order. The field
// kinds differ when a value is absent: json::optional writes null, as for `objectKey` here, while
// json::omitted, used for the Python environment's two settings, leaves the key out.
PVL_JSON_DEFINE_RECORD(GcsConfig, json::optional("objectKey", &GcsConfig::object_key),
                       json::required("bucket", &GcsConfig::bucket))

PVL_JSON_DEFINE_ENUM(ImportConnectorKind, json::newtype("aws"), json::empty_tuple("azure", "Azure"),
                     json::newtype("gcs"), json::newtype("snowflake"))

PVL_JSON_DEFINE_ENUM(ExportConnectorKind, json::newtype("aws"), json::empty_tuple("azure", "Azure"),
                     json::newtype("gcs"))

PVL_JSON_DEFINE_ENUM(CredentialsDependency, json::newtype("user"), json::unit("rezozezDsp"))

PVL_JSON_DEFINE_RECORD(ImportConnectorNodeV9, json::required("kind", &ImportConnectorNodeV9::kind),
                       json::required("credentialsDependency",
                                      &ImportConnectorNodeV9::credentials_dependency),
                       json::required("specificationId", &ImportConnectorNodeV9::specification_id))

PVL_JSON_DEFINE_RECORD(ExportConnectorNodeV9, json::required("kind", &ExportConnectorNodeV9::kind),
                       json::required("credentialsDependency",
                                      &ExportConnectorNodeV9::credentials_dependency),
                       json::required("specificationId", &ExportConnectorNodeV9::specification_id),
                       json::required("dependency", &ExportConnectorNodeV9::dependency))

PVL_JSON_DEFINE_RECORD(
    PythonEnvironmentComputationNode,
    json::required("staticContentSpecificationId",
                   &PythonEnvironmentComputationNode::static_content_specification_id),
    json::required("scriptingSpecificationId", &PythonEnvironmentComputationNode::scripting_specification_id),
    json::required("requirementsTxtContent", &PythonEnvironmentComputationNode::requirements_txt_content),
    json::omitted("minimumContainerMemorySize",
                  &PythonEnvironmentComputationNode::minimum_container_memory_size),
    json::omitted("extraChunkCacheSizeToAvailableMemoryRatio",
                  &PythonEnvironmentComputationNode::extra_chunk_cache_size_to_available_memory_ratio))

PVL_JSON_DEFINE_ENUM(EnvironmentComputationNodeKind, json::newtype("python"))

PVL_JSON_DEFINE_RECORD(EnvironmentComputationNode, json::required("kind", &EnvironmentComputationNode::kind))

PVL_JSON_DEFINE_RECORD(PythonOptions, json::optional("customVirtualEnvironmentId",
                                                     &PythonOptions::custom_virtual_environment_id))

PVL_JSON_DEFINE_ENUM(ScriptingLanguageV9, json::newtype("python"), json::unit("r"))

PVL_JSON_DEFINE_RECORD_AS(ScriptingComputationNodeV9,
                          scripting_node_record<ScriptingComputationNodeV9>("ScriptingComputationNodeV9"))

PVL_JSON_DEFINE_ENUM(ComputationNodeKindV9, json::newtype("sql"), json::newtype("sqlite"),
                     json::newtype("scripting"), json::newtype("syntheticData"), json::newtype("s3Sink"),
                     json::newtype("match"), json::newtype("post"), json::newtype("preview"),
                     json::newtype("importConnector"), json::newtype("exportConnector"),
                     json::newtype("datasetSink"), json::newtype("environment"))

PVL_DATA_SCIENCE_DEFINE_NODE_FORMAT(V9)

namespace {

// The V6 and V9 scripting records are distinct types, so the fields are moved one by one. A field
// added to the shared record must be added here too, or it would silently take its default value.
ScriptingComputationNodeV9 scripting_from_v6(ScriptingComputationNode node) {
  // Starts as R and is replaced only for Python. PythonOptions{} has no environment id, so a V6
  // Python script becomes {"python":{"customVirtualEnvironmentId":null}}.
  ScriptingLanguageV9 language = RLanguage{};
  if (node.scripting_language == ScriptingLanguage::Python) language = PythonOptions{};
  return ScriptingComputationNodeV9{
      .static_content_specification_id = std::move(node.static_content_specification_id),
      .scripting_specification_id = std::move(node.scripting_specification_id),
      .scripting_language = std::move(language),
      .output = std::move(node.output),
      .main_script = std::move(node.main_script),
      .additional_scripts = std::move(node.additional_scripts),
      .dependencies = std::move(node.dependencies),
      .enable_logs_on_error = node.enable_logs_on_error,
      .enable_logs_on_success = node.enable_logs_on_success,
      .minimum_container_memory_size = node.minimum_container_memory_size,
      .extra_chunk_cache_size_to_available_memory_ratio =
          node.extra_chunk_cache_size_to_available_memory_ratio,
  };
}

// One overload per V6 record: the records that V9 keeps move over as they are.
struct FromV6 {
  // Handles the records whose type is the same in both formats; the V9 alternative is picked by
  // type, so a record without one fails to compile. The overloads below win for rvalues, being
  // non-templates with an equally good match. An lvalue could not bind to them and would end up
  // here, so the visitor must be given an rvalue.
  template <class Record>
  ComputationNodeKindV9 operator()(Record&& record) const {
    return ComputationNodeKindV9(std::move(record));
  }
  ComputationNodeKindV9 operator()(ScriptingComputationNode&& node) const {
    return scripting_from_v6(std::move(node));
  }
  // The V6 kind has AwsConfig as its single alternative, and V9 uses the same type, so the
  // location moves across unchanged. A missing object key stays missing.
  ComputationNodeKindV9 operator()(node_v6::ImportConnectorNode&& node) const {
    return ImportConnectorNodeV9{.kind = std::move(std::get<AwsConfig>(node.kind)),
                                 .credentials_dependency = std::move(node.credentials_dependency),
                                 .specification_id = std::move(node.specification_id)};
  }
  // Here the credentials change shape: the plain string converts to the string alternative of
  // CredentialsDependency. A V6 value "creds" is therefore written as {"user":"creds"}, and the
  // platform alternative never results from a conversion.
  ComputationNodeKindV9 operator()(node_v6::ExportConnectorNode&& node) const {
    return ExportConnectorNodeV9{.kind = std::move(std::get<AwsConfig>(node.kind)),
                                 .credentials_dependency = std::move(node.credentials_dependency),
                                 .specification_id = std::move(node.specification_id),
                                 .dependency = std::move(node.dependency)};
  }
};

}  // namespace

NodeV9 node_v9_from_v6(node_v6::NodeV6 node) {
  // Moving the id and name out leaves `node.kind` untouched for the steps below. The empty kind is
  // a placeholder that both paths replace.
  NodeV9 out{.id = std::move(node.id), .name = std::move(node.name), .kind = {}};
  // Both formats use the same leaf type, so a leaf needs no conversion and its content moves over
  // whole.
  if (auto* leaf = std::get_if<family_v4::LeafNodeV2>(&node.kind)) {
    out.kind = std::move(*leaf);
    return out;
  }
  // A reference, not a copy, so the visit below can move the record straight out of `node`.
  auto& kind = std::get<node_v6::ComputationNodeV6>(node.kind).kind;
  // The cast does two jobs. It hands std::visit the plain std::variant base, which also suits
  // libraries that do not accept classes derived from it, and it keeps the value an rvalue so that
  // the && overloads of FromV6 are chosen. An ImportConnectorNode thus arrives as an rvalue and
  // comes out as an ImportConnectorNodeV9.
  out.kind = ComputationNodeV9{
      .kind = std::visit(FromV6{}, static_cast<node_v6::ComputationNodeKindV6::variant&&>(std::move(kind)))};
  return out;
}

}  // namespace pvl::data_science::node_v9
