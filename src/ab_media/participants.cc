/*
 * Turns the address lists of a media room into checked roles with their permissions. RoleGrants
 * gathers one permission list per role, and participant_roles pairs each of those lists with the
 * addresses it applies to. check_participant_roles is a separate pass that throws on the first bad
 * address; participant_roles does not repeat it, so a caller that needs both has to call both. The
 * grants must be complete before participant_roles runs, because it reads the lists as they are
 * then and leaves the model-quality role out when its list is empty.
 */
#include "ab_media/participants.h"

#include <string_view>
#include <utility>

#include "ab_media/address_set.h"
#include "common/address_index.h"
#include "common/compile_error.h"
#include "common/debug_quote.h"
#include "common/features.h"

namespace pvl::ab_media {

namespace {

std::string debug_list(std::span<const std::string> list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ", ";
    append_debug_quoted(out, list[i]);
  }
  out += "]";
  return out;
}

// Compares exactly, byte for byte: "A@x" does not match an entry "a@x".
bool listed(std::span<const std::string> list, std::string_view address) {
  for (const std::string& entry : list) {
    if (entry == address) return true;
  }
  return false;
}

// An empty list fails too, since no main address can be found in it; the message then ends in
// "[]".
void check_main(std::string_view role, const std::string& main, std::span<const std::string> list) {
  if (listed(list, main)) return;
  throw CompileError("User " + main + " is set as the main " + std::string(role) +
                     ", however is not listed in the " + std::string(role) + " list " + debug_list(list));
}

// Two forms of one list: `order` is walked, so that the address named in an error does not depend
// on a lookup structure, and `members` answers the lookups.
struct AddressSet {
  std::vector<std::string_view> order;
  AddressIndex members;
};

AddressSet address_set(std::span<const std::string> list) {
  return AddressSet{.order = address_set_order(list), .members = AddressIndex(list)};
}

void append_role(std::vector<ParticipantRole>& roles, std::string_view prefix,
                 std::span<const std::string> addresses,
                 const std::vector<wire::Permission>& role_permissions) {
  // One list for the whole role: every participant's element shares it.
  roles.push_back(ParticipantRole{.prefix = prefix, .addresses = addresses, .permissions = role_permissions});
}

}  // namespace

// Grants are appended without a search for duplicates, so granting a permission twice lists it
// twice. The cast needs the Role values to be the indexes 0 to 5 of `lists_`.
void RoleGrants::grant(const wire::Permission& permission, RoleSet roles) {
  for (std::size_t role = 0; role < lists_.size(); ++role) {
    if (roles.contains(static_cast<Role>(role))) lists_[role].push_back(permission);
  }
}

void check_participant_roles(const json::MediaCompute& compute) {
  check_main("advertiser", compute.main_advertiser_email, compute.advertiser_emails);
  check_main("publisher", compute.main_publisher_email, compute.publisher_emails);
  const std::array<AddressSet, 4> sets = {
      address_set(compute.advertiser_emails), address_set(compute.publisher_emails),
      address_set(compute.observer_emails), address_set(compute.agency_emails)};
  for (std::size_t first = 0; first < sets.size(); ++first) {
    for (std::size_t second = first + 1; second < sets.size(); ++second) {
      // Walks the shorter list and looks up in the longer: with 3 advertisers and 2 publishers,
      // the 2 publishers are walked. On equal sizes the earlier role is walked, which also settles
      // which shared address is reported.
      const bool first_smaller = sets[first].order.size() <= sets[second].order.size();
      const AddressSet& walked = first_smaller ? sets[first] : sets[second];
      const AddressSet& other = first_smaller ? sets[second] : sets[first];
      for (const std::string_view address : walked.order) {
        if (other.members.contains(address)) {
          throw CompileError("User " + std::string(address) + " cannot have multiple roles");
        }
      }
    }
  }
}

std::vector<ParticipantRole> participant_roles(const json::MediaCompute& compute,
                                               std::span<const std::string> features,
                                               const RoleGrants& grants) {
  std::vector<ParticipantRole> roles;
  roles.reserve(6);
  append_role(roles, "permission_advertiser_", compute.advertiser_emails, grants.of(Role::Advertiser));
  append_role(roles, "permission_publisher_", compute.publisher_emails, grants.of(Role::Publisher));
  append_role(roles, "permission_observer_", compute.observer_emails, grants.of(Role::Observer));
  append_role(roles, "permission_agency_", compute.agency_emails, grants.of(Role::Agency));
  if (has_feature(features, kEnableDataPartner)) {
    // Only an absent list is refused; an empty one passes. Without the feature the list is ignored
    // even if given.
    if (!compute.data_partner_emails.has_value()) throw CompileError("Data partner emails not provided");
    append_role(roles, "permission_data_partner_", *compute.data_partner_emails,
                grants.of(Role::DataPartner));
  }
  if (!grants.of(Role::ModelQuality).empty()) {
    append_role(roles, "permission_korvantix_", model_quality_participant(),
                grants.of(Role::ModelQuality));
  }
  return roles;
}

wire::ConfigurationElement authentication_method_element(const json::MediaCompute& compute) {
  wire::AuthenticationMethod method;
  method.kx_pki = wire::PkiPolicy{.root_certificate_pem = compute.authentication_root_certificate_pem};
  return wire::ConfigurationElement{.id = std::string(kAuthenticationMethodId), .element = std::move(method)};
}

}  // namespace pvl::ab_media
