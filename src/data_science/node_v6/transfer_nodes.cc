// The four node kinds that node format V6 adds: preview, dataset sink, import connector
// and export connector. Each appends exactly one element, N named M, and appends
// nothing when it fails.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/compile_error.h"
#include "data_science/node_v6/node_v6.h"
#include "wire/messages/data_room.h"
#include "wire/messages/worker_configs.h"

namespace pvl::data_science::node_v6 {

namespace {

// Builds the one input record of a sink configuration. `main_id` is taken by value and moved in,
// so the caller gives up its string. The flag matters only for an explicit file list with exactly
// one entry; raw and whole-archive inputs ignore it.
wire::DatasetSinkInputConfiguration sink_input(const DatasetSinkInput& input, std::string main_id,
                                               bool single_file_takes_dataset_name) {
  wire::DatasetSinkInputConfiguration out{
      .dependency = std::move(main_id), .dataset_name = input.dataset_name, .input_type = {}};
  if (input.input_data_type.index() == InputDataType::kRaw) {
    out.input_type = wire::RawInput{};
    return out;
  }
  // InputDataType has just two alternatives, so once raw is ruled out this std::get finds the zip
  // one.
  const auto& zip = std::get<ZipInputDataType>(input.input_data_type);
  wire::ZipInput selection;
  // The test is on the alternative held, not on the list's length: an empty "files" list stays an
  // empty selection and does not turn into "all".
  if (const auto* files = std::get_if<std::vector<std::string>>(&zip)) {
    wire::ZipFileList list;
    list.entries.reserve(files->size());
    for (const std::string& file : *files)
      list.entries.push_back(wire::ZipFileEntry{.path = file, .entry_label = std::nullopt});
    // With the flag set, files ["a.csv"] and dataset name "sales" give one entry with path "a.csv"
    // and label "sales". With ["a.csv", "b.csv"], or with the flag off, the labels stay unset.
    if (single_file_takes_dataset_name && list.entries.size() == 1)
      list.entries.front().entry_label = input.dataset_name;
    selection.selection = std::move(list);
  } else {
    selection.selection = wire::ZipAllFiles{};
  }
  out.input_type = std::move(selection);
  return out;
}

// Maps the export choice to the worker's upload record. It may throw for a missing object key, so
// it has to run before the caller appends its element.
wire::S3Upload export_upload(const ExportType& export_type, const AwsConfig& aws, std::string main_id) {
  wire::S3Upload upload{.dependency = std::move(main_id), .upload_type = {}};
  switch (export_type.index()) {
    case ExportType::kRaw:
      upload.upload_type = wire::S3RawUpload{.object_key = require_object_key(aws.object_key)};
      break;
    case ExportType::kZipSingleFile:
      upload.upload_type = wire::S3ZipUpload{
          .selection = wire::S3ZipSingleFile{.object_key = require_object_key(aws.object_key),
                                             .file_name = std::get<std::string>(export_type)}};
      break;
    // Reached for kZipAllFiles. The object key is not looked at here, so a location without one
    // passes for this export type, while the two cases above reject it.
    default:
      upload.upload_type = wire::S3ZipUpload{.selection = wire::S3ZipAllFiles{}};
      break;
  }
  return upload;
}

}  // namespace

// Turns a failed directory lookup into a CompileError, so the compilers below can use the returned
// ids without testing for a missing node.
family_v4::ComputeNodeIds require_node_ids(const family_v4::NodeDirectory& directory,
                                           const std::string& node_id) {
  std::optional<family_v4::DependencyNode> node = directory.find(node_id);
  if (!node.has_value()) throw CompileError(family_v4::format_no_node_found_error_v4(node_id));
  // `ids` is a member of a local object, which a plain return would copy; the explicit move avoids
  // that.
  return std::move(node->ids);
}

// Returns a reference into the argument, so the optional must outlive its use; the callers here
// pass a field of the node being compiled. Only absence fails: a key that is present but empty is
// returned as it is.
const std::string& require_object_key(const std::optional<std::string>& object_key) {
  if (!object_key.has_value()) throw CompileError("Object key not provided");
  return *object_key;
}

// The airlock needs no enclave: the platform meters reads of the airlocked result.
void compile_preview_node(std::string_view id, std::string_view name, const PreviewComputationNode& node,
                          family_v4::Elements& elements, const family_v4::NodeCompileEnvironment& env) {
  // Only the main id of the previewed node is used; its auxiliary ids are dropped. The lookup can
  // throw and so comes before the append. The quota is copied unchanged, zero included.
  family_v4::ComputeNodeIds previewed = require_node_ids(env.directory, node.dependency);
  elements.push_back(wire::ConfigurationElement{
      .id = std::string(id),
      .element =
          wire::ComputeNode{.node_name = std::string(name),
                            .node = wire::ComputeNodeAirlock{.quota_bytes = node.quota_bytes,
                                                             .airlocked_dependency = std::move(previewed.id)},
                            .rate_limiting = std::nullopt},
  });
}

// Lookups in the order key node, input node, enclave. The branch waits for both nodes
// (main and auxiliary ids, key node first, not de-duplicated).
void compile_dataset_sink_node(std::string_view id, std::string_view name,
                               const DatasetSinkComputationNode& node, family_v4::Elements& elements,
                               const family_v4::NodeCompileEnvironment& env) {
  // Each push call adds a node's ids to this list and returns the id the configuration refers to.
  // They are separate statements because their order sets the order of the list: a scripting key
  // node K and a raw leaf T give K_container, then T. If both name the same node, its ids appear
  // twice.
  std::vector<std::string> dependencies;
  std::string key_id = family_v4::push_compute_node_ids(
      require_node_ids(env.directory, node.encryption_key_dependency.dependency), dependencies);
  std::string input_id =
      family_v4::push_compute_node_ids(require_node_ids(env.directory, node.input.dependency), dependencies);
  wire::DatasetSinkWorkerConfiguration config{
      .inputs = {},
      .encryption_key_dependency = std::move(key_id),
      .dataset_import_id = node.dataset_import_id,
      .is_key_hex_encoded = node.encryption_key_dependency.is_key_hex_encoded,
  };
  config.inputs.push_back(
      sink_input(node.input, std::move(input_id), env.profile.single_zip_file_takes_dataset_name));
  // Looked up after both nodes, so an unknown node is reported ahead of an enclave failure. It is
  // still before the append, which keeps `elements` unchanged on failure.
  const EnclaveTarget worker = family_v4::lookup_enclave(env.protocols, node.specification_id);
  elements.push_back(family_v4::branch_element(
      id, name, wire::encode_dataset_sink_worker_configuration_length_delimited(config),
      std::move(dependencies), wire::ComputeNodeOutputFormat::Raw, worker));
}

// Checks in the order credentials node, enclave, object key. The branch waits
// for the credentials node's main id only.
void compile_import_connector_node(std::string_view id, std::string_view name,
                                   const ImportConnectorNode& node, family_v4::Elements& elements,
                                   const family_v4::NodeCompileEnvironment& env) {
  std::string credentials = require_node_ids(env.directory, node.credentials_dependency).id;
  const EnclaveTarget worker = family_v4::lookup_enclave(env.protocols, node.specification_id);
  const AwsConfig& aws = node.kind.aws();
  // An import needs a key in every case, since it reads exactly one object. The reference points
  // into `node`, and the configuration below makes its own copy.
  const std::string& object_key = require_object_key(aws.object_key);
  // `credentials` is copied here, not moved, because the same string is moved into the dependency
  // list in the call below. As the configuration owns its copy, the order in which that call
  // evaluates its arguments does not matter.
  const wire::ImportConnectorWorkerConfiguration config{
      .location =
          wire::ObjectStorageLocation{.bucket = aws.bucket, .region = aws.region, .object_key = object_key},
      .credentials_dependency = credentials,
      .provider = wire::StorageProvider::Aws,
  };
  elements.push_back(family_v4::branch_element(
      id, name, wire::encode_import_connector_worker_configuration_length_delimited(config),
      {std::move(credentials)}, wire::ComputeNodeOutputFormat::Raw, worker));
}

// Checks in the order credentials node, enclave, exported node, object key (raw and
// single-file exports), bucket and region. The branch waits for both nodes (main and
// auxiliary ids, credentials first); the S3 sink worker uploads with the credentials
// node's output.
void compile_export_connector_node(std::string_view id, std::string_view name,
                                   const ExportConnectorNode& node, family_v4::Elements& elements,
                                   const family_v4::NodeCompileEnvironment& env) {
  std::vector<std::string> dependencies;
  std::string credentials = family_v4::push_compute_node_ids(
      require_node_ids(env.directory, node.credentials_dependency), dependencies);
  // Placed between the two node lookups, unlike in the dataset sink: when both the enclave and the
  // exported node are missing, the enclave failure is the one reported.
  const EnclaveTarget worker = family_v4::lookup_enclave(env.protocols, node.specification_id);
  std::string exported =
      family_v4::push_compute_node_ids(require_node_ids(env.directory, node.dependency.name), dependencies);
  const AwsConfig& aws = node.kind.aws();
  // Runs before the endpoint is built, which fixes the error that wins: a raw export without an
  // object key to bucket "a/b" fails with "Object key not provided", while a zipAllFiles export to
  // that bucket fails on the bucket name.
  wire::S3Upload upload = export_upload(node.dependency.export_type, aws, std::move(exported));
  wire::S3SinkWorkerConfiguration config{
      .endpoint = aws_s3_endpoint(aws.bucket, aws.region),
      .region = aws.region,
      .uploads = {},
      .s3_provider = wire::StorageProvider::Aws,
      .credentials = wire::S3CredentialsDependency{.dependency = std::move(credentials)},
      .sink_label = std::nullopt,
  };
  config.uploads.push_back(std::move(upload));
  elements.push_back(
      family_v4::branch_element(id, name, wire::encode_s3_sink_worker_configuration_length_delimited(config),
                                std::move(dependencies), wire::ComputeNodeOutputFormat::Raw, worker));
}

}  // namespace pvl::data_science::node_v6
