/*
 * Builds the modifications of a configuration commit from elements, either as messages or straight
 * as bytes, and holds a few steps that room and commit compiles use. The byte route encodes each
 * element when it is given and keeps additions and changes in separate lists. finish then joins
 * both behind the encoded header, so it comes last. Decoder failures leave here as CompileError,
 * with a prefix before the decoder's own message.
 */
#include "data_science/family_v4/family_helpers.h"

#include <algorithm>
#include <utility>

#include "common/base64.h"
#include "common/compile_error.h"
#include "common/error.h"
#include "common/hex.h"
#include "common/history_pin.h"
#include "data_science/family_v4/participant_permissions.h"

namespace pvl::data_science::family_v4 {

namespace {

// The modification as the field of a commit body: the body of a commit that holds it
// alone (its other fields are empty, so nothing else is written).
std::string modification_field(wire::ConfigurationModification modification) {
  // Each result carries its own tag and length, so results placed one after another read as one
  // repeated field; finish relies on this to join pieces without encoding them again.
  wire::ConfigurationCommit single;
  single.modifications.push_back(std::move(modification));
  return wire::encode(single);
}

}  // namespace

void CommitEncoding::add(wire::ConfigurationElement element) {
  added_.push_back(modification_field(
      wire::ConfigurationModification{.modification = wire::AddModification{.element = std::move(element)}}));
}

void CommitEncoding::change(wire::ConfigurationElement element) {
  changed_.push_back(modification_field(wire::ConfigurationModification{
      .modification = wire::ChangeModification{.element = std::move(element)}}));
}

std::string CommitEncoding::finish(const wire::ConfigurationCommit& header) {
  // The check runs before any piece is touched, so the collected pieces survive this throw.
  if (!header.modifications.empty()) throw PVL_FAULT("commit encoding given a header with modifications");
  // The modifications field is the last of a commit body, so the header's body comes first.
  std::string head = wire::encode(header);
  // The length prefix counts the body without itself, so the total must be known before the first
  // byte is written. A body of 300 bytes needs a two-byte varint, giving a buffer of 302.
  std::size_t body = head.size();
  for (const std::string& piece : added_) body += piece.size();
  for (const std::string& piece : changed_) body += piece.size();
  std::string out(wire::detail::varint_size(body) + body, '\0');
  char* at = wire::detail::write_varint(out.data(), body);
  at = std::copy(head.begin(), head.end(), at);
  for (std::vector<std::string>* pieces : {&added_, &changed_}) {
    for (std::string& piece : *pieces) {
      at = std::copy(piece.begin(), piece.end(), at);
      // Swapping with a temporary frees the piece's buffer at once, while clear() could keep its
      // capacity.
      std::string().swap(piece);
    }
    pieces->clear();
  }
  return out;
}

void reserve_for_nodes(std::vector<wire::ConfigurationElement>& elements, std::size_t leading,
                       std::size_t compiled, std::size_t remaining, std::size_t tail) {
  const std::size_t size = elements.size();
  const std::size_t capacity = elements.capacity();
  // `leading` must not exceed the size, or this unsigned subtraction wraps.
  const std::size_t from_nodes = size - leading;
  // Until a node has compiled there is no rate to go by; the list grows as it will.
  if (compiled == 0 || from_nodes == 0) return;
  const std::size_t per_node = (from_nodes + compiled - 1) / compiled;
  // Room for two average nodes, the tail and 16 more elements counts as enough. With leading 2,
  // size 32, capacity 40, compiled 10, remaining 90 and tail 5, per_node is 3 and the 8 free slots
  // fall short of 27. The prediction is 32 + 270 + 5 = 307, plus 9 and 16 of margin, so 332 is
  // reserved.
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
  // The order must stay in step with CommitEncoding::finish, or the two routes no longer give the
  // same bytes.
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

}  // namespace pvl::data_science::family_v4
