/*
 * Wraps a node id, or nothing for rights on the whole room, in a wire permission message. The
 * grant switch goes through the three node functions for its node-bound cases, so a grant table
 * row and a direct call produce the same message for the same node.
 */
#include "common/permissions.h"

#include <string>
#include <utility>

#include "common/error.h"

namespace pvl {

wire::Permission execute_compute_permission(std::string_view compute_node_id) {
  wire::Permission permission;
  // The id is copied into a string of its own, so the message does not depend on the caller's
  // buffer.
  permission.permission = wire::ExecuteComputePermission{std::string(compute_node_id)};
  return permission;
}

wire::Permission leaf_crud_permission(std::string_view leaf_node_id) {
  wire::Permission permission;
  permission.permission = wire::LeafCrudPermission{std::string(leaf_node_id)};
  return permission;
}

wire::Permission retrieve_compute_result_permission(std::string_view compute_node_id) {
  wire::Permission permission;
  permission.permission = wire::RetrieveComputeResultPermission{std::string(compute_node_id)};
  return permission;
}

wire::Permission grant_permission(Grant grant, std::string_view node) {
  // There is no default label, so compilers that warn about unhandled enumerators can point here
  // when Grant grows.
  switch (grant) {
    case Grant::ExecuteCompute:
      return execute_compute_permission(node);
    case Grant::RetrieveComputeResult:
      return retrieve_compute_result_permission(node);
    case Grant::LeafCrud:
      return leaf_crud_permission(node);
    case Grant::RetrieveDataRoom:
      return wire::Permission{.permission = wire::RetrieveDataRoomPermission{}};
    case Grant::UpdateDataRoomStatus:
      return wire::Permission{.permission = wire::UpdateDataRoomStatusPermission{}};
    case Grant::RetrievePublishedDatasets:
      return wire::Permission{.permission = wire::RetrievePublishedDatasetsPermission{}};
    case Grant::RetrieveAuditLog:
      return wire::Permission{.permission = wire::RetrieveAuditLogPermission{}};
    case Grant::ExecuteDevelopmentCompute:
      return wire::Permission{.permission = wire::ExecuteDevelopmentComputePermission{}};
  }
  // Reached only by a value outside the enumerators, such as an integer cast to Grant.
  throw PVL_FAULT("unknown grant");
}

}  // namespace pvl
