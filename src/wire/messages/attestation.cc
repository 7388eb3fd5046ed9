/*
 * Gives each attestation struct from the header its wire layout by tying a field number and a name
 * to a struct member. The five concrete specifications each have their own table, and the last
 * table joins them in a oneof, so a decoded AttestationSpecification holds one alternative or
 * stays at std::monostate. merge_attestation_specification enters through that outer message, and
 * the field numbers inside the chosen alternative are then read against that alternative's own
 * table. The tables hold no state and check no values, such as the length of a measurement.
 */
#include "wire/messages/attestation.h"

#include "wire/engine.h"

namespace pvl::wire {

// Numbers identify fields within one message only: 1 is mrenclave here but nitro_root_ca_der for
// AwsNitro. Renumbering a field changes how already encoded specifications are read. Two members
// of the same type can be swapped without a compile error, so check number, name and pointer
// together. kBytes marks the std::string members, including the repeated authorized_chip_ids, as
// raw bytes rather than text; bools and isvprodid go without it. In the closing oneof,
// member<3>(3, "AwsNitro") pairs variant index 3 with wire number 3. Index 0 is std::monostate and
// has no entry, so add new alternatives at the variant's end to keep the indexes aligned.
PVL_WIRE_DEFINE(AttestationSpecificationIntelEpid,
                field(1, "mrenclave", &AttestationSpecificationIntelEpid::mrenclave, kBytes),
                field(2, "ias_root_ca_der", &AttestationSpecificationIntelEpid::ias_root_ca_der, kBytes),
                field(3, "accept_debug", &AttestationSpecificationIntelEpid::accept_debug),
                field(4, "accept_group_out_of_date",
                      &AttestationSpecificationIntelEpid::accept_group_out_of_date),
                field(5, "accept_configuration_needed",
                      &AttestationSpecificationIntelEpid::accept_configuration_needed))

PVL_WIRE_DEFINE(AttestationSpecificationIntelDcap,
                field(1, "mrenclave", &AttestationSpecificationIntelDcap::mrenclave, kBytes),
                field(2, "dcap_root_ca_der", &AttestationSpecificationIntelDcap::dcap_root_ca_der, kBytes),
                field(3, "accept_debug", &AttestationSpecificationIntelDcap::accept_debug),
                field(4, "accept_out_of_date", &AttestationSpecificationIntelDcap::accept_out_of_date),
                field(5, "accept_configuration_needed",
                      &AttestationSpecificationIntelDcap::accept_configuration_needed),
                field(6, "accept_revoked", &AttestationSpecificationIntelDcap::accept_revoked))

PVL_WIRE_DEFINE(AttestationSpecificationAwsNitro,
                field(1, "nitro_root_ca_der", &AttestationSpecificationAwsNitro::nitro_root_ca_der, kBytes),
                field(2, "pcr0", &AttestationSpecificationAwsNitro::pcr0, kBytes),
                field(3, "pcr1", &AttestationSpecificationAwsNitro::pcr1, kBytes),
                field(4, "pcr2", &AttestationSpecificationAwsNitro::pcr2, kBytes),
                field(5, "pcr8", &AttestationSpecificationAwsNitro::pcr8, kBytes))

PVL_WIRE_DEFINE(AttestationSpecificationAmdSnp,
                field(1, "amd_ark_der", &AttestationSpecificationAmdSnp::amd_ark_der, kBytes),
                field(2, "measurement", &AttestationSpecificationAmdSnp::measurement, kBytes),
                field(3, "roughtime_pub_key", &AttestationSpecificationAmdSnp::roughtime_pub_key, kBytes),
                field(4, "authorized_chip_ids", &AttestationSpecificationAmdSnp::authorized_chip_ids, kBytes),
                field(5, "korvantix_der", &AttestationSpecificationAmdSnp::korvantix_der, kBytes))

PVL_WIRE_DEFINE(AttestationSpecificationIntelDcapMrsigner,
                field(1, "mrsigner", &AttestationSpecificationIntelDcapMrsigner::mrsigner, kBytes),
                field(2, "dcap_root_ca_der", &AttestationSpecificationIntelDcapMrsigner::dcap_root_ca_der,
                      kBytes),
                field(3, "accept_debug", &AttestationSpecificationIntelDcapMrsigner::accept_debug),
                field(4, "accept_out_of_date",
                      &AttestationSpecificationIntelDcapMrsigner::accept_out_of_date),
                field(5, "accept_configuration_needed",
                      &AttestationSpecificationIntelDcapMrsigner::accept_configuration_needed),
                field(6, "accept_revoked", &AttestationSpecificationIntelDcapMrsigner::accept_revoked),
                field(7, "isvprodid", &AttestationSpecificationIntelDcapMrsigner::isvprodid),
                field(8, "sigstore_root_olpc_json",
                      &AttestationSpecificationIntelDcapMrsigner::sigstore_root_olpc_json, kBytes))

PVL_WIRE_DEFINE(AttestationSpecification,
                oneof("attestation_specification", &AttestationSpecification::attestation_specification,
                      member<1>(1, "IntelEpid"), member<2>(2, "IntelDcap"), member<3>(3, "AwsNitro"),
                      member<4>(4, "AmdSnp"), member<5>(5, "IntelDcapMrsigner")))

}  // namespace pvl::wire
