#pragma once

// Attestation specifications: which enclave a data room trusts to run a worker. The
// compiler decodes them (length-delimited) from the base64 text of an enclave specification
// and carries them unchanged in a configuration element.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "wire/wire.h"

namespace pvl::wire {

struct AttestationSpecificationIntelEpid {
  std::string mrenclave;
  std::string ias_root_ca_der;
  bool accept_debug = false;
  bool accept_group_out_of_date = false;
  bool accept_configuration_needed = false;
};

struct AttestationSpecificationIntelDcap {
  std::string mrenclave;
  std::string dcap_root_ca_der;
  bool accept_debug = false;
  bool accept_out_of_date = false;
  bool accept_configuration_needed = false;
  bool accept_revoked = false;
};

struct AttestationSpecificationAwsNitro {
  std::string nitro_root_ca_der;
  std::string pcr0;
  std::string pcr1;
  std::string pcr2;
  std::string pcr8;
};

struct AttestationSpecificationAmdSnp {
  std::string amd_ark_der;
  std::string measurement;
  std::string roughtime_pub_key;
  std::vector<std::string> authorized_chip_ids;
  std::string korvantix_der;
};

struct AttestationSpecificationIntelDcapMrsigner {
  std::string mrsigner;
  std::string dcap_root_ca_der;
  bool accept_debug = false;
  bool accept_out_of_date = false;
  bool accept_configuration_needed = false;
  bool accept_revoked = false;
  std::uint32_t isvprodid = 0;
  std::string sigstore_root_olpc_json;
};

struct AttestationSpecification {
  // Members 1 to 5 on the wire, in this order.
  std::variant<std::monostate, AttestationSpecificationIntelEpid, AttestationSpecificationIntelDcap,
               AttestationSpecificationAwsNitro, AttestationSpecificationAmdSnp,
               AttestationSpecificationIntelDcapMrsigner>
      attestation_specification;
};

PVL_WIRE_MESSAGE(AttestationSpecificationIntelEpid);
PVL_WIRE_MESSAGE(AttestationSpecificationIntelDcap);
PVL_WIRE_MESSAGE(AttestationSpecificationAwsNitro);
PVL_WIRE_MESSAGE(AttestationSpecificationAmdSnp);
PVL_WIRE_MESSAGE(AttestationSpecificationIntelDcapMrsigner);
PVL_WIRE_MESSAGE(AttestationSpecification);

// Reads the bytes of an attestationProtoBase64 text: always the length-delimited framing.
inline AttestationSpecification merge_attestation_specification(std::string_view bytes) {
  return decode_length_delimited<AttestationSpecification>(bytes);
}

}  // namespace pvl::wire
