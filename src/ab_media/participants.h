#pragma once

// The participants of an AB media room: the checks on the address lists, the grants that
// the node graph hands to the six roles, and one user-permission element per participant.
// Every compute version uses these.

#include <array>
#include <span>
#include <string>
#include <vector>

#include "common/media_room.h"
#include "common/permissions.h"
#include "json/shared_records.h"
#include "wire/messages/data_room.h"

namespace pvl::ab_media {

// The id of the authentication-method element every participant element names.
inline constexpr std::string_view kAuthenticationMethodId = "authentication_method";

// The permission lists of the six roles, filled in the order the node graph grants.
class RoleGrants {
 public:
  // Appends `permission` to the list of every role in `roles`.
  void grant(const wire::Permission& permission, RoleSet roles);
  const std::vector<wire::Permission>& of(Role role) const { return lists_[static_cast<std::size_t>(role)]; }
  std::vector<wire::Permission>& of(Role role) { return lists_[static_cast<std::size_t>(role)]; }

 private:
  std::array<std::vector<wire::Permission>, 6> lists_;
};

// Checks the address lists, in this order: the main advertiser is an advertiser, the main
// publisher is a publisher, no address holds two of the roles advertiser, publisher,
// observer and agency. Throws CompileError with the first failure.
void check_participant_roles(const json::MediaCompute& compute);

// The participant roles in the order of their elements: advertisers, publishers, observers,
// agencies, then the data partners (only with "ENABLE_DATA_PARTNER"; their list must then be
// given) and the model-quality account (only when it holds a permission). The addresses stay
// in `compute`.
std::vector<ParticipantRole> participant_roles(const json::MediaCompute& compute,
                                               std::span<const std::string> features,
                                               const RoleGrants& grants);

// The authentication-method element: the platform's PKI with the room's root certificate.
wire::ConfigurationElement authentication_method_element(const json::MediaCompute& compute);

}  // namespace pvl::ab_media
