#include "data_science/family_v4/participant_permissions.h"

#include <utility>
#include <variant>

#include "common/compile_error.h"
#include "common/node_names.h"
#include "common/permissions.h"

namespace pvl::data_science::v4 {

namespace {

DependencyNode require_node(const NodeDirectory& directory, const std::string& node_id) {
  std::optional<DependencyNode> node = directory.find(node_id);
  if (!node.has_value()) throw CompileError(format_no_node_found_error_v4(node_id));
  return std::move(*node);
}

// The four permissions on the validation check and report of a data-owned table leaf.
void append_validation_permissions(std::string_view node_id, std::vector<wire::Permission>& permissions) {
  const std::string check = validation_check_node_name(node_id);
  const std::string report = validation_report_node_name(node_id);
  permissions.push_back(retrieve_compute_result_permission(check));
  permissions.push_back(execute_compute_permission(check));
  permissions.push_back(retrieve_compute_result_permission(report));
  permissions.push_back(execute_compute_permission(report));
}

}  // namespace

void compile_participant_permissions(const Participant& participant, std::vector<wire::Permission> initial,
                                     std::vector<wire::ConfigurationElement>& elements,
                                     const NodeDirectory& directory, ValidationPermissionOrder order) {
  std::vector<wire::Permission> permissions = std::move(initial);
  std::vector<std::string_view> owned_tables;
  for (const ParticipantPermission& permission : participant.permissions) {
    if (const auto* owner = std::get_if<DataOwnerPermission>(&permission)) {
      const DependencyNode node = require_node(directory, owner->node_id);
      if (!node.leaf_id.has_value()) throw CompileError(format_no_node_found_error_v4(owner->node_id));
      permissions.push_back(leaf_crud_permission(*node.leaf_id));
      permissions.push_back(execute_compute_permission(node.result_id));
      permissions.push_back(retrieve_compute_result_permission(node.result_id));
      if (!node.table_leaf) continue;
      if (order == ValidationPermissionOrder::WithOwner) {
        append_validation_permissions(owner->node_id, permissions);
      } else {
        owned_tables.push_back(owner->node_id);
      }
    } else if (const auto* analyst = std::get_if<AnalystPermission>(&permission)) {
      const DependencyNode node = require_node(directory, analyst->node_id);
      permissions.push_back(execute_compute_permission(node.result_id));
      permissions.push_back(retrieve_compute_result_permission(node.result_id));
      if (node.report_id.has_value()) {
        permissions.push_back(execute_compute_permission(*node.report_id));
        permissions.push_back(retrieve_compute_result_permission(*node.report_id));
      }
    } else {
      permissions.push_back(wire::Permission{.permission = wire::UpdateDataRoomStatusPermission{}});
    }
  }
  for (const std::string_view table : owned_tables) append_validation_permissions(table, permissions);
  elements.push_back(wire::ConfigurationElement{
      .id = "participant_" + participant.user,
      .element = wire::UserPermission{.email = participant.user,
                                      .permissions = std::move(permissions),
                                      .authentication_method_id = std::string(kAuthenticationMethodId)},
  });
}

}  // namespace pvl::data_science::v4
