/*
 * Builds a participant's permission list and wraps it in one user-permission element. Each own
 * permission is resolved through the node directory into compute-node ids, which become wire
 * permissions behind the initial ones. Validation permissions of owned table leaves are either
 * written at once or held back until the element is appended, depending on the chosen order.
 */
#include "data_science/family_v4/participant_permissions.h"

#include <utility>
#include <variant>

#include "common/compile_error.h"
#include "common/node_names.h"
#include "common/permissions.h"

namespace pvl::data_science::family_v4 {

namespace {

// Moves the record out of the local optional, which a plain return of its content would copy.
DependencyNode require_node(const NodeDirectory& directory, const std::string& node_id) {
  std::optional<DependencyNode> node = directory.find(node_id);
  if (!node.has_value()) throw CompileError(format_no_node_found_error_v4(node_id));
  return std::move(*node);
}

// The four permissions on the validation check and report of a data-owned table leaf.
void append_validation_permissions(std::string_view node_id, std::vector<wire::Permission>& permissions) {
  const std::string check = validation_check_node_name(node_id);
  const std::string report = validation_report_node_name(node_id);
  // Retrieval comes before execution here, the reverse of the pairs written by add().
  permissions.push_back(retrieve_compute_result_permission(check));
  permissions.push_back(execute_compute_permission(check));
  permissions.push_back(retrieve_compute_result_permission(report));
  permissions.push_back(execute_compute_permission(report));
}

}  // namespace

// The size is read from the member because the parameter has been moved from. With 3 initial and 5
// expected permissions, room for 13 entries is reserved.
ParticipantPermissionsBuilder::ParticipantPermissionsBuilder(std::vector<wire::Permission> initial,
                                                             const NodeDirectory& directory,
                                                             ValidationPermissionOrder order,
                                                             std::size_t expected_permissions)
    : permissions_(std::move(initial)), directory_(directory), order_(order) {
  // Most own permissions give two entries (an analyst's), so the list grows at most a
  // few times.
  permissions_.reserve(permissions_.size() + 2 * expected_permissions);
}

void ParticipantPermissionsBuilder::add(const ParticipantPermission& permission) {
  if (const auto* owner = std::get_if<DataOwnerPermission>(&permission)) {
    const DependencyNode node = require_node(directory_, owner->node_id);
    // A computation is found but has no leaf id, so it is refused like an absent node. Both checks
    // precede the first push_back, so a failed lookup leaves the list as it was.
    if (!node.leaf_id.has_value()) throw CompileError(format_no_node_found_error_v4(owner->node_id));
    permissions_.push_back(leaf_crud_permission(*node.leaf_id));
    permissions_.push_back(execute_compute_permission(node.result_id));
    permissions_.push_back(retrieve_compute_result_permission(node.result_id));
    // A raw leaf has no validation nodes and ends with its three entries.
    if (!node.table_leaf) return;
    if (order_ == ValidationPermissionOrder::WithOwner) {
      append_validation_permissions(owner->node_id, permissions_);
    } else {
      // Keeps a view of the permission's own string, not a copy, until append_element() reads it.
      owned_tables_.push_back(owner->node_id);
    }
  } else if (const auto* analyst = std::get_if<AnalystPermission>(&permission)) {
    const DependencyNode node = require_node(directory_, analyst->node_id);
    permissions_.push_back(execute_compute_permission(node.result_id));
    permissions_.push_back(retrieve_compute_result_permission(node.result_id));
    if (node.report_id.has_value()) {
      permissions_.push_back(execute_compute_permission(*node.report_id));
      permissions_.push_back(retrieve_compute_result_permission(*node.report_id));
    }
  } else {
    // Takes whatever is neither data owner nor analyst, so a new alternative needs its own branch
    // above.
    permissions_.push_back(wire::Permission{.permission = wire::UpdateDataRoomStatusPermission{}});
  }
}

void ParticipantPermissionsBuilder::append_element(const std::string& user,
                                                   std::vector<wire::ConfigurationElement>& elements) {
  // Writes the held-back entries; under WithOwner there are none. Owning table leaves A and B and
  // then being manager gives 3 + 3 + 1 entries, followed here by four for A and four for B, 15
  // behind the initial ones.
  for (const std::string_view table : owned_tables_) append_validation_permissions(table, permissions_);
  owned_tables_.clear();
  elements.push_back(wire::ConfigurationElement{
      .id = "participant_" + user,
      .element = wire::UserPermission{.email = user,
                                      .permissions = std::move(permissions_),
                                      .authentication_method_id = std::string(kAuthenticationMethodId)},
  });
  // A moved-from vector has an unspecified content, so it is emptied explicitly. The initial
  // permissions are gone too and would not appear in a second element.
  permissions_.clear();
}

// The element is appended after the last add(), so an error from any permission leaves the
// elements untouched. The participant outlives the builder, which keeps the stored views valid.
void compile_participant_permissions(const Participant& participant, std::vector<wire::Permission> initial,
                                     std::vector<wire::ConfigurationElement>& elements,
                                     const NodeDirectory& directory, ValidationPermissionOrder order) {
  ParticipantPermissionsBuilder builder(std::move(initial), directory, order, participant.permissions.size());
  for (const ParticipantPermission& permission : participant.permissions) builder.add(permission);
  builder.append_element(participant.user, elements);
}

}  // namespace pvl::data_science::family_v4
