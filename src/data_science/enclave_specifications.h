#pragma once

// Enclave specifications of data-science rooms (every version): the enclave workers
// that may run the room's compute nodes. Compiling a room or commit turns each into an
// attestation-specification element and records its worker protocol by id, where the
// node compilers look it up.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "json/shared_records.h"
#include "wire/messages/data_room.h"

namespace pvl::data_science {

// {id, attestationProtoBase64, workerProtocol}; errors name "struct EnclaveSpecification".
using EnclaveSpecification = json::EnclaveSpecification;

// Worker protocol by enclave-specification id.
using WorkerProtocols = std::map<std::string, std::uint32_t>;

// Decodes `specification.attestation_proto_base64` (standard Base64, padding optional)
// into a length-delimited AttestationSpecification, appends the element {id, the
// attestation specification} to `elements` and sets `worker_protocols[id]` to the
// worker protocol (a known id is replaced). Fails with a CompileError, changing
// nothing:
//   "Failed to decode base64 attestation spec '<id>': <Base64 decoder's message>"
//   "Failed to decode attestation spec '<id>': <protobuf decoder's message>"
void decode_enclave_specification(const EnclaveSpecification& specification,
                                  std::vector<wire::ConfigurationElement>& elements,
                                  WorkerProtocols& worker_protocols);

}  // namespace pvl::data_science
