#pragma once

// The user-permission element of a participant of a room of family_v4.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "data_science/family_v4/frame.h"
#include "data_science/family_v4/profile.h"
#include "data_science/participants.h"
#include "wire/messages/data_room.h"

namespace pvl::data_science::family_v4 {

inline constexpr std::string_view kAuthenticationMethodId = "authentication_method";

// Appends the element "participant_" + user: a UserPermission for the user, with
// authentication method "authentication_method", whose permissions are `initial`, then
// per own permission in order
//   dataOwner N: LeafCrud(leaf id of N), ExecuteCompute(result id), RetrieveComputeResult(result id)
//   analyst N:   ExecuteCompute(result id), RetrieveComputeResult(result id)
//   manager:     UpdateDataRoomStatus
// then per dataOwner permission on a table leaf N: RetrieveComputeResult and
// ExecuteCompute on N_validation_check, then the same two on N_validation_report (with
// ValidationPermissionOrder::WithOwner these four follow right behind N's own three).
// An analyst of a node with a report node (a Python environment) also gets
// ExecuteCompute and RetrieveComputeResult on the report node.
// Throws CompileError("No node found for '<N>'") for a dataOwner permission on a node
// that is absent or no leaf and an analyst permission on an absent node; nothing is
// appended then.
void compile_participant_permissions(const Participant& participant, std::vector<wire::Permission> initial,
                                     std::vector<wire::ConfigurationElement>& elements,
                                     const NodeDirectory& directory,
                                     ValidationPermissionOrder order = ValidationPermissionOrder::AfterAll);

// The same element built one own permission at a time, for participants whose permissions
// are not held in one vector: start with `initial`, add() each own permission in order,
// then append_element(). add() throws the CompileError above. The permissions added must
// outlive the call of append_element().
class ParticipantPermissionsBuilder {
 public:
  ParticipantPermissionsBuilder(std::vector<wire::Permission> initial, const NodeDirectory& directory,
                                ValidationPermissionOrder order, std::size_t expected_permissions = 0);
  void add(const ParticipantPermission& permission);
  void append_element(const std::string& user, std::vector<wire::ConfigurationElement>& elements);

 private:
  std::vector<wire::Permission> permissions_;
  std::vector<std::string_view> owned_tables_;
  const NodeDirectory& directory_;
  ValidationPermissionOrder order_;
};

}  // namespace pvl::data_science::family_v4
