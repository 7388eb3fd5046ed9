/*
 * Reads request JSON into the MediaInsightsRequest variant, and reads and writes the
 * requested-audience payload. The request's single key is looked up in kRequestTags, its position
 * selects the variant alternative, and that type's record then reads the body. Requests that share
 * a field layout share a macro which defines their record, differing only in the type and the name
 * shown in errors. The tag table, the variant and the Tag numbers in request.h must all keep the
 * same order.
 */
#include "media_insights/request.h"

#include <array>
#include <cmath>

#include "json/document.h"
#include "json/enumeration.h"
#include "json/record.h"

namespace pvl::media_insights {

namespace {

// These keys are in snake case, unlike the camel case of the requests around them, because the
// payload is also sent on its own as a parameter file. A missing reach reads as nullopt, while the
// two types must be present.
constexpr auto kPayloadRecord = json::record<RequestedAudiencePayload>(
    "RequestedAudiencePayload", json::required("audience_type", &RequestedAudiencePayload::audience_type),
    json::required("activation_type", &RequestedAudiencePayload::activation_type),
    json::defaulted("reach", &RequestedAudiencePayload::reach, std::nullopt));

// A reach beyond the 32-bit range would be carried as infinity and sent as null, which
// the room's scripts would read as "no reach": such a request is refused instead.
void check_reach(const RequestedAudiencePayload& payload) {
  // The largest 32-bit float is about 3.4e38, so a reach of 1e39 arrives here as infinity and is
  // refused, while 3e38 passes. An absent reach is accepted.
  if (payload.reach.has_value() && !std::isfinite(*payload.reach)) {
    throw json::invalid_value("a number beyond the 32-bit floating point range", "a finite reach");
  }
}

}  // namespace

// The payload can be read straight from the text or from a parsed value, and both overloads must
// run check_reach, or the limit would depend on the route taken. The check follows the whole
// record, so a missing or mistyped field is reported first.
void json_read(json::Reader& reader, RequestedAudiencePayload& out) {
  json::read_record(reader, out, kPayloadRecord);
  check_reach(out);
}
void json_read(const json::Value& value, RequestedAudiencePayload& out) {
  json::read_record(value, out, kPayloadRecord);
  check_reach(out);
}
void json_write(json::Writer& writer, const RequestedAudiencePayload& value) {
  json::write_record(writer, value, kPayloadRecord);
}
// Adds the members to an object the caller has already begun, where json_write produces a whole
// object.
void json_write_fields(json::ObjectWriter& object, const RequestedAudiencePayload& value) {
  json::write_record_fields(object, value, kPayloadRecord);
}

std::string write_media_insights_requested_audience_payload_json(const RequestedAudiencePayload& payload) {
  return json::to_text(payload);
}

// Joins the prefix and the type's name into one literal, giving for example "variant
// MediaInsightsRequest::ComputeInsights". The request types are aliases and not macros, so the
// name arrives here as it was written.
#define PVL_MI_RECORD_NAME(Name) "variant MediaInsightsRequest::" #Name

// The two flags are required in the JSON although the struct defaults them to false: leaving one
// out is an error, not a silent false.
PVL_JSON_DEFINE_RECORD_AS(
    PublishDataRoom,
    json::record<PublishDataRoom>(PVL_MI_RECORD_NAME(PublishDataRoom),
                                  json::required("dataRoom", &PublishDataRoom::data_room),
                                  json::required("showOrganizationLogo",
                                                 &PublishDataRoom::show_organization_logo),
                                  json::required("requirePassword", &PublishDataRoom::require_password)))

#define PVL_MI_DATA_ROOM_REQUEST(Name)                                   \
  PVL_JSON_DEFINE_RECORD_AS(Name,                                        \
                            json::record<Name>(PVL_MI_RECORD_NAME(Name), \
                                               json::required("dataRoomIdHex", &Name::data_room_id_hex)))
#define PVL_MI_DATASET_REQUEST(Name)                                                                         \
  PVL_JSON_DEFINE_RECORD_AS(                                                                                 \
      Name,                                                                                                  \
      json::record<Name>(PVL_MI_RECORD_NAME(Name), json::required("dataRoomIdHex", &Name::data_room_id_hex), \
                         json::required("datasetHashHex", &Name::dataset_hash_hex),                          \
                         json::required("encryptionKeyHex", &Name::encryption_key_hex),                      \
                         json::required("scopeIdHex", &Name::scope_id_hex)))
#define PVL_MI_COMPUTE_REQUEST(Name)                                                                         \
  PVL_JSON_DEFINE_RECORD_AS(                                                                                 \
      Name,                                                                                                  \
      json::record<Name>(PVL_MI_RECORD_NAME(Name), json::required("dataRoomIdHex", &Name::data_room_id_hex), \
                         json::required("scopeIdHex", &Name::scope_id_hex)))
#define PVL_MI_AUDIENCE_USER_LIST_REQUEST(Name)                                                              \
  PVL_JSON_DEFINE_RECORD_AS(                                                                                 \
      Name,                                                                                                  \
      json::record<Name>(PVL_MI_RECORD_NAME(Name), json::required("dataRoomIdHex", &Name::data_room_id_hex), \
                         json::required("scopeIdHex", &Name::scope_id_hex),                                  \
                         json::required("requestedAudience", &Name::requested_audience)))

PVL_MI_DATA_ROOM_REQUEST(RetrieveDataRoom)
PVL_MI_DATASET_REQUEST(PublishAdvertiserDataset)
PVL_MI_DATASET_REQUEST(PublishPublisherUsersDataset)
PVL_MI_DATA_ROOM_REQUEST(UnpublishPublisherUsersDataset)
PVL_MI_DATA_ROOM_REQUEST(UnpublishAdvertiserDataset)
PVL_MI_DATA_ROOM_REQUEST(UnpublishDemographicsDataset)
PVL_MI_DATA_ROOM_REQUEST(UnpublishEmbeddingsDataset)
PVL_MI_DATA_ROOM_REQUEST(UnpublishSegmentsDataset)
PVL_MI_DATA_ROOM_REQUEST(RetrievePublishedDatasets)
PVL_MI_COMPUTE_REQUEST(ComputeInsights)
PVL_MI_DATASET_REQUEST(PublishDemographicsDataset)
PVL_MI_DATASET_REQUEST(PublishSegmentsDataset)
PVL_MI_DATASET_REQUEST(PublishEmbeddingsDataset)
PVL_MI_DATASET_REQUEST(PublishActivatedAudiencesConfig)
PVL_MI_DATA_ROOM_REQUEST(UnpublishActivatedAudiencesConfig)
PVL_MI_COMPUTE_REQUEST(ComputeAvailableAudiences)
PVL_MI_COMPUTE_REQUEST(ComputeOverlapStatistics)
PVL_MI_AUDIENCE_USER_LIST_REQUEST(GetAudienceUserList)
PVL_MI_AUDIENCE_USER_LIST_REQUEST(GetAudienceUserListForAdvertiser)
PVL_MI_COMPUTE_REQUEST(GetAudiencesForPublisher)
PVL_MI_COMPUTE_REQUEST(GetAudiencesForAdvertiser)
PVL_MI_COMPUTE_REQUEST(IngestAudiencesReport)
PVL_MI_COMPUTE_REQUEST(RetrieveModelQualityReport)

namespace {

// Each position is a variant index: "computeInsights" stands at 10 because ComputeInsights is
// ComputeRequest<10>. Two swapped entries would still compile, but each body would then be read as
// the other's type.
constexpr std::array<std::string_view, 24> kRequestTags = {
    "publishDataRoom",
    "retrieveDataRoom",
    "publishAdvertiserDataset",
    "publishPublisherUsersDataset",
    "unpublishPublisherUsersDataset",
    "unpublishAdvertiserDataset",
    "unpublishDemographicsDataset",
    "unpublishEmbeddingsDataset",
    "unpublishSegmentsDataset",
    "retrievePublishedDatasets",
    "computeInsights",
    "publishDemographicsDataset",
    "publishSegmentsDataset",
    "publishEmbeddingsDataset",
    "publishActivatedAudiencesConfig",
    "unpublishActivatedAudiencesConfig",
    "computeAvailableAudiences",
    "computeOverlapStatistics",
    "getAudienceUserList",
    "getAudienceUserListForAdvertiser",
    "getAudiencesForPublisher",
    "getAudiencesForAdvertiser",
    "ingestAudiencesReport",
    "retrieveModelQualityReport",
};

// Compares counts only: a variant added without widening the array stops the build, but the order
// of the tags and an entry left empty are not checked.
static_assert(kRequestTags.size() == std::variant_size_v<MediaInsightsRequest::variant>);

}  // namespace

// at() throws std::out_of_range for an index of 24 or more, so a bad index never reads past the
// table.
std::string_view media_insights_request_tag(std::size_t index) {
  return kRequestTags.at(index);
}

// The request's tag selects the variant, whose body is read by its record; a bare tag is
// a unit variant where a struct variant is due. The object closes after that one
// member, and only whitespace follows it.
// A value under a key that a request's record does not define takes no nesting level (a
// client may keep data of its own there); the document a publishDataRoom request carries
// reads under the rule its own record states, as it does alone.
MediaInsightsRequest read_media_insights_request_json(std::string_view text) {
  json::Reader reader(text, json::SkippedNesting::Free);
  try {
    std::size_t index = 0;
    // A false result means the tag came as a bare string, such as "retrieveDataRoom" with no
    // object around it. No request is without fields, so this is an error, given the position just
    // after the tag.
    if (!json::read_enum_head(reader, kRequestTags, index)) {
      throw reader.after(json::invalid_type("unit variant", "struct variant").message());
    }
    MediaInsightsRequest out;
    // Binds to the std::variant base, on which with_alternative works. It turns the runtime index
    // into a concrete type, so index 10 hands the lambda a ComputeInsights body, and overload
    // resolution finds that type's reader.
    MediaInsightsRequest::variant& held = out;
    json::detail::with_alternative(held, index, [&](auto& body) { json::read(reader, body); });
    // Closes the outer object, which rejects a second tag beside the first; end() then rejects any
    // text after the object.
    json::finish_enum_object(reader);
    reader.end();
    return out;
  } catch (const Error& error) {
    if (error.line() != 0) throw;
    throw reader.positioned(error);
  }
}

}  // namespace pvl::media_insights
