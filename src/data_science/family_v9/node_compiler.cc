/*
 * Turns one node into configuration elements appended to the caller's list. compile_node_v9
 * handles leaves directly and visits a computation with KindCompiler, which carries the id, name,
 * list and environment and hands the record to the compiler of its kind. Apart from Snowflake
 * imports, the connectors resolve node ids through env.directory and the worker's enclave through
 * env.protocols, encode a worker configuration and append one raw branch naming its dependencies.
 * Lookups and kind checks run before that append, so a connector refused here adds no branch.
 */
#include "data_science/family_v9/node_compiler.h"

#include <utility>
#include <variant>
#include <vector>

#include "common/compile_error.h"
#include "common/python_env.h"
#include "wire/messages/worker_configs.h"

namespace pvl::data_science::family_v9 {

namespace {

using node_v6::require_node_ids;
using node_v6::require_object_key;
using node_v9::AwsConfig;
using node_v9::GcsConfig;

inline constexpr std::string_view kAzureZipAllFilesMessage =
    "Exporting multiple zip files to Azure is not supported";
// Raised when an Azure export's credentials_dependency holds anything but a node name. Unlike the
// S3 sink configuration, the Azure one has no default credentials to fall back on.
inline constexpr std::string_view kAzureCredentialsMessage =
    "Azure export worker requires credentials to be specified in terms of a dependency id";

// The environment kind words a missing specification with a lower-case first letter.
EnclaveTarget lookup_environment_enclave(const WorkerProtocols& protocols, const std::string& id) {
  const auto found = protocols.find(id);
  if (found == protocols.end()) throw CompileError("no enclave specification found for '" + id + "'");
  return EnclaveTarget{.specification_id = found->first, .protocol_version = found->second};
}

// Fixes the output format of the connector branches to Raw. Config and dependencies are taken by
// value and moved on, so callers hand theirs over.
wire::ConfigurationElement raw_branch(std::string_view id, std::string_view name, std::string config,
                                      std::vector<std::string> dependencies, const EnclaveTarget& worker) {
  return family_v4::branch_element(id, name, std::move(config), std::move(dependencies),
                                   wire::ComputeNodeOutputFormat::Raw, worker);
}

// The upload of an export to an object store: a raw object, one file of the zip or
// every file of the zip.
wire::S3Upload store_upload(const node_v9::ExportType& export_type,
                            const std::optional<std::string>& object_key, std::string exported) {
  wire::S3Upload upload{.dependency = std::move(exported), .upload_type = {}};
  // A raw object and a single zip file both need an object key. The whole-zip case does not read
  // it, so a key given there has no effect.
  if (export_type.index() == node_v9::ExportType::kRaw) {
    upload.upload_type = wire::S3RawUpload{.object_key = require_object_key(object_key)};
  } else if (export_type.index() == node_v9::ExportType::kZipSingleFile) {
    // The alternative holds the name inside the zip, the object key the name in the store: file
    // "a.csv" with key "out/a" uploads a.csv from the zip as out/a.
    upload.upload_type = wire::S3ZipUpload{
        .selection = wire::S3ZipSingleFile{.object_key = require_object_key(object_key),
                                           .file_name = std::get<std::string>(export_type)}};
  } else {
    upload.upload_type = wire::S3ZipUpload{.selection = wire::S3ZipAllFiles{}};
  }
  return upload;
}

std::string azure_export_config(const node_v9::ExportType& export_type, const std::string* credentials,
                                std::string exported, family_v4::AzureRawExport raw_export) {
  // Tested before the credentials, so an export that has both problems reports the zip message.
  if (export_type.index() == node_v9::ExportType::kZipAllFiles)
    throw CompileError(std::string(kAzureZipAllFilesMessage));
  if (credentials == nullptr) throw CompileError(std::string(kAzureCredentialsMessage));
  wire::AzureExportTarget target{.dependency = std::move(exported), .target_label = {}, .export_type = {}};
  if (export_type.index() == node_v9::ExportType::kRaw) {
    // The version's profile decides how a raw export is written: as the raw choice, or as a zip
    // export whose selection keeps its default.
    if (raw_export == family_v4::AzureRawExport::RawChoice) {
      target.export_type = wire::AzureRawExport{};
    } else {
      target.export_type = wire::AzureZipExport{};
    }
  } else {
    // Only a single-file export gets here, since the whole-zip case threw above; that is why the
    // string alternative can be read without a test.
    target.export_type = wire::AzureZipExport{
        .selection = wire::ZipSingleFile{.file_name = std::get<std::string>(export_type)}};
  }
  return wire::encode_azure_connector_worker_configuration_length_delimited(
      wire::AzureConnectorWorkerConfiguration{.credentials_dependency = *credentials,
                                              .direction = wire::AzureExport{.target = std::move(target)}});
}

// One overload per computation record of node format V9.
struct KindCompiler {
  // The views and references are borrowed from the caller of compile_node_v9, so a KindCompiler
  // must not outlive the visit it is built for.
  std::string_view id;
  std::string_view name;
  // Being a reference, it stays writable inside the const call operators, which append through it.
  family_v4::Elements& elements;
  const family_v4::NodeCompileEnvironment& env;

  void operator()(const SqlComputationNode& r) const {
    family_v4::compile_sql_node(id, name, r, elements, env);
  }
  void operator()(const SqliteComputationNode& r) const {
    family_v4::compile_sqlite_node(id, name, r, elements, env);
  }
  void operator()(const node_v9::ScriptingComputationNodeV9& r) const {
    const auto* python = std::get_if<node_v9::PythonOptions>(&r.scripting_language);
    // Stays null both for a script that is not Python and for Python without a custom environment;
    // the separate flag passed below tells the two apart. When set, it points into the record.
    const std::string* environment = nullptr;
    if (python != nullptr && python->custom_virtual_environment_id.has_value())
      environment = &*python->custom_virtual_environment_id;
    family_v4::compile_scripting_node(
        id, name, family_v4::scripting_node_fields(r, python != nullptr, environment), elements, env);
  }
  void operator()(const SyntheticDataComputationNode& r) const {
    family_v4::compile_synthetic_data_node(id, name, r, elements, env);
  }
  void operator()(const S3SinkComputationNode& r) const {
    family_v4::compile_s3_sink_node(id, name, r, elements, env);
  }
  void operator()(const MatchingComputationNode& r) const {
    family_v4::compile_matching_node(id, name, r, elements, env);
  }
  // The format can hold this kind, but it compiles in no version of the family: the record is
  // refused without being read.
  void operator()(const PostComputationNode&) const {
    throw CompileError(std::string(family_v4::kPostNodeMessage));
  }
  void operator()(const node_v9::PreviewComputationNode& r) const {
    node_v6::compile_preview_node(id, name, r, elements, env);
  }
  void operator()(const node_v9::ImportConnectorNodeV9& r) const {
    compile_import_connector_node_v9(id, name, r, elements, env);
  }
  void operator()(const node_v9::ExportConnectorNodeV9& r) const {
    compile_export_connector_node_v9(id, name, r, elements, env);
  }
  void operator()(const node_v9::DatasetSinkComputationNode& r) const {
    node_v6::compile_dataset_sink_node(id, name, r, elements, env);
  }
  // The node's display name is not passed on; the environment's elements are named from its id
  // alone.
  void operator()(const node_v9::EnvironmentComputationNode& r) const {
    compile_environment_node(id, r, elements, env);
  }
};

}  // namespace

// Checks in the order credentials node, enclave, kind (Snowflake refused, object key).
// The branch waits for the credentials node's main id only.
void compile_import_connector_node_v9(std::string_view id, std::string_view name,
                                      const node_v9::ImportConnectorNodeV9& node,
                                      family_v4::Elements& elements,
                                      const family_v4::NodeCompileEnvironment& env) {
  std::string credentials = require_node_ids(env.directory, node.credentials_dependency).id;
  // Looked up ahead of the kind test, so a Snowflake import with an unknown specification fails on
  // that even where the profile would refuse the kind anyway.
  const EnclaveTarget worker = family_v4::lookup_enclave(env.protocols, node.specification_id);
  std::string config;
  if (const auto* snowflake = std::get_if<node_v9::SnowflakeConfig>(&node.kind)) {
    // Versions before v14 stop here with the profile's own text; from v14 on the import is
    // compiled as a script.
    if (!env.profile.compile_snowflake_imports)
      throw CompileError(std::string(env.profile.snowflake_import_message));
    compile_snowflake_import_node(id, name, node, *snowflake, std::move(credentials), elements, env);
    // The return is essential: credentials has been moved from, and falling through would append a
    // second, raw branch for the same node.
    return;
  }
  if (const auto* aws = std::get_if<AwsConfig>(&node.kind)) {
    const std::string& object_key = require_object_key(aws->object_key);
    config = wire::encode_import_connector_worker_configuration_length_delimited(
        wire::ImportConnectorWorkerConfiguration{
            .location =
                wire::ObjectStorageLocation{
                    .bucket = aws->bucket, .region = aws->region, .object_key = object_key},
            .credentials_dependency = credentials,
            .provider = wire::StorageProvider::Aws});
  } else if (const auto* gcs = std::get_if<GcsConfig>(&node.kind)) {
    // Same worker and message as for AWS, but with the region left empty and the provider telling
    // the two stores apart.
    const std::string& object_key = require_object_key(gcs->object_key);
    config = wire::encode_import_connector_worker_configuration_length_delimited(
        wire::ImportConnectorWorkerConfiguration{
            .location =
                wire::ObjectStorageLocation{.bucket = gcs->bucket, .region = {}, .object_key = object_key},
            .credentials_dependency = credentials,
            .provider = wire::StorageProvider::Gcs});
  } else {
    // What remains is Azure. Its import message carries just the credentials dependency and the
    // direction, with no bucket, region or object key.
    config = wire::encode_azure_connector_worker_configuration_length_delimited(
        wire::AzureConnectorWorkerConfiguration{.credentials_dependency = credentials,
                                                .direction = wire::AzureImport{}});
  }
  // credentials is moved only now because each configuration above had to be encoded from it
  // first.
  elements.push_back(raw_branch(id, name, std::move(config), {std::move(credentials)}, worker));
}

// Checks in the order credentials node, exported node, enclave, kind. The branch waits
// for both nodes (main and auxiliary ids, credentials first); an AWS export of a raw
// object or of every zip file lists the exported node a second time.
void compile_export_connector_node_v9(std::string_view id, std::string_view name,
                                      const node_v9::ExportConnectorNodeV9& node,
                                      family_v4::Elements& elements,
                                      const family_v4::NodeCompileEnvironment& env) {
  std::vector<std::string> dependencies;
  std::optional<std::string> credentials;
  // Any other alternative leaves credentials empty and adds no dependency. Azure then refuses the
  // export, while the S3 sink uses its default credentials.
  if (const auto* user = std::get_if<std::string>(&node.credentials_dependency)) {
    credentials = family_v4::push_compute_node_ids(require_node_ids(env.directory, *user), dependencies);
  }
  const family_v4::ComputeNodeIds exported_ids = require_node_ids(env.directory, node.dependency.name);
  // Appended after the credentials node's ids; the returned main id is what the worker
  // configuration names as the data to upload.
  std::string exported = family_v4::push_compute_node_ids(exported_ids, dependencies);
  const EnclaveTarget worker = family_v4::lookup_enclave(env.protocols, node.specification_id);
  const node_v9::ExportType& export_type = node.dependency.export_type;

  if (std::holds_alternative<node_v9::AzureLocation>(node.kind)) {
    // The null pointer stands for missing user credentials and makes azure_export_config throw.
    // The pointer into the optional is used during this call only.
    std::string config = azure_export_config(export_type, credentials ? &*credentials : nullptr, exported,
                                             env.profile.azure_raw_export);
    elements.push_back(raw_branch(id, name, std::move(config), std::move(dependencies), worker));
    return;
  }
  wire::S3SinkWorkerConfiguration config;
  if (const auto* aws = std::get_if<AwsConfig>(&node.kind)) {
    config.uploads.push_back(store_upload(export_type, aws->object_key, exported));
    // With credentials leaf c and exported sqlite node t, a raw export passes c, t_container,
    // t_container, a single zip file c, t_container. Verification recompiles and compares, so the
    // repeat must not be tidied away.
    if (export_type.index() != node_v9::ExportType::kZipSingleFile)
      family_v4::push_compute_node_ids(exported_ids, dependencies);
    config.endpoint = node_v6::aws_s3_endpoint(aws->bucket, aws->region);
    config.region = aws->region;
    config.s3_provider = wire::StorageProvider::Aws;
  } else {
    // Azure and AWS are ruled out by now. A kind added to the variant without a branch above would
    // make this std::get throw std::bad_variant_access.
    const auto& gcs = std::get<GcsConfig>(node.kind);
    config.uploads.push_back(store_upload(export_type, gcs.object_key, exported));
    config.endpoint = node_v6::gcs_endpoint(gcs.bucket);
    config.s3_provider = wire::StorageProvider::Gcs;
  }
  // Must agree with the dependency list: a credentials node named here was already pushed above,
  // so the branch waits for it.
  if (credentials.has_value()) {
    config.credentials = wire::S3CredentialsDependency{.dependency = std::move(*credentials)};
  } else {
    config.credentials = wire::S3DefaultCredentials{};
  }
  elements.push_back(raw_branch(id, name, wire::encode_s3_sink_worker_configuration_length_delimited(config),
                                std::move(dependencies), worker));
}

void compile_environment_node(std::string_view id, const node_v9::EnvironmentComputationNode& node,
                              family_v4::Elements& elements, const family_v4::NodeCompileEnvironment& env) {
  const node_v9::PythonEnvironmentComputationNode& python = node.kind.python();
  // Both enclaves are resolved before anything is appended, so a missing one leaves the list as it
  // was. If both are missing, the static content specification is the one reported.
  const EnclaveTarget driver =
      lookup_environment_enclave(env.protocols, python.static_content_specification_id);
  const EnclaveTarget worker = lookup_environment_enclave(env.protocols, python.scripting_specification_id);
  // Stays empty when the node sets no ratio; otherwise it takes the float out of its wrapper.
  std::optional<float> ratio;
  if (python.extra_chunk_cache_size_to_available_memory_ratio.has_value())
    ratio = python.extra_chunk_cache_size_to_available_memory_ratio->value;
  // For a node e this appends e_env_creation_script, e_env_requirements, e_env_create and
  // e_env_report; e_env_activation_script follows from the call after it, on the same driver
  // enclave.
  add_python_environment_creation_nodes(
      elements, PythonEnvironment{.environment_id = id,
                                  .requirements_txt_content = python.requirements_txt_content,
                                  .driver = driver,
                                  .python = worker,
                                  .minimum_container_memory_size = python.minimum_container_memory_size,
                                  .extra_chunk_cache_size_to_available_memory_ratio = ratio});
  add_environment_activation_script_node(elements, id, driver);
}

void compile_node_v9(const node_v9::NodeV9& node, family_v4::Elements& elements,
                     const family_v4::NodeCompileEnvironment& env) {
  if (const auto* leaf = std::get_if<family_v4::LeafNodeV2>(&node.kind)) {
    // A table leaf brings validation elements along with its leaf, whereas a raw leaf is the
    // single element appended below.
    if (const auto* table = std::get_if<family_v4::TableLeafNodeV2>(&leaf->kind)) {
      family_v4::compile_table_leaf_node(node.id, node.name, leaf->is_required, *table, elements, env);
      return;
    }
    elements.push_back(family_v4::leaf_element(node.id, node.name, leaf->is_required));
    return;
  }
  const node_v9::ComputationNodeKindV9& kind = std::get<node_v9::ComputationNodeV9>(node.kind).kind;
  // The cast visits the std::variant base of the kind. std::visit needs a matching overload for
  // each alternative, so a new kind that KindCompiler cannot accept fails to compile.
  std::visit(KindCompiler{.id = node.id, .name = node.name, .elements = elements, .env = env},
             static_cast<const node_v9::ComputationNodeKindV9::variant&>(kind));
}

}  // namespace pvl::data_science::family_v9
