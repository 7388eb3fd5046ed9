/*
 * Turns one enclave specification into a configuration element and a worker protocol entry by two
 * decodes, Base64 to bytes and bytes to message, rethrowing either failure as a CompileError that
 * names the id.
 */
#include "data_science/enclave_specifications.h"

#include <utility>

#include "common/base64.h"
#include "common/compile_error.h"
#include "wire/messages/attestation.h"

namespace pvl::data_science {

void decode_enclave_specification(const EnclaveSpecification& specification,
                                  std::vector<wire::ConfigurationElement>& elements,
                                  WorkerProtocols& worker_protocols) {
  std::string bytes;
  try {
    bytes = base64_decode(specification.attestation_proto_base64);
  } catch (const Error& error) {
    throw CompileError("Failed to decode base64 attestation spec '" + specification.id +
                       "': " + error.message());
  }
  wire::AttestationSpecification attestation;
  try {
    attestation = wire::decode_length_delimited<wire::AttestationSpecification>(bytes);
  } catch (const Error& error) {
    throw CompileError("Failed to decode attestation spec '" + specification.id + "': " + error.message());
  }
  // Reached only after both decodes succeed, so a failure leaves both outputs untouched. A
  // repeated id adds a second element but replaces the protocol.
  elements.push_back(wire::ConfigurationElement{.id = specification.id, .element = std::move(attestation)});
  worker_protocols.insert_or_assign(specification.id, specification.worker_protocol);
}

}  // namespace pvl::data_science
