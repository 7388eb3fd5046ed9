/*
 * Binds JSON member names to struct fields for the lookalike room, create-input, stored-compute
 * and configuration records, and converts a create input into the compute that is stored. The
 * bindings sit in small tuples that point at the shared base structs; `joined` strings them
 * together and the per-layout helpers turn the result into a record for a named version type.
 * Versions with the same layout go through the same helper and differ in the type and name they
 * pass. The order in which a helper lists its groups is part of the record's layout, so the
 * helpers for create inputs and computes are not interchangeable.
 */
#include "lookalike_media/records.h"

#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

#include "json/record.h"

namespace pvl::lookalike_media {
namespace {

using json::defaulted;
using json::optional;
using json::required;
using P = LookalikeParticipants;
using E = LookalikeEnclaves;
using M = LookalikeMatching;

// Field groups, joined into each record's declaration order.
constexpr auto kParticipants = std::make_tuple(
    required("id", &P::id), required("name", &P::name),
    required("mainPublisherEmail", &P::main_publisher_email),
    required("mainAdvertiserEmail", &P::main_advertiser_email),
    required("publisherEmails", &P::publisher_emails), required("advertiserEmails", &P::advertiser_emails),
    required("observerEmails", &P::observer_emails), required("agencyEmails", &P::agency_emails));
// Pointers to base members also work on derived structs, so this one tuple serves the room, the
// create input and the compute.
constexpr auto kEnclaves =
    std::make_tuple(required("authenticationRootCertificatePem", &E::authentication_root_certificate_pem),
                    required("driverEnclaveSpecification", &E::driver_enclave_specification),
                    required("pythonEnclaveSpecification", &E::python_enclave_specification));
constexpr auto kMatching = std::make_tuple(required("matchingIdFormat", &M::matching_id_format),
                                           optional("hashMatchingIdWith", &M::hash_matching_id_with));

// Flattens the groups into one field list and hands it to json::record as separate arguments.
// Compute v0, for example, joins 8 + 2 + 3 + 2 bindings into 15 fields. Groups appear in the order
// passed.
template <class T, class... Groups>
constexpr auto joined(std::string_view name, Groups... groups) {
  // The name is captured as a view, so it must outlive the record; the callers here pass string
  // literals.
  return std::apply([name](auto... fields) { return json::record<T>(name, fields...); },
                    std::tuple_cat(groups...));
}

using Room = LookalikeRoom;
// These members must be present in the text: the false initialisers in LookalikeRoom do not stand
// in for a missing switch.
constexpr auto kRoomSwitches =
    std::make_tuple(required("enableDownloadByPublisher", &Room::enable_download_by_publisher),
                    required("enableDownloadByAdvertiser", &Room::enable_download_by_advertiser),
                    required("enableDownloadByAgency", &Room::enable_download_by_agency),
                    required("enableOverlapInsights", &Room::enable_overlap_insights),
                    required("enableAuditLogRetrieval", &Room::enable_audit_log_retrieval),
                    required("enableDevComputations", &Room::enable_dev_computations));

// A room of v0 to v2 is a whole document: a value skipped under a key it does not
// define takes nesting levels, alone or in a retrieved room (inside a request, none).
template <class T>
constexpr auto room_record(std::string_view name) {
  // Sets the mode on the record itself, which lets a reader that has not fixed its own mode follow
  // it.
  return json::with_skipped_nesting(json::SkippedNesting::Counted,
                                    joined<T>(name, kParticipants, kRoomSwitches, kEnclaves, kMatching));
}

using Create = LookalikeCreateCompute;
constexpr auto kCreateSwitches =
    std::make_tuple(required("enableAuditLogRetrieval", &Create::enable_audit_log_retrieval),
                    required("enableDevComputations", &Create::enable_dev_computations));
// `modelEvaluation` may also be left off the end of the array form.
constexpr auto kCreateDebug =
    std::make_tuple(required("enableDebugMode", &Create::enable_debug_mode),
                    defaulted("modelEvaluation", &Create::model_evaluation, std::nullopt));
// Optional rather than defaulted, so that absence survives reading and compute_from_create can
// tell it from a given value and fill in the default itself.
constexpr auto kCreateRateLimit = std::make_tuple(
    optional("enableRateLimitingOnPublishDataset", &Create::enable_rate_limiting_on_publish_dataset),
    optional("rateLimitPublishDataWindowSeconds", &Create::rate_limit_publish_data_window_seconds),
    optional("rateLimitPublishDataNumPerWindow", &Create::rate_limit_publish_data_num_per_window));

// Without kCreateDebug the record has 18 members; enable_debug_mode and model_evaluation keep
// their initial values of false and empty.
template <class T>
constexpr auto create_record_v0(std::string_view name) {
  return joined<T>(name, kParticipants, kCreateSwitches, kCreateRateLimit, kEnclaves, kMatching);
}

// Adds the two debug members between the switches and the rate limits, giving 20. Computes v1 to
// v3 share this layout, and v3 wraps it to change how skipped values count.
template <class T>
constexpr auto create_record_v1(std::string_view name) {
  return joined<T>(name, kParticipants, kCreateSwitches, kCreateDebug, kCreateRateLimit, kEnclaves,
                   kMatching);
}

using Compute = LookalikeCompute;
// Uses the same constants as compute_from_create, so a stored compute that lacks these members
// reads back with the limits a newly created one would get. Changing a constant therefore also
// changes how such stored text is read.
constexpr auto kComputeRateLimit = std::make_tuple(
    defaulted("rateLimitPublishDataWindowSeconds", &Compute::rate_limit_publish_data_window_seconds,
              Compute::kDefaultPublishWindowSeconds),
    defaulted("rateLimitPublishDataNumPerWindow", &Compute::rate_limit_publish_data_num_per_window,
              Compute::kDefaultPublishesPerWindow));

// Here matching comes before the enclaves and the rate limits come last, unlike in the create
// records.
template <class T>
constexpr auto compute_record_v0(std::string_view name) {
  return joined<T>(name, kParticipants, kMatching, kEnclaves, kComputeRateLimit);
}

// The debug switch and the model evaluation are separate one-field tuples because they are not
// neighbours here: one precedes the matching group, the other follows it. With them the record has
// 17 members.
template <class T>
constexpr auto compute_record_v1(std::string_view name) {
  return joined<T>(name, kParticipants,
                   std::make_tuple(required("enableDebugMode", &Compute::enable_debug_mode)), kMatching,
                   std::make_tuple(optional("modelEvaluation", &Compute::model_evaluation)), kEnclaves,
                   kComputeRateLimit);
}

}  // namespace

PVL_JSON_DEFINE_RECORD_AS(LookalikeMediaDataRoomV0,
                          room_record<LookalikeMediaDataRoomV0>("LookalikeMediaDataRoomV0"));
PVL_JSON_DEFINE_RECORD_AS(LookalikeMediaDataRoomV1,
                          room_record<LookalikeMediaDataRoomV1>("LookalikeMediaDataRoomV1"));
PVL_JSON_DEFINE_RECORD_AS(LookalikeMediaDataRoomV2,
                          room_record<LookalikeMediaDataRoomV2>("LookalikeMediaDataRoomV2"));

PVL_JSON_DEFINE_RECORD_AS(
    CreateLookalikeMediaDcrComputeV0,
    create_record_v0<CreateLookalikeMediaDcrComputeV0>("CreateLookalikeMediaDcrComputeV0"));
PVL_JSON_DEFINE_RECORD_AS(
    CreateLookalikeMediaDcrComputeV1,
    create_record_v1<CreateLookalikeMediaDcrComputeV1>("CreateLookalikeMediaDcrComputeV1"));
PVL_JSON_DEFINE_RECORD_AS(
    CreateLookalikeMediaDcrComputeV2,
    create_record_v1<CreateLookalikeMediaDcrComputeV2>("CreateLookalikeMediaDcrComputeV2"));
// The create input of compute v3 skips a value under a key it does not define without
// taking nesting levels, however deep (the inputs of the earlier computes count them).
PVL_JSON_DEFINE_RECORD_AS(CreateLookalikeMediaDcrComputeV3,
                          json::with_skipped_nesting(json::SkippedNesting::Free,
                                                     create_record_v1<CreateLookalikeMediaDcrComputeV3>(
                                                         "CreateLookalikeMediaDcrComputeV3")));

PVL_JSON_DEFINE_RECORD_AS(LookalikeMediaDcrComputeV0,
                          compute_record_v0<LookalikeMediaDcrComputeV0>("LookalikeMediaDcrComputeV0"));
PVL_JSON_DEFINE_RECORD_AS(LookalikeMediaDcrComputeV1,
                          compute_record_v1<LookalikeMediaDcrComputeV1>("LookalikeMediaDcrComputeV1"));
PVL_JSON_DEFINE_RECORD_AS(LookalikeMediaDcrComputeV2,
                          compute_record_v1<LookalikeMediaDcrComputeV2>("LookalikeMediaDcrComputeV2"));
PVL_JSON_DEFINE_RECORD_AS(LookalikeMediaDcrComputeV3,
                          compute_record_v1<LookalikeMediaDcrComputeV3>("LookalikeMediaDcrComputeV3"));

// Both members may be absent, and the model evaluation comes first, whereas the compute record
// puts the debug switch first.
PVL_JSON_DEFINE_RECORD(LookalikeMediaDcrConfig,
                       json::optional("modelEvaluation", &LookalikeMediaDcrConfig::model_evaluation),
                       json::optional("enableDebugMode", &LookalikeMediaDcrConfig::enable_debug_mode));

// Works base by base, then member by member. The create input's audit-log, dev-computation and
// rate-limiting switches have no counterpart in LookalikeCompute and are dropped here. The caller
// gives up the input, whose strings and lists are moved from.
LookalikeCompute compute_from_create(LookalikeCreateCompute&& input) {
  LookalikeCompute out;
  // The assignment binds to the participants base alone, so this move empties just that part. The
  // enclave and matching parts of the input are still intact for the next lines.
  static_cast<LookalikeParticipants&>(out) = std::move(input);
  static_cast<LookalikeEnclaves&>(out) = std::move(input);
  static_cast<LookalikeMatching&>(out) = input;
  out.enable_debug_mode = input.enable_debug_mode;
  out.model_evaluation = std::move(input.model_evaluation);
  // value_or replaces an absent value, not a zero: no window gives 604800, while an explicit 0
  // stays 0 and 3600 stays 3600.
  out.rate_limit_publish_data_window_seconds =
      input.rate_limit_publish_data_window_seconds.value_or(LookalikeCompute::kDefaultPublishWindowSeconds);
  out.rate_limit_publish_data_num_per_window =
      input.rate_limit_publish_data_num_per_window.value_or(LookalikeCompute::kDefaultPublishesPerWindow);
  return out;
}

}  // namespace pvl::lookalike_media
