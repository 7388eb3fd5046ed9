/*
 * Builds the configuration elements of a data room: static contents, container tasks and
 * attestation specifications. The first two pass through `branch`, which wraps an encoded config
 * with its enclave's protocol version and specification id, and then `element`, which adds the id
 * and name. An attestation is decoded from Base64 instead and stored as a message of its own.
 */
#include "common/compute_elements.h"

#include <utility>

#include "common/base64.h"
#include "common/compile_error.h"
#include "wire/messages/attestation.h"

namespace pvl {

namespace {

// Both the protocol version and the specification id come from one `EnclaveTarget`, so a node
// cannot mix the two from different enclaves. `config` must already be encoded, length prefix
// included.
wire::ComputeNodeBranch branch(std::string config, std::vector<std::string> dependencies, std::int32_t format,
                               const EnclaveTarget& enclave) {
  return wire::ComputeNodeBranch{
      .config = std::move(config),
      .dependencies = std::move(dependencies),
      .output_format = format,
      .protocol = wire::ComputeNodeProtocol{.version = enclave.protocol_version},
      .attestation_specification_id = std::string(enclave.specification_id),
  };
}

wire::ConfigurationElement element(std::string_view id, std::string_view name,
                                   wire::ComputeNodeBranch node) {
  return wire::ConfigurationElement{
      .id = std::string(id),
      .element =
          wire::ComputeNode{.node_name = std::string(name), .node = std::move(node), .rate_limiting = {}},
  };
}

}  // namespace

wire::ConfigurationElement static_content_element(std::string_view id, std::string_view content,
                                                  const EnclaveTarget& driver) {
  // The id doubles as the node name when no separate name is given.
  return static_content_element(id, id, content, driver);
}

wire::ConfigurationElement static_content_element(std::string_view id, std::string_view name,
                                                  std::string_view content, const EnclaveTarget& driver) {
  // Static content has no dependencies and yields raw output, whereas a container node yields a
  // zip.
  return element(id, name,
                 branch(wire::encode_static_content_configuration_length_delimited(content), {},
                        wire::ComputeNodeOutputFormat::Raw, driver));
}

wire::ConfigurationElement container_element(std::string_view id, wire::ContainerTask task,
                                             std::vector<std::string> dependencies,
                                             const EnclaveTarget& python) {
  return container_element(id, id, std::move(task), std::move(dependencies), python);
}

wire::ConfigurationElement container_element(std::string_view id, std::string_view name,
                                             wire::ContainerTask task, std::vector<std::string> dependencies,
                                             const EnclaveTarget& python) {
  // The task is moved into the configuration first, since the encoder takes the whole worker
  // configuration rather than the bare task.
  const wire::ContainerWorkerConfiguration config{.task = std::move(task)};
  return element(id, name,
                 branch(wire::encode_container_worker_configuration_length_delimited(config),
                        std::move(dependencies), wire::ComputeNodeOutputFormat::Zip, python));
}

wire::ConfigurationElement attestation_element(std::string_view id,
                                               std::string_view attestation_proto_base64) {
  std::string bytes;
  try {
    bytes = base64_decode(attestation_proto_base64);
  } catch (const Error& error) {
    // Errors are rethrown as `CompileError` so that callers meet one error type. Only the Base64
    // step adds a prefix; a failure to parse the decoded bytes keeps its message unchanged.
    throw CompileError("Failed to decode attestation specification: " + error.message());
  }
  wire::AttestationSpecification decoded;
  try {
    decoded = wire::merge_attestation_specification(bytes);
  } catch (const Error& error) {
    throw CompileError(error.message());
  }
  return wire::ConfigurationElement{.id = std::string(id), .element = std::move(decoded)};
}

}  // namespace pvl
