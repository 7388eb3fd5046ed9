#pragma once

// The two compute-node element shapes that the shared node builders add: static content
// (a branch that serves fixed bytes) and a container (a branch that runs a task).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "wire/messages/data_room.h"
#include "wire/messages/worker_configs.h"

namespace pvl {

// The enclave worker that runs a node: its attestation specification id and its worker
// protocol version.
struct EnclaveTarget {
  std::string_view specification_id{};
  std::uint32_t protocol_version = 0;
};

// The output directory of every container node the shared builders add.
inline constexpr std::string_view kContainerOutputPath = "/output";

// A static-content node: a branch serving `content` as its output (format Raw), with no
// dependencies, run by `driver`. Its element id and node name are both `id`, or the node
// is named `name`.
wire::ConfigurationElement static_content_element(std::string_view id, std::string_view content,
                                                  const EnclaveTarget& driver);
wire::ConfigurationElement static_content_element(std::string_view id, std::string_view name,
                                                  std::string_view content, const EnclaveTarget& driver);

// A container node: a branch running `task` (format Zip) after `dependencies`, run by
// `python`. Its element id and node name are both `id`, or the node is named `name`.
wire::ConfigurationElement container_element(std::string_view id, wire::ContainerTask task,
                                             std::vector<std::string> dependencies,
                                             const EnclaveTarget& python);
wire::ConfigurationElement container_element(std::string_view id, std::string_view name,
                                             wire::ContainerTask task, std::vector<std::string> dependencies,
                                             const EnclaveTarget& python);

// The attestation-specification element `id` of an enclave specification's
// attestationProtoBase64 text. Throws CompileError "Failed to decode attestation
// specification: " + the Base64 decoder's message, or the protobuf decoder's message alone.
wire::ConfigurationElement attestation_element(std::string_view id,
                                               std::string_view attestation_proto_base64);

}  // namespace pvl
