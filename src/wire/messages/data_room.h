#pragma once

// The data-room API (package data_room): a data room, its governance protocol and initial
// configuration, and the configuration elements (compute nodes, attestation specifications,
// user permissions, authentication methods).

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "wire/messages/attestation.h"
#include "wire/shared_list.h"
#include "wire/wire.h"

namespace pvl::wire {

struct StaticDataRoomPolicy {};
struct AffectedDataOwnersApprovePolicy {};

struct GovernanceProtocol {
  std::variant<std::monostate, StaticDataRoomPolicy, AffectedDataOwnersApprovePolicy> policy;
};

struct ComputeNodeLeaf {
  bool is_required = false;
};

struct ComputeNodeParameter {
  bool is_required = false;
};

// Output format of a branch node. The field holds any int32 so that unknown values survive
// decoding and re-encoding.
struct ComputeNodeOutputFormat {
  static constexpr std::int32_t Raw = 0;
  static constexpr std::int32_t Zip = 1;
};

struct ComputeNodeProtocol {
  std::uint32_t version = 0;
};

struct ComputeNodeBranch {
  // The node's worker configuration in its length-delimited form.
  std::string config;
  std::vector<std::string> dependencies;
  std::int32_t output_format = ComputeNodeOutputFormat::Raw;
  std::optional<ComputeNodeProtocol> protocol;
  std::string attestation_specification_id;
};

struct ComputeNodeAirlock {
  std::uint64_t quota_bytes = 0;
  std::string airlocked_dependency;
};

struct WindowRateLimitingConfig {
  std::uint32_t time_window_seconds = 0;
  std::uint32_t num_max_executions = 0;
};

struct RateLimitingConfig {
  std::variant<std::monostate, WindowRateLimitingConfig> method;
};

struct ComputeNode {
  std::string node_name;
  // Members 2, 3, 4 and 6; written between node_name (1) and rate_limiting (5).
  std::variant<std::monostate, ComputeNodeLeaf, ComputeNodeBranch, ComputeNodeParameter, ComputeNodeAirlock>
      node;
  std::optional<RateLimitingConfig> rate_limiting;
};

struct ExecuteComputePermission {
  std::string compute_node_id;
};
struct LeafCrudPermission {
  std::string leaf_node_id;
};
struct RetrieveDataRoomPermission {};
struct RetrieveAuditLogPermission {};
struct RetrieveDataRoomStatusPermission {};
struct UpdateDataRoomStatusPermission {};
struct RetrievePublishedDatasetsPermission {};
struct DryRunPermission {};
struct GenerateMergeSignaturePermission {};
struct ExecuteDevelopmentComputePermission {};
struct MergeConfigurationCommitPermission {};
struct RetrieveComputeResultPermission {
  std::string compute_node_id;
};
struct CasAuxiliaryStatePermission {};
struct ReadAuxiliaryStatePermission {};

struct Permission {
  // Alternative i is member i on the wire (1 to 14).
  std::variant<std::monostate, ExecuteComputePermission, LeafCrudPermission, RetrieveDataRoomPermission,
               RetrieveAuditLogPermission, RetrieveDataRoomStatusPermission, UpdateDataRoomStatusPermission,
               RetrievePublishedDatasetsPermission, DryRunPermission, GenerateMergeSignaturePermission,
               ExecuteDevelopmentComputePermission, MergeConfigurationCommitPermission,
               RetrieveComputeResultPermission, CasAuxiliaryStatePermission, ReadAuxiliaryStatePermission>
      permission;
};

struct UserPermission {
  std::string email;
  // Every participant of a media room's role holds the same list: shared, and encoded once.
  SharedList<Permission> permissions;
  std::string authentication_method_id;
};

struct PkiPolicy {
  std::string root_certificate_pem;
};

struct DcrSecretPolicy {
  std::string dcr_secret_id;
};

// Three independent sub-messages, in any combination.
struct AuthenticationMethod {
  std::optional<PkiPolicy> personal_pki;
  std::optional<PkiPolicy> kx_pki;
  std::optional<DcrSecretPolicy> dcr_secret;
};

struct ConfigurationElement {
  std::string id;
  std::variant<std::monostate, ComputeNode, AttestationSpecification, UserPermission, AuthenticationMethod>
      element;
};

struct DataRoomConfiguration {
  std::vector<ConfigurationElement> elements;
};

struct DataRoom {
  std::string id;
  std::string name;
  std::string description;
  std::optional<GovernanceProtocol> governance_protocol;
  std::optional<DataRoomConfiguration> initial_configuration;
};

PVL_WIRE_MESSAGE(StaticDataRoomPolicy);
PVL_WIRE_MESSAGE(AffectedDataOwnersApprovePolicy);
PVL_WIRE_MESSAGE(GovernanceProtocol);
PVL_WIRE_MESSAGE(ComputeNodeLeaf);
PVL_WIRE_MESSAGE(ComputeNodeParameter);
PVL_WIRE_MESSAGE(ComputeNodeProtocol);
PVL_WIRE_MESSAGE(ComputeNodeBranch);
PVL_WIRE_MESSAGE(ComputeNodeAirlock);
PVL_WIRE_MESSAGE(WindowRateLimitingConfig);
PVL_WIRE_MESSAGE(RateLimitingConfig);
PVL_WIRE_MESSAGE(ComputeNode);
PVL_WIRE_MESSAGE(ExecuteComputePermission);
PVL_WIRE_MESSAGE(LeafCrudPermission);
PVL_WIRE_MESSAGE(RetrieveDataRoomPermission);
PVL_WIRE_MESSAGE(RetrieveAuditLogPermission);
PVL_WIRE_MESSAGE(RetrieveDataRoomStatusPermission);
PVL_WIRE_MESSAGE(UpdateDataRoomStatusPermission);
PVL_WIRE_MESSAGE(RetrievePublishedDatasetsPermission);
PVL_WIRE_MESSAGE(DryRunPermission);
PVL_WIRE_MESSAGE(GenerateMergeSignaturePermission);
PVL_WIRE_MESSAGE(ExecuteDevelopmentComputePermission);
PVL_WIRE_MESSAGE(MergeConfigurationCommitPermission);
PVL_WIRE_MESSAGE(RetrieveComputeResultPermission);
PVL_WIRE_MESSAGE(CasAuxiliaryStatePermission);
PVL_WIRE_MESSAGE(ReadAuxiliaryStatePermission);
PVL_WIRE_MESSAGE(Permission);
PVL_WIRE_MESSAGE(UserPermission);
PVL_WIRE_MESSAGE(PkiPolicy);
PVL_WIRE_MESSAGE(DcrSecretPolicy);
PVL_WIRE_MESSAGE(AuthenticationMethod);
PVL_WIRE_MESSAGE(ConfigurationElement);
PVL_WIRE_MESSAGE(DataRoomConfiguration);
PVL_WIRE_MESSAGE(DataRoom);

inline std::string encode_data_room_length_delimited(const DataRoom& data_room) {
  return encode_length_delimited(data_room);
}
// The same bytes as encode_data_room_length_delimited, for a caller that has no further use
// for the room: each configuration element's data is released as soon as it is written, so
// the encoded room and the whole element tree are never held at once (a large room's peak
// memory is otherwise both together). The room is left without its elements.
std::string encode_data_room_length_delimited_releasing(DataRoom& data_room);
inline bool data_room_eq(const DataRoom& a, const DataRoom& b) {
  return a == b;
}
inline bool data_room_message_eq(const DataRoom& a, const DataRoom& b) {
  return a == b;
}
inline bool configuration_element_eq(const ConfigurationElement& a, const ConfigurationElement& b) {
  return a == b;
}

}  // namespace pvl::wire
