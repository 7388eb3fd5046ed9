/*
 * Defines the wire layout of a data room and all it contains, and adds a hand-written encoder that
 * consumes the room. The definitions build up from leaf messages to DataRoom; in a oneof, the
 * template argument of member is the variant alternative and the number in parentheses is the wire
 * field, so the two may differ, as for Airlock (alternative 4, field 6). The encoder works in two
 * passes: it first measures every element to get the length prefixes, then writes and empties the
 * elements one by one. It repeats by hand the layout of DataRoom and DataRoomConfiguration, so a
 * change to either definition must be made there too.
 */
#include "wire/messages/data_room.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "wire/engine.h"

namespace pvl::wire {

namespace {
// Names for the two known formats; output_format itself may hold other numbers, which have no
// entry here.
constexpr EnumName kOutputFormatNames[] = {{ComputeNodeOutputFormat::Raw, "Raw"},
                                           {ComputeNodeOutputFormat::Zip, "Zip"}};
}  // namespace

// A message without fields has nothing to write in its body. What tells the two policies apart is
// the member number in GovernanceProtocol: 1 for this one, 2 for the next.
PVL_WIRE_DEFINE(StaticDataRoomPolicy)
PVL_WIRE_DEFINE(AffectedDataOwnersApprovePolicy)

PVL_WIRE_DEFINE(GovernanceProtocol,
                oneof("policy", &GovernanceProtocol::policy, member<1>(1, "StaticDataRoomPolicy"),
                      member<2>(2, "AffectedDataOwnersApprovePolicy")))

PVL_WIRE_DEFINE(ComputeNodeLeaf, field(1, "is_required", &ComputeNodeLeaf::is_required))
PVL_WIRE_DEFINE(ComputeNodeParameter, field(1, "is_required", &ComputeNodeParameter::is_required))
PVL_WIRE_DEFINE(ComputeNodeProtocol, field(1, "version", &ComputeNodeProtocol::version))

PVL_WIRE_DEFINE(ComputeNodeBranch, field(1, "config", &ComputeNodeBranch::config, kBytes),
                field(2, "dependencies", &ComputeNodeBranch::dependencies),
                field(3, "output_format", &ComputeNodeBranch::output_format, enumeration(kOutputFormatNames)),
                field(4, "protocol", &ComputeNodeBranch::protocol),
                field(5, "attestation_specification_id", &ComputeNodeBranch::attestation_specification_id))

PVL_WIRE_DEFINE(ComputeNodeAirlock, field(1, "quota_bytes", &ComputeNodeAirlock::quota_bytes),
                field(2, "airlocked_dependency", &ComputeNodeAirlock::airlocked_dependency))

PVL_WIRE_DEFINE(WindowRateLimitingConfig,
                field(1, "time_window_seconds", &WindowRateLimitingConfig::time_window_seconds),
                field(2, "num_max_executions", &WindowRateLimitingConfig::num_max_executions))

PVL_WIRE_DEFINE(RateLimitingConfig, oneof("method", &RateLimitingConfig::method, member<1>(1, "Window")))

PVL_WIRE_DEFINE(ComputeNode, field(1, "node_name", &ComputeNode::node_name),
                oneof("node", &ComputeNode::node, member<1>(2, "Leaf"), member<2>(3, "Branch"),
                      member<3>(4, "Parameter"), member<4>(6, "Airlock")),
                field(5, "rate_limiting", &ComputeNode::rate_limiting))

PVL_WIRE_DEFINE(ExecuteComputePermission,
                field(1, "compute_node_id", &ExecuteComputePermission::compute_node_id))
PVL_WIRE_DEFINE(LeafCrudPermission, field(1, "leaf_node_id", &LeafCrudPermission::leaf_node_id))
PVL_WIRE_DEFINE(RetrieveDataRoomPermission)
PVL_WIRE_DEFINE(RetrieveAuditLogPermission)
PVL_WIRE_DEFINE(RetrieveDataRoomStatusPermission)
PVL_WIRE_DEFINE(UpdateDataRoomStatusPermission)
PVL_WIRE_DEFINE(RetrievePublishedDatasetsPermission)
PVL_WIRE_DEFINE(DryRunPermission)
PVL_WIRE_DEFINE(GenerateMergeSignaturePermission)
PVL_WIRE_DEFINE(ExecuteDevelopmentComputePermission)
PVL_WIRE_DEFINE(MergeConfigurationCommitPermission)
PVL_WIRE_DEFINE(RetrieveComputeResultPermission,
                field(1, "compute_node_id", &RetrieveComputeResultPermission::compute_node_id))
PVL_WIRE_DEFINE(CasAuxiliaryStatePermission)
PVL_WIRE_DEFINE(ReadAuxiliaryStatePermission)

PVL_WIRE_DEFINE(
    Permission,
    oneof("permission", &Permission::permission, member<1>(1, "ExecuteComputePermission"),
          member<2>(2, "LeafCrudPermission"), member<3>(3, "RetrieveDataRoomPermission"),
          member<4>(4, "RetrieveAuditLogPermission"), member<5>(5, "RetrieveDataRoomStatusPermission"),
          member<6>(6, "UpdateDataRoomStatusPermission"), member<7>(7, "RetrievePublishedDatasetsPermission"),
          member<8>(8, "DryRunPermission"), member<9>(9, "GenerateMergeSignaturePermission"),
          member<10>(10, "ExecuteDevelopmentComputePermission"),
          member<11>(11, "MergeConfigurationCommitPermission"),
          member<12>(12, "RetrieveComputeResultPermission"), member<13>(13, "CasAuxiliaryStatePermission"),
          member<14>(14, "ReadAuxiliaryStatePermission")))

PVL_WIRE_DEFINE(UserPermission, field(1, "email", &UserPermission::email),
                field(2, "permissions", &UserPermission::permissions),
                field(3, "authentication_method_id", &UserPermission::authentication_method_id))

PVL_WIRE_DEFINE(PkiPolicy, field(1, "root_certificate_pem", &PkiPolicy::root_certificate_pem, kBytes))
PVL_WIRE_DEFINE(DcrSecretPolicy, field(1, "dcr_secret_id", &DcrSecretPolicy::dcr_secret_id, kBytes))

PVL_WIRE_DEFINE(AuthenticationMethod, field(1, "personal_pki", &AuthenticationMethod::personal_pki),
                field(2, "kx_pki", &AuthenticationMethod::kx_pki),
                field(3, "dcr_secret", &AuthenticationMethod::dcr_secret))

PVL_WIRE_DEFINE(ConfigurationElement, field(1, "id", &ConfigurationElement::id),
                oneof("element", &ConfigurationElement::element, member<1>(2, "ComputeNode"),
                      member<2>(3, "AttestationSpecification"), member<3>(4, "UserPermission"),
                      member<4>(5, "AuthenticationMethod")))

PVL_WIRE_DEFINE(DataRoomConfiguration, field(1, "elements", &DataRoomConfiguration::elements))

PVL_WIRE_DEFINE(DataRoom, field(1, "id", &DataRoom::id), field(2, "name", &DataRoom::name),
                field(3, "description", &DataRoom::description),
                field(4, "governance_protocol", &DataRoom::governance_protocol),
                field(5, "initial_configuration", &DataRoom::initial_configuration))

std::string encode_data_room_length_delimited_releasing(DataRoom& data_room) {
  // Without a configuration there is nothing to release, and field 5 must be missing from the
  // output. A configuration that is present but has no elements does not return here: it is
  // written as its key and a zero length, so that presence is kept.
  if (!data_room.initial_configuration.has_value()) return encode_data_room_length_delimited(data_room);
  // The configuration is the room's last field and holds only the elements: the room's
  // other fields encode as a room without it, then the configuration follows as its field
  // key, its length and one framed element after another.
  std::vector<ConfigurationElement> elements = std::move(data_room.initial_configuration->elements);
  // Must come after the move, which rescues the elements, and before the room is measured and
  // written below; otherwise field 5 would be counted and written a second time. The caller's room
  // stays without a configuration, so encoding it again gives different bytes.
  data_room.initial_configuration.reset();
  // Evaluates to 42, a one-byte varint. The 5 has to match the field number of
  // initial_configuration in the DataRoom definition.
  constexpr std::uint64_t kConfigurationKey = (5 << 3) | 2;  // field 5, length-delimited
  // Evaluates to 10, also one byte; the 1 has to match the number of elements in
  // DataRoomConfiguration.
  constexpr std::uint64_t kElementKey = (1 << 3) | 2;        // field 1, length-delimited
  // Body size of each element, at the same index as in elements, kept so that the writing pass
  // need not measure again.
  std::vector<std::size_t> sizes;
  sizes.reserve(elements.size());
  std::size_t configuration = 0;
  for (const ConfigurationElement& element : elements) {
    sizes.push_back(Ops<ConfigurationElement>::body_size(element));
    // Key, length and body of one element. Bodies of 3 and 200 bytes add 1 + 1 + 3 = 5 and 1 + 2 +
    // 200 = 203, which makes a configuration of 208 bytes.
    configuration += detail::varint_size(kElementKey) + detail::varint_size(sizes.back()) + sizes.back();
  }
  const std::size_t head = Ops<DataRoom>::body_size(data_room);
  // With a head of 10 bytes and the configuration of 208, this gives 10 + 1 + 2 + 208 = 221, and
  // the total below becomes 2 + 221 = 223.
  const std::size_t body =
      head + detail::varint_size(kConfigurationKey) + detail::varint_size(configuration) + configuration;
  const std::size_t total = detail::varint_size(body) + body;
  // Allocated at its final size, because the writers below advance a raw pointer and cannot grow
  // the string.
  std::string out(total, '\0');
  // The inner call writes the length prefix and returns the position after it, where the room's
  // remaining fields begin.
  char* at = Ops<DataRoom>::write_body(data_room, detail::write_varint(out.data(), body));
  at = detail::write_varint(detail::write_varint(at, kConfigurationKey), configuration);
  for (std::size_t i = 0; i < elements.size(); ++i) {
    at = detail::write_varint(detail::write_varint(at, kElementKey), sizes[i]);
    at = Ops<ConfigurationElement>::write_body(elements[i], at);
    // Drops the element's data once it has been written. This has to follow write_body, which
    // still reads the element.
    elements[i] = ConfigurationElement{};
  }
  const auto written = static_cast<std::size_t>(at - out.data());
  // The lengths come from the measuring pass and the bytes from the writing pass; a difference
  // means that body_size and write_body disagree for some message, so the prefixes already written
  // would be wrong.
  if (written != total) detail::size_mismatch(Ops<DataRoom>::kName, total, written);
  return out;
}

}  // namespace pvl::wire
