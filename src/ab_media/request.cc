/*
 * Reads a one-key JSON request and compiles it into a length-delimited gateway request. One table
 * drives both halves: the key selects a row, the row's shape says which fields to read, and its
 * gateway value and target say which message to build. read_ab_media_request_json yields the row
 * index and the fields, build_gateway_request turns them into the message, and
 * compile_ab_media_request_json adds the caller's identity and encodes the result. Shape and
 * gateway value of a row must agree, since the reader goes by the first and the builder by the
 * second.
 */
#include "ab_media/request.h"

#include <map>
#include <utility>

#include "ab_media/operations.h"
#include "common/hex.h"
#include "common/node_names.h"
#include "common/python_env.h"
#include "json/document.h"
#include "json/enumeration.h"
#include "json/record.h"
#include "wire/messages/gateway.h"
#include "wire/messages/worker_configs.h"

namespace pvl::ab_media {

namespace {

using S = RequestShape;
using G = GatewayRequest;
using D = DerivedName;

// In the order of the enumeration, which is also the order of the keys that the
// unknown-variant message lists.
constexpr std::array<RequestKind, kRequestKindCount> kTable = {{
    {"publishDataRoom", "PublishDataRoom", S::PublishDataRoom, G::CreateDataRoom, ""},
    {"retrieveDataRoom", "RetrieveDataRoom", S::DataRoomId, G::RetrieveDataRoom, ""},
    {"publishAudiencesDataset", "PublishAudiencesDataset", S::PublishDataset, G::PublishDataset, "audiences"},
    {"unpublishAudiencesDataset", "UnpublishAudiencesDataset", S::DataRoomId, G::UnpublishDataset,
     "audiences"},
    {"publishMatchingDataset", "PublishMatchingDataset", S::PublishDataset, G::PublishDataset, "matching"},
    {"unpublishMatchingDataset", "UnpublishMatchingDataset", S::DataRoomId, G::UnpublishDataset, "matching"},
    {"publishDemographicsDataset", "PublishDemographicsDataset", S::PublishDataset, G::PublishDataset,
     "demographics"},
    {"unpublishDemographicsDataset", "UnpublishDemographicsDataset", S::DataRoomId, G::UnpublishDataset,
     "demographics"},
    {"publishSegmentsDataset", "PublishSegmentsDataset", S::PublishDataset, G::PublishDataset, "segments"},
    {"unpublishSegmentsDataset", "UnpublishSegmentsDataset", S::DataRoomId, G::UnpublishDataset, "segments"},
    {"publishEmbeddingsDataset", "PublishEmbeddingsDataset", S::PublishDataset, G::PublishDataset,
     "embeddings"},
    {"unpublishEmbeddingsDataset", "UnpublishEmbeddingsDataset", S::DataRoomId, G::UnpublishDataset,
     "embeddings"},
    {"publishAudiencesJson", "PublishAudiencesJson", S::PublishDataset, G::PublishDataset, "audiences.json"},
    {"unpublishAudiencesJson", "UnpublishAudiencesJson", S::DataRoomId, G::UnpublishDataset,
     "audiences.json"},
    {"retrievePublishedDatasets", "RetrievePublishedDatasets", S::DataRoomId, G::RetrievePublishedDatasets,
     ""},
    {"computeInsights", "ComputeInsights", S::Compute, G::ExecuteCompute, "compute_insights"},
    {"getMatchingValidationReport", "GetMatchingValidationReport", S::Compute, G::ExecuteCompute, "matching",
     D::ValidationReport},
    {"getSegmentsValidationReport", "GetSegmentsValidationReport", S::Compute, G::ExecuteCompute, "segments",
     D::ValidationReport},
    {"getDemographicsValidationReport", "GetDemographicsValidationReport", S::Compute, G::ExecuteCompute,
     "demographics", D::ValidationReport},
    {"getAudiencesValidationReport", "GetAudiencesValidationReport", S::Compute, G::ExecuteCompute,
     "audiences", D::ValidationReport},
    {"getLookalikeAudienceStatistics", "GetLookalikeAudienceStatistics", S::ComputeAudience,
     G::ExecuteCompute, "get_lookalike_audience_statistics_id"},
    {"computeOverlapStatistics", "ComputeOverlapStatistics", S::Compute, G::ExecuteCompute,
     "compute_overlap_statistics"},
    {"getAudienceUserListForPublisher", "GetAudienceUserListForPublisher", S::ComputeAudience,
     G::ExecuteCompute, "get_audience_user_list_for_publisher"},
    {"getAudienceUserListForAdvertiser", "GetAudienceUserListForAdvertiser", S::ComputeAudience,
     G::ExecuteCompute, "get_audience_user_list_for_advertiser"},
    {"getAudienceUserListForPublisherLal", "GetAudienceUserListForPublisherLal", S::ComputeLookalike,
     G::ExecuteCompute, "get_audience_user_list_for_publisher_lal"},
    {"getAudienceUserListForAdvertiserLal", "GetAudienceUserListForAdvertiserLal", S::ComputeLookalike,
     G::ExecuteCompute, "get_audience_user_list_for_advertiser_lal"},
    {"getAudiencesForPublisher", "GetAudiencesForPublisher", S::Compute, G::ExecuteCompute,
     "get_audiences_for_publisher"},
    {"getAudiencesForAdvertiser", "GetAudiencesForAdvertiser", S::Compute, G::ExecuteCompute,
     "get_audiences_for_advertiser"},
    {"ingestAudiencesReport", "IngestAudiencesReport", S::Compute, G::ExecuteCompute,
     "ingest_audiences_report"},
    {"retrieveModelQualityReport", "RetrieveModelQualityReport", S::Compute, G::ExecuteCompute,
     "retrieve_model_quality_report"},
    {"runCreateAudienceUserList", "RunCreateAudienceUserList", S::ComputeAudience, G::ExecuteCompute,
     "run_create_audience_user_list"},
    {"runCreateAudienceUserListLal", "RunCreateAudienceUserListLal", S::ComputeLookalike, G::ExecuteCompute,
     "run_create_audience_user_list_lal"},
    {"estimateAudienceSizeForAdvertiser", "EstimateAudienceSizeForAdvertiser", S::ComputeAudience,
     G::ExecuteCompute, "estimate_audience_size_for_advertiser"},
    {"estimateAudienceSizeForPublisher", "EstimateAudienceSizeForPublisher", S::ComputeAudience,
     G::ExecuteCompute, "estimate_audience_size_for_publisher"},
    {"estimateAudienceSizeForAdvertiserLal", "EstimateAudienceSizeForAdvertiserLal", S::ComputeLookalike,
     G::ExecuteCompute, "estimate_audience_size_for_advertiser_lal"},
    {"estimateAudienceSizeForPublisherLal", "EstimateAudienceSizeForPublisherLal", S::ComputeLookalike,
     G::ExecuteCompute, "estimate_audience_size_for_publisher_lal"},
    {"getDataAttributes", "GetDataAttributes", S::Compute, G::ExecuteCompute, "get_data_attributes"},
    {"pythonEnvReport", "PythonEnvReport", S::Compute, G::ExecuteCompute, "kx_media_dcr_python",
     D::EnvReport},
}};

// The keys are copied out of the table so that a position here is also a row number there:
// "retrieveDataRoom" is at 1 in both. AbMediaRequest::kind relies on this, because it is set from
// a match in this list and then used to index kRequestKinds.
constexpr std::array<std::string_view, kRequestKindCount> kKeys = [] {
  std::array<std::string_view, kRequestKindCount> keys{};
  for (std::size_t i = 0; i < kRequestKindCount; ++i) keys[i] = kTable[i].key;
  return keys;
}();

// A publisher data room is marked as an AB media room by this kind number.
constexpr std::int32_t kAbMediaDataRoomKind = 5;

// These names are the keys of the parameter files in a computation request. An audience
// computation sends the first file, a lookalike computation sends both, and a plain computation
// sends neither.
constexpr std::string_view kGenerateAudienceFile = "generate_audience.json";
constexpr std::string_view kLalAudienceFile = "lal_audience.json";

// The value of a kind, object or array form, by the record rules; the record's name is
// the kind's, so that its texts read "struct variant AbMediaRequest::<name>".
void read_fields(json::Reader& reader, const RequestKind& kind, RequestFields& out) {
  // For the key "computeInsights" this gives "variant AbMediaRequest::ComputeInsights".
  const std::string name = "variant AbMediaRequest::" + std::string(kind.variant_name);
  // The descriptors that several shapes share are built once here. Each case below lists just the
  // members its shape has, so a field left out of a case keeps its empty default in `out`.
  const auto room = json::required("dataRoomIdHex", &RequestFields::data_room_id_hex);
  const auto scope = json::required("scopeIdHex", &RequestFields::scope_id_hex);
  const auto generate = json::required("generateAudience", &RequestFields::generate_audience);
  switch (kind.shape) {
    case S::DataRoomId:
      return json::read_record(reader, out, json::record<RequestFields>(name, room));
    case S::PublishDataset:
      return json::read_record(
          reader, out,
          json::record<RequestFields>(
              name, room, json::required("datasetHashHex", &RequestFields::dataset_hash_hex),
              json::required("encryptionKeyHex", &RequestFields::encryption_key_hex), scope));
    case S::Compute:
      return json::read_record(reader, out, json::record<RequestFields>(name, room, scope));
    case S::ComputeAudience:
      return json::read_record(reader, out, json::record<RequestFields>(name, room, scope, generate));
    case S::ComputeLookalike:
      return json::read_record(
          reader, out,
          json::record<RequestFields>(name, room, scope, generate,
                                      json::required("lalAudience", &RequestFields::lal_audience)));
    case S::PublishDataRoom:
      break;
  }
  // Reached only for the publication shape, which read_ab_media_request_json sends to
  // read_publish_data_room instead. A new shape needs its own case above, or it ends here as well.
  throw PVL_FAULT("a data-room publication read as plain fields");
}

// All three members are required, so the false defaults of the two switches never stand in for a
// missing key.
void read_publish_data_room(json::Reader& reader, PublishDataRoomFields& out) {
  json::read_record(
      reader, out,
      json::record<PublishDataRoomFields>(
          "variant AbMediaRequest::PublishDataRoom",
          json::required("dataRoom", &PublishDataRoomFields::data_room),
          json::required("showOrganizationLogo", &PublishDataRoomFields::show_organization_logo),
          json::required("requirePassword", &PublishDataRoomFields::require_password)));
}

// Sends the room in two forms, the compiled one and the JSON document it came from. Both must come
// from the same `data_room`: when the room is retrieved later, the stored document is compiled
// again and has to equal the stored room.
wire::CreateDataRoomRequest create_data_room(const PublishDataRoomFields& fields,
                                             assets::ArchiveLookup archives) {
  wire::CreateDataRoomRequest out;
  out.data_room = compile_ab_media_dcr(fields.data_room, archives);
  out.high_level_representation = write_ab_media_dcr_json(fields.data_room);
  // The settings travel as an encoded message inside the request, with their own length prefix, so
  // they are serialized here and not together with the outer request.
  out.published_data_room_settings = wire::encode_length_delimited(wire::PublishedDataRoomSettings{
      .mode = 0,
      .show_organization_logo = fields.show_organization_logo,
      .require_password = fields.require_password,
      .data_room_kind = kAbMediaDataRoomKind,
  });
  return out;
}

// The texts are decoded in the order hash, room, key, scope, which is not the order of the JSON
// fields. Reordering these lines could change which of several malformed texts is reported.
wire::PublishDatasetRequest publish_dataset(const RequestKind& kind, const RequestFields& fields) {
  wire::PublishDatasetRequest out;
  out.dataset_hash = hex_decode(fields.dataset_hash_hex);
  out.data_room_id = hex_decode(fields.data_room_id_hex);
  out.encryption_key = hex_decode(fields.encryption_key_hex);
  out.scope_id = hex_decode(fields.scope_id_hex);
  // The dataset goes to the leaf the row names, not to one the client chooses:
  // "publishMatchingDataset" writes to "matching".
  out.leaf_id = kind.target;
  return out;
}

// Parameter files first (writing cannot fail), then the identifiers in field order.
wire::ExecuteComputeRequest execute_compute(const RequestKind& kind, const RequestFields& fields) {
  wire::ExecuteComputeRequest out;
  // Tests the shape and not the content: an audience kind sends its file whatever the payload
  // holds, and a plain computation, whose payload members were never read, sends none.
  if (kind.shape == S::ComputeAudience || kind.shape == S::ComputeLookalike) {
    out.parameters.emplace(kGenerateAudienceFile, json::to_text(fields.generate_audience));
  }
  if (kind.shape == S::ComputeLookalike) {
    out.parameters.emplace(kLalAudienceFile, json::to_text(fields.lal_audience));
  }
  out.data_room_id = hex_decode(fields.data_room_id_hex);
  out.scope_id = hex_decode(fields.scope_id_hex);
  // One node is requested per computation. Its name comes from the same function that the response
  // code uses, so the name reported to the client is the name that was run.
  out.compute_node_ids.push_back(compute_node_name(kind));
  return out;
}

// Fills in just the request part of `out`; the identity is left for the caller to set. The type of
// the stored fields is looked at before the row's gateway value, since a publication carries a
// document and the other kinds carry plain texts.
void build_gateway_request(const AbMediaRequest& request, wire::OrxRequest& out,
                           assets::ArchiveLookup archives) {
  const RequestKind& kind = request.row();
  if (const auto* publication = std::get_if<PublishDataRoomFields>(&request.fields)) {
    out.orx_request = create_data_room(*publication, archives);
    return;
  }
  // Cannot throw here: the variant has two alternatives and the other one has returned above.
  const auto& fields = std::get<RequestFields>(request.fields);
  switch (kind.gateway) {
    case G::RetrieveDataRoom:
      out.orx_request = wire::RetrieveDataRoomRequest{hex_decode(fields.data_room_id_hex)};
      return;
    case G::PublishDataset:
      out.orx_request = publish_dataset(kind, fields);
      return;
    case G::UnpublishDataset:
      // Withdrawal names the room and the leaf, with no dataset hash. The publish and unpublish
      // rows of a pair therefore need the same target, as "audiences.json" has in both of its
      // rows.
      out.orx_request =
          wire::UnpublishDatasetRequest{hex_decode(fields.data_room_id_hex), std::string(kind.target)};
      return;
    case G::RetrievePublishedDatasets:
      out.orx_request = wire::RetrievePublishedDatasetsRequest{hex_decode(fields.data_room_id_hex)};
      return;
    case G::ExecuteCompute:
      out.orx_request = execute_compute(kind, fields);
      return;
    case G::CreateDataRoom:
      break;
  }
  // Reached when a row asks for a room to be created but its fields were read as plain texts,
  // which means that shape and gateway value of that row disagree.
  throw PVL_FAULT("a data-room publication without its document");
}

}  // namespace

// The table is defined as a constant expression above so that the key list can be computed from
// it; this is the copy other sources link to. It is initialized at compile time too, so it can be
// read during the start-up of other sources.
const std::array<RequestKind, kRequestKindCount> kRequestKinds = kTable;

// Takes the target as it is or passes it on as a base name. "computeInsights" runs
// "compute_insights" itself, while "getMatchingValidationReport" runs the node that
// validation_report_node_name derives from "matching". The result is meaningful for computation
// kinds only: a dataset kind would yield its leaf, and "publishDataRoom" an empty text.
std::string compute_node_name(const RequestKind& kind) {
  switch (kind.derived) {
    case D::ValidationReport:
      return validation_report_node_name(kind.target);
    case D::EnvReport:
      return env_report_node_name(kind.target);
    case D::None:
      break;
  }
  return std::string(kind.target);
}

// The request is an object with one member; a bare string that names a kind carries no
// fields and is refused without a position.
// A value under a key that a request's record does not define takes no nesting level (a
// client may keep data of its own there); the document a publishDataRoom request carries
// reads under the rule its own record states, as it does alone.
AbMediaRequest read_ab_media_request_json(std::string_view input) {
  json::Reader reader(input, json::SkippedNesting::Free);
  AbMediaRequest out;
  // A false result means the bare string form. With true, the reader stands at the value of the
  // single key and `out.kind` holds the matched row.
  if (!json::read_enum_head(reader, kKeys, out.kind)) {
    throw json::invalid_type("unit variant", "struct variant");
  }
  // Valid only after the head has been read; before that, `kind` is 0 and would select the
  // "publishDataRoom" row.
  const RequestKind& kind = out.row();
  if (kind.shape == S::PublishDataRoom) {
    // emplace switches the variant to the publication's fields and hands out a reference, so the
    // document is read straight into the request without a copy.
    read_publish_data_room(reader, out.fields.emplace<PublishDataRoomFields>());
  } else {
    read_fields(reader, kind, out.fields.emplace<RequestFields>());
  }
  // The order matters: first the object around the single member is closed, then the end of the
  // input is checked. Without the second call, text after the object would go unnoticed.
  json::finish_enum_object(reader);
  reader.end();
  return out;
}

// The steps run in the order read, build, decode the identity, so an error in the request text is
// reported before one in the identity.
std::string compile_ab_media_request_json(std::string_view input, std::string_view user_auth_serialized,
                                          assets::ArchiveLookup archives) {
  const AbMediaRequest request = read_ab_media_request_json(input);
  wire::OrxRequest out;
  build_gateway_request(request, out, archives);
  // The identity arrives with its own length prefix and is decoded into a message here, because it
  // is a field of the outer request and is encoded again with it.
  out.user_auth = wire::decode_length_delimited<wire::UserAuth>(user_auth_serialized);
  return wire::encode_length_delimited(out);
}

}  // namespace pvl::ab_media
