/*
 * Compiles an S3 sink node into a single branch element whose encoded configuration refers to two
 * other nodes: one that supplies the credentials and one whose output is uploaded. Both are
 * resolved through the directory to their main ids, which serve twice, inside the configuration
 * and as the element's dependency list. The element is appended last, so an unknown node or a
 * missing region throws before this code has added anything to `elements`.
 */
#include <utility>

#include "common/compile_error.h"
#include "data_science/family_v4/node_compiler.h"

namespace pvl::data_science::family_v4 {

namespace {

std::string main_id_of(const NodeDirectory& directory, const std::string& node_id) {
  std::optional<DependencyNode> node = directory.find(node_id);
  if (!node.has_value()) throw CompileError(format_no_node_found_error_v4(node_id));
  return std::move(node->ids.id);
}

}  // namespace

// Uploads every file of the upload node's output with the credentials that the
// credentials node outputs. The branch depends on the two main ids only.
void compile_s3_sink_node(std::string_view id, std::string_view name, const S3SinkComputationNode& node,
                          Elements& elements, const NodeCompileEnvironment& env) {
  std::string credentials = main_id_of(env.directory, node.credentials_dependency_id);
  std::string upload = main_id_of(env.directory, node.upload_dependency_id);
  // Only Aws insists on a region; for the other provider an empty region goes into the
  // configuration as it is.
  if (node.region.empty() && node.s3_provider == S3Provider::Aws)
    throw CompileError(std::string(kS3RegionMessage));
  // The configuration holds its own copies of both ids, which is why the originals can be moved
  // into the dependency list below.
  const wire::S3SinkWorkerConfiguration config{
      .endpoint = node.endpoint,
      .region = node.region,
      .uploads = {wire::S3Upload{.dependency = upload,
                                 .upload_type = wire::S3ZipUpload{.selection = wire::S3ZipAllFiles{}}}},
      .s3_provider =
          node.s3_provider == S3Provider::Aws ? wire::StorageProvider::Aws : wire::StorageProvider::Gcs,
      .credentials = wire::S3CredentialsDependency{.dependency = credentials},
      .sink_label = std::nullopt,
  };
  const EnclaveTarget worker = lookup_enclave(env.protocols, node.specification_id);
  elements.push_back(branch_element(
      id, name, wire::encode_s3_sink_worker_configuration_length_delimited(config),
      {std::move(credentials), std::move(upload)}, wire::ComputeNodeOutputFormat::Raw, worker));
}

}  // namespace pvl::data_science::family_v4
