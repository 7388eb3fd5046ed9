#pragma once

// Identity endorsement (package identity_endorsement): the caller's identity that every
// gateway request carries, and the endorsement request and response members of the gateway
// messages.

#include <optional>
#include <string>
#include <variant>

#include "wire/wire.h"

namespace pvl::wire {

struct Pki {
  std::string cert_chain_pem;  // bytes: not required to be UTF-8
  std::string signature;
  std::string id_mac;
};

struct EnclaveEndorsement {
  std::string endorsement_certificate_der;
};

// Named like the three authentication kinds of a data room's AuthenticationMethod.
struct EnclaveEndorsements {
  std::optional<EnclaveEndorsement> personal_pki;
  std::optional<EnclaveEndorsement> kx_pki;
  std::optional<EnclaveEndorsement> dcr_secret;
};

struct UserAuth {
  std::optional<Pki> pki;
  std::optional<EnclaveEndorsements> enclave_endorsements;
};

struct PkiEndorsementRequest {
  std::string content;
};

struct DcrSecretEndorsementRequest {
  std::string content;
};

struct EndorsementRequest {
  // Members 2 and 3; there is no member 1.
  std::variant<std::monostate, PkiEndorsementRequest, DcrSecretEndorsementRequest> endorsement_request;
};

struct PkiEndorsementResponse {
  std::optional<EnclaveEndorsement> pki_endorsement;
};

struct DcrSecretEndorsementResponse {
  std::optional<EnclaveEndorsement> dcr_secret_endorsement;
  std::string dcr_secret_id;
};

struct EndorsementResponse {
  // Members 2 and 3; a field 1 is skipped like any undeclared field.
  std::variant<std::monostate, PkiEndorsementResponse, DcrSecretEndorsementResponse> endorsement_response;
};

PVL_WIRE_MESSAGE(Pki);
PVL_WIRE_MESSAGE(EnclaveEndorsement);
PVL_WIRE_MESSAGE(EnclaveEndorsements);
PVL_WIRE_MESSAGE(UserAuth);
PVL_WIRE_MESSAGE(PkiEndorsementRequest);
PVL_WIRE_MESSAGE(DcrSecretEndorsementRequest);
PVL_WIRE_MESSAGE(EndorsementRequest);
PVL_WIRE_MESSAGE(PkiEndorsementResponse);
PVL_WIRE_MESSAGE(DcrSecretEndorsementResponse);
PVL_WIRE_MESSAGE(EndorsementResponse);

// Reads the caller's length-delimited UserAuth.
inline UserAuth decode_user_auth(std::string_view bytes) {
  return decode_length_delimited<UserAuth>(bytes);
}

}  // namespace pvl::wire
