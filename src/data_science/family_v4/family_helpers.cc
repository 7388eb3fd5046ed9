#include "data_science/family_v4/family_helpers.h"

#include <algorithm>
#include <utility>

#include "common/base64.h"
#include "common/compile_error.h"
#include "common/hex.h"
#include "common/history_pin.h"
#include "data_science/family_v4/participant_permissions.h"

namespace pvl::data_science::v4 {

void reserve_for_nodes(std::vector<wire::ConfigurationElement>& elements, std::size_t leading,
                       std::size_t compiled, std::size_t remaining, std::size_t tail) {
  const std::size_t size = elements.size();
  const std::size_t capacity = elements.capacity();
  const std::size_t from_nodes = size - leading;
  // Until a node has compiled there is no rate to go by; the list grows as it will.
  if (compiled == 0 || from_nodes == 0) return;
  const std::size_t per_node = (from_nodes + compiled - 1) / compiled;
  if (capacity - size >= 2 * per_node + tail + 16) return;
  std::size_t predicted = size + (from_nodes * remaining + compiled - 1) / compiled + tail;
  predicted += predicted / 32 + 16;
  elements.reserve(std::max(predicted, capacity + capacity / 8 + 16));
}

wire::ConfigurationElement authentication_method_element(
    std::string_view enclave_root_certificate_pem, const std::optional<std::string>& dcr_secret_id_base64) {
  wire::AuthenticationMethod method;
  method.kx_pki = wire::PkiPolicy{.root_certificate_pem = std::string(enclave_root_certificate_pem)};
  if (dcr_secret_id_base64.has_value()) {
    try {
      method.dcr_secret = wire::DcrSecretPolicy{.dcr_secret_id = base64_decode(*dcr_secret_id_base64)};
    } catch (const Error& error) {
      throw CompileError("Failed to decode dcr secret id: " + error.message());
    }
  }
  return wire::ConfigurationElement{.id = std::string(kAuthenticationMethodId), .element = std::move(method)};
}

wire::GovernanceProtocol governance_protocol(bool interactive) {
  wire::GovernanceProtocol protocol;
  if (interactive) {
    protocol.policy = wire::AffectedDataOwnersApprovePolicy{};
  } else {
    protocol.policy = wire::StaticDataRoomPolicy{};
  }
  return protocol;
}

std::string decode_commit_hex(std::string_view text, std::string_view prefix) {
  try {
    return hex_decode(text);
  } catch (const Error& error) {
    throw CompileError(std::string(prefix) + error.message());
  }
}

std::string initial_history_pin(std::string_view data_room_id) {
  return compute_history_pin(data_room_id, {});
}

std::vector<wire::ConfigurationModification> commit_modifications(
    std::vector<wire::ConfigurationElement> added, std::vector<wire::ConfigurationElement> changed) {
  std::vector<wire::ConfigurationModification> modifications;
  modifications.reserve(added.size() + changed.size());
  for (auto& element : added) {
    modifications.push_back(wire::ConfigurationModification{
        .modification = wire::AddModification{.element = std::move(element)}});
  }
  for (auto& element : changed) {
    modifications.push_back(wire::ConfigurationModification{
        .modification = wire::ChangeModification{.element = std::move(element)}});
  }
  return modifications;
}

}  // namespace pvl::data_science::v4
