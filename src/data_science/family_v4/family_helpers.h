#pragma once

// Non-generic steps of the v4-family room and commit compiles.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire/messages/commit.h"
#include "wire/messages/data_room.h"

namespace pvl::data_science::family_v4 {

inline constexpr std::string_view kUnknownHistoryMessage =
    "History pin does not refer to an existing history";
inline constexpr std::string_view kMergeConflictMessage =
    "Merge conflict: Trying to add node that was added previously";

// The element "authentication_method": the room's root certificate as kx_pki and, when
// the room has a secret id, the decoded id as dcr_secret. Throws CompileError
// "Failed to decode dcr secret id: <Base64 decoder's message>".
wire::ConfigurationElement authentication_method_element(
    std::string_view enclave_root_certificate_pem, const std::optional<std::string>& dcr_secret_id_base64);

// AffectedDataOwnersApprovePolicy for an interactive room, StaticDataRoomPolicy otherwise.
wire::GovernanceProtocol governance_protocol(bool interactive);

// Decodes a hexadecimal text of a commit; CompileError(prefix + the decoder's message).
std::string decode_commit_hex(std::string_view text, std::string_view prefix);

// SHA-256 of the data-room identifier: the pin of a room's initial state.
std::string initial_history_pin(std::string_view data_room_id);

// Called before each node of a room compile: keeps room in `elements` for the next node
// by growing the list once to the count that the nodes compiled so far predict for the
// whole room, instead of letting it double. `compiled` nodes have added their elements
// after the first `leading` ones; `remaining` nodes follow, then `tail` more elements. A
// doubling list holds up to twice its elements, and both buffers while it moves; this
// one grows by at least an eighth each time, so the copies stay linear in all.
void reserve_for_nodes(std::vector<wire::ConfigurationElement>& elements, std::size_t leading,
                       std::size_t compiled, std::size_t remaining, std::size_t tail);

// One AddModification per added element, then one ChangeModification per changed one.
std::vector<wire::ConfigurationModification> commit_modifications(
    std::vector<wire::ConfigurationElement> added, std::vector<wire::ConfigurationElement> changed);

// The encoding of a commit built one element at a time, for compiles that return only
// bytes: each element is encoded as the modification field it becomes as soon as it is
// given, and its message released, so a commit whose participant elements are large (a
// user named many times, each time with the whole permission list) never holds them all
// as messages. The bytes are those of commit_modifications' commit: the added elements,
// then the changed ones, each in the order given.
class CommitEncoding {
 public:
  void add(wire::ConfigurationElement element);
  void change(wire::ConfigurationElement element);
  // `header` (a commit without modifications) with the modifications given, encoded
  // length-delimited. The pieces are released as they are copied.
  std::string finish(const wire::ConfigurationCommit& header);

 private:
  std::vector<std::string> added_;
  std::vector<std::string> changed_;
};

}  // namespace pvl::data_science::family_v4
