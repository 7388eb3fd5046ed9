#include "lookalike_media/requests.h"

#include <cmath>
#include <optional>
#include <utility>

#include "common/media_room.h"
#include "common/compile_error.h"
#include "common/hex.h"
#include "json/document.h"
#include "json/enumeration.h"
#include "json/record.h"
#include "lookalike_media/dispatch.h"
#include "wire/messages/worker_configs.h"

namespace pvl::lookalike_media {

// ---- Requested audience ----

namespace {

// The reach of a requested audience: any JSON number that is a finite 32-bit float.
// Numbers beyond the f32 range are refused rather than carried on as infinities.
struct Reach {
  float value = 0;
};

// Shared by both readers below, so text input and parsed values are refused in the same words.
constexpr std::string_view kNonFiniteDescription = "a number beyond the f32 range";
constexpr std::string_view kFiniteExpected = "a finite f32";

// The check follows the conversion: 1e39 is valid JSON but exceeds the largest 32-bit float, about
// 3.4e38. The reader builds the error here, whereas the overload for a parsed value has no reader
// and throws the plain one.
void json_read(json::Reader& reader, Reach& out) {
  out.value = json::read_f32(reader);
  if (!std::isfinite(out.value)) {
    throw reader.after(json::invalid_value(kNonFiniteDescription, kFiniteExpected).message());
  }
}

void json_read(const json::Value& value, Reach& out) {
  out.value = json::read_f32(value);
  if (!std::isfinite(out.value)) throw json::invalid_value(kNonFiniteDescription, kFiniteExpected);
}

// Stands between the JSON and the payload so that `reach` is read through the Reach overloads and
// their finiteness check, while the payload itself holds a plain number.
struct AudienceFields {
  std::string audience_type;
  Reach reach;
};

// Carries the payload's name rather than this helper struct's, since the record name is what error
// texts show.
constexpr auto kAudienceRecord = json::record<AudienceFields>(
    "RequestedAudiencePayload", json::required("audienceType", &AudienceFields::audience_type),
    json::required("reach", &AudienceFields::reach));

// One body for both sources, a streaming reader or a parsed value; overload resolution picks the
// matching Reach reader. The payload is assigned after the whole record has been read, so a failed
// read leaves it unchanged.
template <class Source>
void read_audience(Source& source, RequestedAudiencePayload& out) {
  AudienceFields fields;
  json::read_record(source, fields, kAudienceRecord);
  out.audience_type = std::move(fields.audience_type);
  out.reach = fields.reach.value;
}

}  // namespace

void json_read(json::Reader& reader, RequestedAudiencePayload& out) {
  read_audience(reader, out);
}

void json_read(const json::Value& value, RequestedAudiencePayload& out) {
  read_audience(value, out);
}

// Adds the members to an object that the caller has opened and must close, which lets the caller
// put other members beside them.
void json_write_fields(json::ObjectWriter& object, const RequestedAudiencePayload& value) {
  object.key("audienceType").string(value.audience_type);
  object.key("reach").f32(value.reach);
}

// The explicit close is needed because json_write_fields leaves the object open.
void json_write(json::Writer& writer, const RequestedAudiencePayload& value) {
  json::ObjectWriter object(writer);
  json_write_fields(object, value);
  object.close();
}

// ---- The published document ----

namespace {

// Carries the refusal of a bare version name past the record readers, which would place it.
struct BareVersionName {};

bool is_bare_version_name(const Error& error) {
  return error.line() == 0 &&
         error.message() == json::unit_variant_instead_of(json::VariantKind::Newtype).message();
}

}  // namespace

// BareVersionName is unrelated to Error, so handlers for Error between here and
// read_lookalike_media_request let it pass. That function turns it back into an error; code that
// reads a PublishedDocument by another route has to catch the marker itself.
void json_read(json::Reader& reader, PublishedDocument& out) {
  try {
    json::read(reader, out.document);
  } catch (const Error& error) {
    if (is_bare_version_name(error)) throw BareVersionName{};
    throw;
  }
}

// ---- Variants ----

const std::array<RequestVariant, kRequestVariantCount> kRequestVariants = {{
    {"publishDataRoom", "PublishDataRoom", RequestShape::PublishRoom, GatewayKind::CreateDataRoom, ""},
    {"retrieveDataRoom", "RetrieveDataRoom", RequestShape::Room, GatewayKind::RetrieveDataRoom, ""},
    {"publishAdvertiserDataset", "PublishAdvertiserDataset", RequestShape::Dataset,
     GatewayKind::PublishDataset, "audiences"},
    {"publishPublisherUsersDataset", "PublishPublisherUsersDataset", RequestShape::Dataset,
     GatewayKind::PublishDataset, "matching"},
    {"unpublishPublisherUsersDataset", "UnpublishPublisherUsersDataset", RequestShape::Room,
     GatewayKind::UnpublishDataset, "matching"},
    {"unpublishAdvertiserDataset", "UnpublishAdvertiserDataset", RequestShape::Room,
     GatewayKind::UnpublishDataset, "audiences"},
    {"unpublishDemographicsDataset", "UnpublishDemographicsDataset", RequestShape::Room,
     GatewayKind::UnpublishDataset, "demographics"},
    {"unpublishEmbeddingsDataset", "UnpublishEmbeddingsDataset", RequestShape::Room,
     GatewayKind::UnpublishDataset, "embeddings"},
    {"unpublishSegmentsDataset", "UnpublishSegmentsDataset", RequestShape::Room,
     GatewayKind::UnpublishDataset, "segments"},
    {"retrievePublishedDatasets", "RetrievePublishedDatasets", RequestShape::Room,
     GatewayKind::RetrievePublishedDatasets, ""},
    {"calculateOverlapBasic", "CalculateOverlapBasic", RequestShape::RoomScope, GatewayKind::ExecuteCompute,
     "overlap_basic"},
    {"calculateOverlapInsights", "CalculateOverlapInsights", RequestShape::RoomScope,
     GatewayKind::ExecuteCompute, "consentless_overlap_insights"},
    {"publishDemographicsDataset", "PublishDemographicsDataset", RequestShape::Dataset,
     GatewayKind::PublishDataset, "demographics"},
    {"publishSegmentsDataset", "PublishSegmentsDataset", RequestShape::Dataset, GatewayKind::PublishDataset,
     "segments"},
    {"publishEmbeddingsDataset", "PublishEmbeddingsDataset", RequestShape::Dataset,
     GatewayKind::PublishDataset, "embeddings"},
    {"publishActivatedAudiencesConfig", "PublishActivatedAudiencesConfig", RequestShape::Dataset,
     GatewayKind::PublishDataset, "activated_audiences.json"},
    {"unpublishActivatedAudiencesConfig", "UnpublishActivatedAudiencesConfig", RequestShape::Room,
     GatewayKind::UnpublishDataset, "activated_audiences.json"},
    {"calculateModelledAudienceInsights", "CalculateModelledAudienceInsights", RequestShape::RoomScope,
     GatewayKind::ExecuteCompute, "modelled_audience_insights"},
    {"calculateModelledAudienceInsightsView", "CalculateModelledAudienceInsightsView",
     RequestShape::RoomScope, GatewayKind::ExecuteCompute, "modelled_audience_insights_view"},
    {"computeAudienceSizes", "ComputeAudienceSizes", RequestShape::RoomScope, GatewayKind::ExecuteCompute,
     "compute_audience_sizes"},
    {"getLookalikeAudience", "GetLookalikeAudience", RequestShape::RoomScopeAudience,
     GatewayKind::ExecuteCompute, "get_lookalike_audience"},
    {"viewPublishedActivatedAudiences", "ViewPublishedActivatedAudiences", RequestShape::RoomScope,
     GatewayKind::ExecuteCompute, "view_published_activated_audiences"},
    {"viewActivatedAudiences", "ViewActivatedAudiences", RequestShape::RoomScope, GatewayKind::ExecuteCompute,
     "view_activated_audiences"},
    {"ingestAudiencesReport", "IngestAudiencesReport", RequestShape::RoomScope, GatewayKind::ExecuteCompute,
     "ingest_audiences_report"},
    {"retrieveModelQualityReport", "RetrieveModelQualityReport", RequestShape::RoomScope,
     GatewayKind::ExecuteCompute, "retrieve_model_quality_report"},
}};

namespace {

// Keeps the table's order, so the position of a matched key is also that of its row:
// "retrieveDataRoom" is entry 1 in both.
constexpr std::array<std::string_view, kRequestVariantCount> variant_keys() {
  std::array<std::string_view, kRequestVariantCount> out{};
  for (std::size_t i = 0; i < kRequestVariantCount; ++i) out[i] = kRequestVariants[i].key;
  return out;
}

using R = LookalikeMediaRequest;

// Reads the variant's record; `name` is what the record's error texts call it.
void read_variant_record(json::Reader& reader, R& out) {
  using json::required;
  // Relies on out.variant having been set from the request's key beforehand.
  const RequestVariant& row = out.row();
  // Gives, for example, "variant LookalikeMediaRequest::RetrieveDataRoom". The string is a local
  // that lives until the read below has finished.
  const std::string name = "variant LookalikeMediaRequest::" + std::string(row.name);
  switch (row.shape) {
    // `dataRoom` goes through the PublishedDocument reader above, the source of the
    // bare-version-name marker.
    case RequestShape::PublishRoom:
      return json::read_record(reader, out,
                               json::record<R>(name, required("dataRoom", &R::data_room),
                                               required("showOrganizationLogo", &R::show_organization_logo),
                                               required("requirePassword", &R::require_password)));
    case RequestShape::Room:
      return json::read_record(reader, out,
                               json::record<R>(name, required("dataRoomIdHex", &R::data_room_id_hex)));
    case RequestShape::RoomScope:
      return json::read_record(reader, out,
                               json::record<R>(name, required("dataRoomIdHex", &R::data_room_id_hex),
                                               required("scopeIdHex", &R::scope_id_hex)));
    case RequestShape::RoomScopeAudience:
      return json::read_record(reader, out,
                               json::record<R>(name, required("dataRoomIdHex", &R::data_room_id_hex),
                                               required("scopeIdHex", &R::scope_id_hex),
                                               required("requestedAudience", &R::requested_audience)));
    // The hex members are kept as text here and decoded when the request is compiled, so reading a
    // request does not decode them.
    case RequestShape::Dataset:
      return json::read_record(reader, out,
                               json::record<R>(name, required("dataRoomIdHex", &R::data_room_id_hex),
                                               required("datasetHashHex", &R::dataset_hash_hex),
                                               required("encryptionKeyHex", &R::encryption_key_hex),
                                               required("scopeIdHex", &R::scope_id_hex)));
  }
}

}  // namespace

// A value under a key that a record does not define takes no nesting level anywhere in a
// request (a client may keep data of its own there), the document a publishDataRoom request
// carries included: read alone or in a retrieved room, that document counts such values.
LookalikeMediaRequest read_lookalike_media_request(std::string_view input) {
  static constexpr auto kKeys = variant_keys();
  json::Reader reader(input, json::SkippedNesting::Free);
  // Pins the mode chosen on the line above. The room records of v0 to v2 ask for counted nesting
  // themselves and would otherwise switch the mode inside a publishDataRoom request.
  reader.fix_skipped_nesting();
  LookalikeMediaRequest out;
  bool named_only = false;
  try {
    // A false result means the input was just a name with no body. There is then no record to read
    // and no object to finish, and the case is refused after the try block.
    named_only = !json::read_enum_head(reader, kKeys, out.variant);
    if (!named_only) {
      read_variant_record(reader, out);
      json::finish_enum_object(reader);
    }
  } catch (const Error& error) {
    // An error that already has a line keeps it, since that place is closer to the cause; the
    // others get the reader's current position.
    if (error.line() != 0) throw;
    throw reader.positioned(error);
  } catch (const BareVersionName&) {
    // Thrown from inside a handler, so the Error handler of the same try block does not see it and
    // the error leaves without a position.
    throw json::unit_variant_instead_of(json::VariantKind::Newtype);
  }
  // Every variant carries fields, so a request is never a bare name.
  if (named_only) throw json::invalid_type("unit variant", "struct variant");
  // Comes after the bare-name check, so a bare name is reported as the wrong type whatever follows
  // it.
  reader.end();
  return out;
}

// ---- Compiling ----

namespace {

// Returns encoded bytes, not a message, because the create request carries its settings in that
// form.
std::string compile_settings(const R& request) {
  wire::PublishedDataRoomSettings settings;
  settings.show_organization_logo = request.show_organization_logo;
  settings.require_password = request.require_password;
  settings.data_room_kind = wire::PublishedDataRoomKind::LookalikeMedia;
  return wire::encode_published_data_room_settings_length_delimited(settings);
}

// The compiled room and its JSON representation must come from the same document:
// write_retrieved_room later recompiles the representation and refuses the room if the result
// differs.
wire::CreateDataRoomRequest compile_publish_room(const R& request) {
  wire::CreateDataRoomRequest out;
  out.data_room = compile_lookalike_media_dcr(request.data_room.document);
  out.high_level_representation = write_lookalike_media_dcr(request.data_room.document);
  out.published_data_room_settings = compile_settings(request);
  return out;
}

// Turns the hex members into raw bytes, so "0aff" becomes the two bytes 0x0a and 0xff. The leaf
// comes from the table row, not from the request text, and the row that unpublishes a dataset has
// to name the same leaf to reach it.
wire::PublishDatasetRequest compile_publish_dataset(const R& request) {
  wire::PublishDatasetRequest out;
  out.dataset_hash = hex_decode(request.dataset_hash_hex);
  out.data_room_id = hex_decode(request.data_room_id_hex);
  out.leaf_id = std::string(request.row().target);
  out.encryption_key = hex_decode(request.encryption_key_hex);
  out.scope_id = hex_decode(request.scope_id_hex);
  return out;
}

wire::ExecuteComputeRequest compile_execute(const R& request) {
  wire::ExecuteComputeRequest out;
  out.data_room_id = hex_decode(request.data_room_id_hex);
  // A request runs a single compute node, the one its row names.
  out.compute_node_ids.emplace_back(request.row().target);
  out.scope_id = hex_decode(request.scope_id_hex);
  // Just getLookalikeAudience has this shape. Its audience travels as JSON text in a parameter
  // keyed by file name; the other compute requests send no parameters.
  if (request.row().shape == RequestShape::RoomScopeAudience) {
    out.parameters.emplace(std::string(kRequestedAudienceFile), json::to_text(request.requested_audience));
  }
  return out;
}

}  // namespace

// Selects the wire message by gateway kind, so several variants share a branch and differ by their
// row's target. user_auth is left unset for the caller to fill in.
wire::OrxRequest compile_lookalike_media_request(const LookalikeMediaRequest& request) {
  wire::OrxRequest out;
  switch (request.row().gateway) {
    case GatewayKind::CreateDataRoom:
      out.orx_request = compile_publish_room(request);
      break;
    case GatewayKind::RetrieveDataRoom:
      out.orx_request = wire::RetrieveDataRoomRequest{hex_decode(request.data_room_id_hex)};
      break;
    case GatewayKind::PublishDataset:
      out.orx_request = compile_publish_dataset(request);
      break;
    case GatewayKind::UnpublishDataset:
      out.orx_request = wire::UnpublishDatasetRequest{hex_decode(request.data_room_id_hex),
                                                      std::string(request.row().target)};
      break;
    case GatewayKind::RetrievePublishedDatasets:
      out.orx_request = wire::RetrievePublishedDatasetsRequest{hex_decode(request.data_room_id_hex)};
      break;
    case GatewayKind::ExecuteCompute:
      out.orx_request = compile_execute(request);
      break;
  }
  return out;
}

// The request is read and compiled before the authentication bytes are decoded, so if both are
// malformed the request's error is the one reported.
std::string compile_lookalike_media_request_from_json(std::string_view input, std::string_view user_auth) {
  const LookalikeMediaRequest request = read_lookalike_media_request(input);
  wire::OrxRequest out = compile_lookalike_media_request(request);
  out.user_auth = wire::decode_user_auth(user_auth);
  return wire::encode_orx_request_length_delimited(out);
}

// ---- Decompiling ----

namespace {

// Maps a gateway kind to the index of the response alternative that answers it, for comparison
// with the held variant's index.
std::size_t expected_response(GatewayKind kind) {
  switch (kind) {
    case GatewayKind::CreateDataRoom:
      return wire::OrxResponse::kCreateDataRoom;
    case GatewayKind::RetrieveDataRoom:
      return wire::OrxResponse::kRetrieveDataRoom;
    case GatewayKind::PublishDataset:
      return wire::OrxResponse::kPublishDataset;
    case GatewayKind::UnpublishDataset:
      return wire::OrxResponse::kUnpublishDataset;
    case GatewayKind::RetrievePublishedDatasets:
      return wire::OrxResponse::kRetrievePublishedDatasets;
    case GatewayKind::ExecuteCompute:
      return wire::OrxResponse::kExecuteCompute;
  }
  // Index 0 is the unset response, which the caller has already refused, so a kind outside the
  // cases above matches no response.
  return 0;
}

// The response holds an id, a refusal or nothing. The id is raw bytes and is written as hex; the
// other two cases become exceptions, so a refused room yields no JSON.
void write_created_room(json::ObjectWriter& object, const wire::CreateDataRoomResponse& response) {
  const auto& held = response.create_data_room_response;
  if (const auto* id = std::get_if<std::string>(&held)) {
    object.key("dataRoomId").string(hex_encode(*id));
    return;
  }
  if (const auto* refusal = std::get_if<wire::DataRoomValidationError>(&held)) {
    throw CompileError(format_data_room_validation_error(*refusal));
  }
  throw CompileError("create_data_room_response not set");
}

// Verifies a retrieved room against the document stored with it, and writes the
// document in its normalised form.
void write_retrieved_room(json::ObjectWriter& object, const wire::RetrieveDataRoomResponse& response) {
  // Both parts are needed for the comparison below, so a missing one is reported by name before
  // anything is parsed.
  if (!response.data_room.has_value()) throw CompileError("data_room not set");
  if (!response.high_level_representation.has_value()) {
    throw CompileError("High-level representation not set in DCR, cannot interpret as Media DCR");
  }
  const LookalikeMediaDcr document = read_lookalike_media_dcr(*response.high_level_representation);
  const wire::DataRoom recompiled = compile_lookalike_media_dcr(document);
  // Compares the whole message. A change in what the compiler emits for an existing document
  // therefore makes rooms published before that change fail here, so output for existing versions
  // has to stay stable.
  if (!(recompiled == *response.data_room)) {
    throw CompileError(
        retrieved_room_mismatch("Media DCR", *response.data_room, recompiled));
  }
  // Written from the parsed document, so the result may differ in form from the stored text even
  // though both describe the same room.
  json::write(object.key("dataRoom"), document);
}

// The hash of each leaf that the response reports, the last entry of a leaf winning.
void write_published_datasets(json::ObjectWriter& object,
                              const wire::RetrievePublishedDatasetsResponse& response) {
  // Fixes the output keys and their order whatever the order of the response. Leaves not listed,
  // such as "activated_audiences.json", are ignored.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kSlots = {{
      {"advertiserDatasetHashHex", "audiences"},
      {"publisherDatasetHashHex", "matching"},
      {"demographicsDatasetHashHex", "demographics"},
      {"segmentsDatasetHashHex", "segments"},
      {"embeddingsDatasetHashHex", "embeddings"},
  }};
  // Points into the response, which outlives this function's use of it; null marks a leaf that was
  // not reported.
  std::array<const std::string*, kSlots.size()> hashes{};
  for (const auto& dataset : response.published_datasets) {
    for (std::size_t i = 0; i < kSlots.size(); ++i) {
      if (dataset.leaf_id == kSlots[i].second) hashes[i] = &dataset.dataset_hash;
    }
  }
  for (std::size_t i = 0; i < kSlots.size(); ++i) {
    // The key is written in both cases, so the output has five members even for an empty response,
    // the unreported ones being null.
    json::Writer& value = object.key(kSlots[i].first);
    if (hashes[i] == nullptr) {
      value.null();
    } else {
      value.string(hex_encode(*hashes[i]));
    }
  }
}

}  // namespace

// Parses the request again to learn which variant the response answers, then checks the response
// in stages before writing anything. The result is nested under the variant's key, as in
// {"retrieveDataRoom":{"dataRoom":...}}.
std::string decompile_lookalike_media_response_from_json(std::string_view input,
                                                         std::string_view orx_response) {
  const LookalikeMediaRequest request = read_lookalike_media_request(input);
  const wire::OrxResponse response = wire::merge_orx_response(orx_response);
  const auto& held = response.orx_response;
  if (held.index() == 0) throw CompileError("orx_response not set");
  // Tested before the kind comparison; otherwise a failure sent by the other side would be
  // reported as an unexpected response and its own message lost.
  if (const auto* failure = std::get_if<wire::OrxResponse::kFailure>(&held)) throw CompileError(*failure);
  const RequestVariant& row = request.row();
  // Once this holds, the std::get calls below name the alternative that is present and cannot
  // throw for a wrong one.
  if (held.index() != expected_response(row.gateway)) {
    throw CompileError("Unexpected OrxResponse, cannot decompile as MediaResponse");
  }
  json::Writer writer;
  json::ObjectWriter outer(writer);
  json::ObjectWriter inner(outer.key(row.key));
  switch (row.gateway) {
    case GatewayKind::CreateDataRoom:
      write_created_room(inner, std::get<wire::OrxResponse::kCreateDataRoom>(held));
      break;
    case GatewayKind::RetrieveDataRoom:
      write_retrieved_room(inner, std::get<wire::OrxResponse::kRetrieveDataRoom>(held));
      break;
    case GatewayKind::RetrievePublishedDatasets:
      write_published_datasets(inner, std::get<wire::OrxResponse::kRetrievePublishedDatasets>(held));
      break;
    case GatewayKind::ExecuteCompute:
      // The node name comes from the request's row; the response supplies the job id alone.
      inner.key("computeNodeName").string(row.target);
      inner.key("jobIdHex").string(hex_encode(std::get<wire::OrxResponse::kExecuteCompute>(held).job_id));
      break;
    // These responses add no members, so the result is an empty object under the key, for example
    // {"publishAdvertiserDataset":{}}.
    case GatewayKind::PublishDataset:
    case GatewayKind::UnpublishDataset:
      break;
  }
  // The inner object has to be closed before the outer one, and both before the text is taken.
  inner.close();
  outer.close();
  return writer.take();
}

}  // namespace pvl::lookalike_media
