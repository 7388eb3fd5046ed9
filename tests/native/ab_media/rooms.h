/*
 * Builds a fixed media compute record and turns compiled data rooms back into plain strings that
 * tests can compare with literals. record() supplies the input. On the output side, element()
 * finds one configuration element by id, grants_of() reads the user permission held in such an
 * element and passes its entries through describe(), and requirements_of() reads a static content
 * element. The lookups are delegated to the validation test helpers. Each call of record() returns
 * a fresh value, so a test may alter its copy freely.
 */
#pragma once

// Inputs and readers shared by the tests of the AB media compilers: a compute record with
// one participant per role, every feature, and the permission lists in short form.

#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "../validation/element_dump.h"
#include "json/shared_records.h"
#include "wire/messages/data_room.h"

namespace pvl::ab_media::test {

// record() does not apply this list; a test that wants the features on has to pass it itself.
// ENABLE_LOOKALIKE, ENABLE_RETARGETING and ENABLE_EXCLUSION_TARGETING, which have constants in
// common/features.h, are not in it.
inline const std::vector<std::string> kEveryFeature = {"ENABLE_LOOKALIKE_AUDIENCES",
                                                       "ENABLE_INSIGHTS",
                                                       "ENABLE_REMARKETING",
                                                       "ENABLE_RULE_BASED_AUDIENCES",
                                                       "ENABLE_ADVERTISER_AUDIENCE_DOWNLOAD",
                                                       "ENABLE_MODEL_PERFORMANCE_EVALUATION",
                                                       "ENABLE_DEBUG_MODE",
                                                       "ENABLE_DATA_PARTNER",
                                                       "ENABLE_RATE_LIMITING_ON_PUBLISH_DATASET",
                                                       "ENABLE_HIDE_ABSOLUTE_AUDIENCE_SIZES"};

// Each role has its own address, so a grant found under one participant cannot belong to another
// role. The main publisher and main advertiser are also members of their role's list.
inline json::MediaCompute record() {
  json::MediaCompute c;
  c.id = "room-1";
  c.name = "AB room";
  c.main_publisher_email = "pub@x.io";
  c.main_advertiser_email = "adv@x.io";
  c.publisher_emails = {"pub@x.io"};
  c.advertiser_emails = {"adv@x.io"};
  c.observer_emails = {"obs@x.io"};
  c.agency_emails = {"agency@x.io"};
  c.data_partner_emails = std::vector<std::string>{"partner@x.io"};
  c.matching_id_format = json::FormatType::Email;
  c.authentication_root_certificate_pem = "-----CERT-----";
  // Both specifications carry the same attestation; tests can tell them apart by id and by worker
  // protocol, 1 for the driver and 2 for Python.
  c.driver_enclave_specification = {
      .id = "driver",
      .attestation_proto_base64 = std::string(validation_test::kNitroAttestation),
      .worker_protocol = 1};
  c.python_enclave_specification = {
      .id = "python",
      .attestation_proto_base64 = std::string(validation_test::kNitroAttestation),
      .worker_protocol = 2};
  return c;
}

// Passes on the reference from element_of without copying, so keep the room alive while the result
// is in use.
inline const wire::ConfigurationElement& element(const wire::DataRoom& room, std::string_view id) {
  return validation_test::element_of(room, id);
}

inline std::vector<std::string> ids(const wire::DataRoom& room) {
  return validation_test::element_ids(room);
}

// The visitor picks its branch by the type held in the variant, so a leaf permission on node "x"
// becomes "Leaf x". Kinds without a branch become "other", which makes two different ones look
// alike in a comparison.
inline std::string describe(const wire::Permission& permission) {
  return std::visit(
      [](const auto& p) -> std::string {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, wire::ExecuteComputePermission>) return "Exec " + p.compute_node_id;
        if constexpr (std::is_same_v<P, wire::RetrieveComputeResultPermission>)
          return "Result " + p.compute_node_id;
        if constexpr (std::is_same_v<P, wire::LeafCrudPermission>) return "Leaf " + p.leaf_node_id;
        if constexpr (std::is_same_v<P, wire::RetrieveDataRoomPermission>) return "RetrieveDataRoom";
        if constexpr (std::is_same_v<P, wire::UpdateDataRoomStatusPermission>) return "UpdateStatus";
        if constexpr (std::is_same_v<P, wire::RetrievePublishedDatasetsPermission>) return "RetrieveDatasets";
        if constexpr (std::is_same_v<P, wire::RetrieveAuditLogPermission>) return "AuditLog";
        if constexpr (std::is_same_v<P, wire::ExecuteDevelopmentComputePermission>) return "DevCompute";
        return "other";
      },
      permission.permission);
}

// Keeps the order and the duplicates of the stored permissions, so comparing the result with a
// list checks both. If the id names an element that is not a user permission, std::get throws
// std::bad_variant_access.
inline std::vector<std::string> grants_of(const wire::DataRoom& room, std::string_view participant_id) {
  std::vector<std::string> out;
  for (const auto& p : std::get<wire::UserPermission>(element(room, participant_id).element).permissions) {
    out.push_back(describe(p));
  }
  return out;
}

// The requirements text of the room's Python environment.
inline std::string requirements_of(const wire::DataRoom& room) {
  return validation_test::static_content_of(element(room, "kx_media_dcr_python_env_requirements"));
}

}  // namespace pvl::ab_media::test
