#pragma once

// Permissions on one node, the permissions of media rooms' grant tables, and permissions
// tagged with the participant roles of a media room that receive them.

#include <cstdint>
#include <string_view>

#include "wire/messages/data_room.h"

namespace pvl {

// Running a compute node.
wire::Permission execute_compute_permission(std::string_view compute_node_id);
// Reading and writing a leaf (dataset) node.
wire::Permission leaf_crud_permission(std::string_view leaf_node_id);
// Fetching the result of a compute node.
wire::Permission retrieve_compute_result_permission(std::string_view compute_node_id);

// The permission that a row of a media room's grant table hands out: one of the first
// three on the row's node, or one on the whole room.
enum class Grant : std::uint8_t {
  ExecuteCompute,
  RetrieveComputeResult,
  LeafCrud,
  RetrieveDataRoom,
  UpdateDataRoomStatus,
  RetrievePublishedDatasets,
  RetrieveAuditLog,
  ExecuteDevelopmentCompute,
};

// The permission of `grant`; `node` names the node of the first three and is not read by
// the others.
wire::Permission grant_permission(Grant grant, std::string_view node);

// The participant roles of the media rooms. Rooms have the first four, the first five or
// all six, depending on their kind and version.
enum class Role : std::uint8_t { Publisher, Advertiser, Observer, Agency, DataPartner, ModelQuality };

// How many of the roles above a room kind has.
enum class RoleWidth : std::uint8_t { Four = 4, Five = 5, Six = 6 };

// A set of roles, one bit per Role.
class RoleSet {
 public:
  constexpr RoleSet() = default;
  constexpr RoleSet with(Role role) const { return RoleSet(static_cast<std::uint8_t>(bits_ | bit(role))); }
  constexpr RoleSet without(Role role) const {
    return RoleSet(static_cast<std::uint8_t>(bits_ & ~bit(role)));
  }
  constexpr bool contains(Role role) const { return (bits_ & bit(role)) != 0; }
  // Every role of a room of the given width.
  static constexpr RoleSet all(RoleWidth width) {
    return RoleSet(static_cast<std::uint8_t>((1U << static_cast<unsigned>(width)) - 1U));
  }
  friend constexpr bool operator==(RoleSet, RoleSet) = default;

 private:
  constexpr explicit RoleSet(std::uint8_t bits) : bits_(bits) {}
  static constexpr std::uint8_t bit(Role role) {
    return static_cast<std::uint8_t>(1U << static_cast<unsigned>(role));
  }
  std::uint8_t bits_ = 0;
};

// Every role of a room of the given width except the model-quality account, which only
// receives what is granted to it by name.
constexpr RoleSet all_roles_but_model_quality(RoleWidth width) {
  return RoleSet::all(width).without(Role::ModelQuality);
}

// One permission and the roles whose participants all receive it.
struct RolePermission {
  wire::Permission permission;
  RoleSet roles;
};

}  // namespace pvl
