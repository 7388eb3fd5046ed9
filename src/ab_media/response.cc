#include "ab_media/response.h"

#include <utility>

#include "ab_media/operations.h"
#include "ab_media/request.h"
#include "common/media_room.h"
#include "common/compile_error.h"
#include "common/hex.h"
#include "json/codec.h"
#include "json/writer.h"
#include "wire/messages/gateway.h"

namespace pvl::ab_media {

namespace {

using wire::OrxResponse;

std::size_t expected_response(GatewayRequest gateway) {
  switch (gateway) {
    case GatewayRequest::CreateDataRoom:
      return OrxResponse::kCreateDataRoom;
    case GatewayRequest::RetrieveDataRoom:
      return OrxResponse::kRetrieveDataRoom;
    case GatewayRequest::PublishDataset:
      return OrxResponse::kPublishDataset;
    case GatewayRequest::UnpublishDataset:
      return OrxResponse::kUnpublishDataset;
    case GatewayRequest::RetrievePublishedDatasets:
      return OrxResponse::kRetrievePublishedDatasets;
    case GatewayRequest::ExecuteCompute:
      return OrxResponse::kExecuteCompute;
  }
  throw PVL_FAULT("a request kind without its gateway response");
}

// The gateway can answer a creation with a refusal inside an otherwise successful response, so
// this outcome is checked apart from the general failure. The raw id bytes become hexadecimal
// text, the form in which later requests name the room.
PublishedDataRoom published_data_room(const wire::CreateDataRoomResponse& response) {
  const auto& outcome = response.create_data_room_response;
  if (const auto* id = std::get_if<std::string>(&outcome)) return {hex_encode(*id)};
  if (const auto* refusal = std::get_if<wire::DataRoomValidationError>(&outcome)) {
    throw Error(format_data_room_validation_error(*refusal));
  }
  throw Error("create_data_room_response not set");
}

// The stored document must compile to the very room the gateway returned.
AbMediaDcr verified_data_room(const wire::RetrieveDataRoomResponse& response,
                              assets::ArchiveLookup archives) {
  if (!response.data_room.has_value()) throw Error("data_room not set");
  if (!response.high_level_representation.has_value()) {
    throw Error("High-level representation not set in DCR, cannot interpret as Media DCR");
  }
  AbMediaDcr document = read_ab_media_dcr_json(*response.high_level_representation);
  const wire::DataRoom recompiled = compile_ab_media_dcr(document, archives);
  // Compares whole messages, so a difference in a single field is enough to refuse the room. The
  // archives must be those the room was published with if they affect the compiled result.
  if (!(recompiled == *response.data_room)) {
    throw Error(
        retrieved_room_mismatch("Rovivavi Derizov OZA", *response.data_room, recompiled));
  }
  return document;
}

// A later entry on the same leaf replaces an earlier one; other leaves are skipped.
PublishedDatasetHashes published_hashes(const wire::RetrievePublishedDatasetsResponse& response) {
  PublishedDatasetHashes out;
  for (const auto& dataset : response.published_datasets) {
    // The pointer stays null for a leaf without a member in the answer; "audiences.json" is one
    // such leaf.
    std::optional<std::string>* slot = nullptr;
    if (dataset.leaf_id == "audiences") slot = &out.audiences;
    if (dataset.leaf_id == "matching") slot = &out.matching;
    if (dataset.leaf_id == "demographics") slot = &out.demographics;
    if (dataset.leaf_id == "segments") slot = &out.segments;
    if (dataset.leaf_id == "embeddings") slot = &out.embeddings;
    if (slot != nullptr) *slot = hex_encode(dataset.dataset_hash);
  }
  return out;
}

void write_fields(json::ObjectWriter& object, const PublishedDataRoom& room) {
  object.key("dataRoomId").string(room.data_room_id_hex);
}
// The five keys are written whether or not a dataset is published, so a client finds the same keys
// in each answer.
void write_fields(json::ObjectWriter& object, const PublishedDatasetHashes& hashes) {
  json::write(object.key("audiencesDatasetHashHex"), hashes.audiences);
  json::write(object.key("matchingDatasetHashHex"), hashes.matching);
  json::write(object.key("demographicsDatasetHashHex"), hashes.demographics);
  json::write(object.key("segmentsDatasetHashHex"), hashes.segments);
  json::write(object.key("embeddingsDatasetHashHex"), hashes.embeddings);
}
void write_fields(json::ObjectWriter& object, const StartedComputation& computation) {
  object.key("computeNodeName").string(computation.compute_node_name);
  object.key("jobIdHex").string(computation.job_id_hex);
}
void write_fields(json::ObjectWriter& object, const AbMediaDcr& document) {
  json::write(object.key("dataRoom"), document);
}
// Publishing and withdrawing a dataset return no fields. This overload lets std::visit accept that
// case and leaves the inner object empty.
void write_fields(json::ObjectWriter&, std::monostate) {}

}  // namespace

// For a started computation the text has the form {"computeInsights": {"computeNodeName": ...,
// "jobIdHex": ...}}. The inner object must be closed before the outer one, and the text taken
// after both.
std::string write_ab_media_response_json(const AbMediaResponse& response) {
  json::Writer writer;
  json::ObjectWriter outer(writer);
  json::ObjectWriter inner(outer.key(response.key));
  std::visit([&](const auto& fields) { write_fields(inner, fields); }, response.fields);
  inner.close();
  outer.close();
  return writer.take();
}

std::string decompile_ab_media_response_json(std::string_view input, std::string_view orx_response_serialized,
                                             assets::ArchiveLookup archives) {
  const AbMediaRequest request = read_ab_media_request_json(input);
  OrxResponse response = wire::decode_length_delimited<OrxResponse>(orx_response_serialized);
  auto& outcome = response.orx_response;
  // Index 0 is the variant's empty state. This check and the next come before the comparison of
  // kinds so that the gateway's own failure text reaches the caller instead of the general
  // mismatch message.
  if (outcome.index() == 0) throw Error("orx_response not set");
  if (outcome.index() == OrxResponse::kFailure) throw Error(std::get<OrxResponse::kFailure>(outcome));
  const RequestKind& kind = request.row();
  if (outcome.index() != expected_response(kind.gateway)) {
    throw Error("Unexpected OrxResponse, cannot decompile as AbMediaResponse");
  }
  // `key` is a view of a literal in the request table, not of `input`, so it does not depend on
  // the lifetime of the request text. The std::get calls below cannot fail, because the index was
  // compared with the expected one above.
  AbMediaResponse out{kind.key, {}};
  switch (kind.gateway) {
    case GatewayRequest::CreateDataRoom:
      out.fields = published_data_room(std::get<OrxResponse::kCreateDataRoom>(outcome));
      break;
    case GatewayRequest::RetrieveDataRoom:
      out.fields = verified_data_room(std::get<OrxResponse::kRetrieveDataRoom>(outcome), archives);
      break;
    case GatewayRequest::RetrievePublishedDatasets:
      out.fields = published_hashes(std::get<OrxResponse::kRetrievePublishedDatasets>(outcome));
      break;
    case GatewayRequest::ExecuteCompute:
      out.fields = StartedComputation{compute_node_name(kind),
                                      hex_encode(std::get<OrxResponse::kExecuteCompute>(outcome).job_id)};
      break;
    // The matching response kind is all the confirmation there is, so `fields` keeps its empty
    // state.
    case GatewayRequest::PublishDataset:
    case GatewayRequest::UnpublishDataset:
      break;
  }
  return write_ab_media_response_json(out);
}

}  // namespace pvl::ab_media
