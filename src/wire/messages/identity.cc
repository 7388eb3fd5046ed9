#include "wire/messages/identity.h"

#include "wire/engine.h"

namespace pvl::wire {

PVL_WIRE_DEFINE(Pki, field(1, "cert_chain_pem", &Pki::cert_chain_pem, kBytes),
                field(2, "signature", &Pki::signature, kBytes), field(3, "id_mac", &Pki::id_mac, kBytes))

PVL_WIRE_DEFINE(EnclaveEndorsement, field(1, "endorsement_certificate_der",
                                          &EnclaveEndorsement::endorsement_certificate_der, kBytes))

PVL_WIRE_DEFINE(EnclaveEndorsements, field(1, "personal_pki", &EnclaveEndorsements::personal_pki),
                field(2, "kx_pki", &EnclaveEndorsements::kx_pki),
                field(3, "dcr_secret", &EnclaveEndorsements::dcr_secret))

PVL_WIRE_DEFINE(UserAuth, field(1, "pki", &UserAuth::pki),
                field(2, "enclave_endorsements", &UserAuth::enclave_endorsements))

PVL_WIRE_DEFINE(PkiEndorsementRequest, field(1, "content", &PkiEndorsementRequest::content, kBytes))
PVL_WIRE_DEFINE(DcrSecretEndorsementRequest,
                field(1, "content", &DcrSecretEndorsementRequest::content, kBytes))

PVL_WIRE_DEFINE(EndorsementRequest,
                oneof("endorsement_request", &EndorsementRequest::endorsement_request,
                      member<1>(2, "PkiEndorsementRequest"), member<2>(3, "DcrSecretEndorsementRequest")))

PVL_WIRE_DEFINE(PkiEndorsementResponse, field(1, "pki_endorsement", &PkiEndorsementResponse::pki_endorsement))

PVL_WIRE_DEFINE(DcrSecretEndorsementResponse,
                field(1, "dcr_secret_endorsement", &DcrSecretEndorsementResponse::dcr_secret_endorsement),
                field(2, "dcr_secret_id", &DcrSecretEndorsementResponse::dcr_secret_id, kBytes))

PVL_WIRE_DEFINE(EndorsementResponse,
                oneof("endorsement_response", &EndorsementResponse::endorsement_response,
                      member<1>(2, "PkiEndorsementResponse"), member<2>(3, "DcrSecretEndorsementResponse")))

}  // namespace pvl::wire
