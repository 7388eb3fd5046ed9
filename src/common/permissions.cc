#include "common/permissions.h"

#include <string>
#include <utility>

namespace pvl {

wire::Permission execute_compute_permission(std::string_view compute_node_id) {
  wire::Permission permission;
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

}  // namespace pvl
