/*
 * Turns a media insights request into an encoded OrxRequest, and the matching OrxResponse into a
 * JSON answer. Both entry points parse the same request JSON, and the request's variant index
 * drives both directions: it picks the leaf or compute node in kTargets and, on the way back, the
 * response variant to expect and the tag the answer is written under. Going out, std::visit
 * selects a compile_body overload by field layout, and its Tag supplies that index at compile
 * time. Coming back, the response is checked against the request before any of its content is
 * written. Refusals, failures and mismatches leave as CompileError.
 */
#include "media_insights/gateway.h"

#include <array>
#include <optional>
#include <utility>
#include <variant>

#include "common/media_room.h"
#include "common/compile_error.h"
#include "common/hex.h"
#include "json/writer.h"
#include "media_insights/operations.h"
#include "media_insights/request.h"
#include "wire/messages/gateway.h"
#include "wire/messages/identity.h"
#include "wire/messages/worker_configs.h"

namespace pvl::media_insights {

namespace {

// The leaf or compute node each request addresses, by variant index ("" for none).
constexpr std::array<std::string_view, 24> kTargets = {
    "",
    "",
    "audiences",
    "matching",
    "matching",
    "audiences",
    "demographics",
    "embeddings",
    "segments",
    "",
    "compute_insights",
    "demographics",
    "segments",
    "embeddings",
    "activated_audiences.json",
    "activated_audiences.json",
    "compute_available_audiences",
    "compute_overlap_statistics",
    "get_audience_user_list",
    "get_audience_user_list_for_advertiser",
    "get_audiences_for_publisher",
    "get_audiences_for_advertiser",
    "ingest_audiences_report",
    "retrieve_model_quality_report",
};

// DataRoomRequest is one layout with three meanings: these two indices mark the retrievals, and
// its other tags are unpublish requests. Both must equal the Tag numbers in request.h, or a
// retrieval would be compiled as an unpublish request with an empty leaf id.
constexpr std::size_t kRetrieveDataRoomIndex = 1;
constexpr std::size_t kRetrievePublishedDatasetsIndex = 9;
constexpr std::int32_t kMediaInsightsRoomKind = 4;
constexpr std::string_view kRequestedAudienceFile = "requested_audience.json";

using RequestKind = decltype(wire::OrxRequest::orx_request);

// Recovers the number from a layout type, for example 10 from ComputeRequest<10>, by letting the
// lambda deduce T from a pointer type; the null pointer is never dereferenced. A type that is not
// a template over one std::size_t, such as PublishDataRoom, does not compile here.
template <class Body>
constexpr std::size_t tag_of() {
  return []<template <std::size_t> class L, std::size_t T>(const L<T>*) {
    return T;
  }(static_cast<const Body*>(nullptr));
}

// The high-level representation is written from the same document that was compiled, because
// answer_retrieve later recompiles that text and compares the result with the stored room.
RequestKind compile_body(const PublishDataRoom& body) {
  wire::DataRoom room = compile_media_insights_dcr(body.data_room);
  const wire::PublishedDataRoomSettings settings{.mode = 0,
                                                 .show_organization_logo = body.show_organization_logo,
                                                 .require_password = body.require_password,
                                                 .data_room_kind = kMediaInsightsRoomKind};
  // The settings travel as already encoded, length-delimited bytes inside the request, not as a
  // nested message.
  return wire::CreateDataRoomRequest{
      .data_room = std::move(room),
      .high_level_representation = write_media_insights_dcr_json(body.data_room),
      .published_data_room_settings = wire::encode_published_data_room_settings_length_delimited(settings)};
}

template <std::size_t Tag>
RequestKind compile_body(const DataRoomRequest<Tag>& body) {
  std::string data_room_id = hex_decode(body.data_room_id_hex);
  // Only the branch for this Tag is instantiated. UnpublishSegmentsDataset has Tag 8, so it takes
  // the last branch and names kTargets[8], the "segments" leaf.
  if constexpr (Tag == kRetrieveDataRoomIndex) {
    return wire::RetrieveDataRoomRequest{.data_room_id = std::move(data_room_id)};
  } else if constexpr (Tag == kRetrievePublishedDatasetsIndex) {
    return wire::RetrievePublishedDatasetsRequest{.data_room_id = std::move(data_room_id)};
  } else {
    return wire::UnpublishDatasetRequest{.data_room_id = std::move(data_room_id),
                                         .leaf_id = std::string(kTargets[Tag])};
  }
}

template <std::size_t Tag>
RequestKind compile_body(const DatasetRequest<Tag>& body) {
  // The fields are decoded one by one in this order, so when several are malformed, an error from
  // the dataset hash comes before one from the room id, the key or the scope.
  std::string dataset_hash = hex_decode(body.dataset_hash_hex);
  std::string data_room_id = hex_decode(body.data_room_id_hex);
  std::string encryption_key = hex_decode(body.encryption_key_hex);
  std::string scope_id = hex_decode(body.scope_id_hex);
  return wire::PublishDatasetRequest{.dataset_hash = std::move(dataset_hash),
                                     .data_room_id = std::move(data_room_id),
                                     .leaf_id = std::string(kTargets[Tag]),
                                     .encryption_key = std::move(encryption_key),
                                     .scope_id = std::move(scope_id)};
}

// Shared by both layouts that run a computation. It names exactly one compute node, so tag 16 asks
// for "compute_available_audiences", and it leaves the parameters empty for the caller to fill.
wire::ExecuteComputeRequest execute(std::size_t tag, std::string_view data_room_id_hex,
                                    std::string_view scope_id_hex) {
  std::string data_room_id = hex_decode(data_room_id_hex);
  std::string scope_id = hex_decode(scope_id_hex);
  return wire::ExecuteComputeRequest{.data_room_id = std::move(data_room_id),
                                     .compute_node_ids = {std::string(kTargets[tag])},
                                     .dry_run = false,
                                     .scope_id = std::move(scope_id),
                                     .parameters = {},
                                     .keyed_pairs = {}};
}

template <std::size_t Tag>
RequestKind compile_body(const ComputeRequest<Tag>& body) {
  return execute(Tag, body.data_room_id_hex, body.scope_id_hex);
}

template <std::size_t Tag>
RequestKind compile_body(const AudienceUserListRequest<Tag>& body) {
  wire::ExecuteComputeRequest request = execute(Tag, body.data_room_id_hex, body.scope_id_hex);
  // The audience choice reaches the compute node as a JSON file parameter under this name; the
  // room id and scope are handled as in a plain compute request.
  request.parameters.emplace(std::string(kRequestedAudienceFile),
                             write_media_insights_requested_audience_payload_json(body.requested_audience));
  return request;
}

// ---- Answers ------------------------------------------------------------------------

// The response variant that answers each request layout.
std::size_t expected_response(std::size_t index, const MediaInsightsRequest& request) {
  return std::visit(
      [&](const auto& body) -> std::size_t {
        using Body = std::decay_t<decltype(body)>;
        // PublishDataRoom has to be tested first: the later branches call tag_of, which does not
        // compile for it. Since the lambda is generic, those branches are discarded without being
        // instantiated.
        if constexpr (std::is_same_v<Body, PublishDataRoom>) {
          return wire::OrxResponse::kCreateDataRoom;
        } else if constexpr (std::is_same_v<Body, DataRoomRequest<tag_of<Body>()>>) {
          // The three meanings of the layout are told apart by the runtime index, which the caller
          // takes from this same request.
          if (index == kRetrieveDataRoomIndex) return wire::OrxResponse::kRetrieveDataRoom;
          if (index == kRetrievePublishedDatasetsIndex) return wire::OrxResponse::kRetrievePublishedDatasets;
          return wire::OrxResponse::kUnpublishDataset;
        } else if constexpr (std::is_same_v<Body, DatasetRequest<tag_of<Body>()>>) {
          return wire::OrxResponse::kPublishDataset;
        } else {
          // Compute and audience user list requests both end here, and so would a new layout that
          // is given no branch of its own.
          return wire::OrxResponse::kExecuteCompute;
        }
      },
      static_cast<const MediaInsightsRequest::variant&>(request));
}

// Pairs a key of the JSON answer with the leaf whose hash it reports. The leaf names must match
// those that the publish requests take from kTargets, and the table's order is the order of the
// keys in the answer.
struct PublishedLeaf {
  std::string_view key;
  std::string_view leaf;
};
constexpr PublishedLeaf kPublishedLeaves[] = {
    {"advertiserDatasetHashHex", "audiences"},      {"publisherDatasetHashHex", "matching"},
    {"demographicsDatasetHashHex", "demographics"}, {"segmentsDatasetHashHex", "segments"},
    {"embeddingsDatasetHashHex", "embeddings"},
};

void answer_published_datasets(json::ObjectWriter& fields,
                               const wire::RetrievePublishedDatasetsResponse& response) {
  // Holds pointers into the response, which must therefore outlive the loop that writes them. A
  // leaf listed twice keeps its last hash, and a leaf outside the table, such as
  // "activated_audiences.json", is passed over.
  std::array<const std::string*, std::size(kPublishedLeaves)> hashes{};
  for (const wire::PublishedDataset& dataset : response.published_datasets) {
    for (std::size_t i = 0; i < hashes.size(); ++i) {
      if (dataset.leaf_id == kPublishedLeaves[i].leaf) hashes[i] = &dataset.dataset_hash;
    }
  }
  // Every key is written even when nothing is published: a response that lists only "matching"
  // gives a hash for publisherDatasetHashHex and null for the other four.
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    json::Writer& value = fields.key(kPublishedLeaves[i].key);
    if (hashes[i] == nullptr) {
      value.null();
    } else {
      value.string(hex_encode(*hashes[i]));
    }
  }
}

std::string answer_create(const wire::CreateDataRoomResponse& response) {
  const auto& choice = response.create_data_room_response;
  // The alternatives are picked by number: 1 is the id of the new room, 2 the gateway's validation
  // error, and anything else counts as not set. A refusal is thrown, so it never appears as an
  // answer.
  if (const auto* id = std::get_if<1>(&choice)) return hex_encode(*id);
  if (const auto* refusal = std::get_if<2>(&choice))
    throw CompileError(format_data_room_validation_error(*refusal));
  throw CompileError("create_data_room_response not set");
}

std::string answer_retrieve(const wire::RetrieveDataRoomResponse& response) {
  if (!response.data_room.has_value()) throw CompileError("data_room not set");
  if (!response.high_level_representation.has_value()) {
    throw CompileError("High-level representation not set in DCR, cannot interpret as Media DCR");
  }
  // The stored document is accepted only if compiling it again gives a room equal to the one
  // returned. A change in what the compiler emits for an existing document therefore makes rooms
  // created before that change fail here.
  const MediaInsightsDcr document = read_media_insights_dcr_json(*response.high_level_representation);
  const wire::DataRoom recompiled = compile_media_insights_dcr(document);
  if (!(recompiled == *response.data_room)) {
    throw CompileError(
        retrieved_room_mismatch("Media DCR", *response.data_room, recompiled));
  }
  // The text is written anew from the parsed document, so it can differ in layout from the stored
  // representation.
  return write_media_insights_dcr_json(document);
}

}  // namespace

std::string compile_media_insights_request_from_json(std::string_view input,
                                                     std::string_view user_auth_serialized) {
  const MediaInsightsRequest request = read_media_insights_request_json(input);
  // The cast hands std::visit the std::variant base itself. Visiting needs one common result type,
  // which is why every compile_body overload returns RequestKind and not its own message type.
  RequestKind kind = std::visit([](const auto& body) { return compile_body(body); },
                                static_cast<const MediaInsightsRequest::variant&>(request));
  wire::OrxRequest out{.user_auth = wire::decode_length_delimited<wire::UserAuth>(user_auth_serialized),
                       .orx_request = std::move(kind)};
  return wire::encode_length_delimited(out);
}

std::string decompile_media_insights_response_from_json(std::string_view input,
                                                        std::string_view orx_response_serialized) {
  const MediaInsightsRequest request = read_media_insights_request_json(input);
  const auto response = wire::decode_length_delimited<wire::OrxResponse>(orx_response_serialized);
  const auto& choice = response.orx_response;
  if (choice.index() == 0) throw CompileError("orx_response not set");
  // Tested before the comparison with the expected variant, so that the gateway's own failure text
  // is reported and not the general "Unexpected OrxResponse".
  if (const auto* failure = std::get_if<wire::OrxResponse::kFailure>(&choice)) throw CompileError(*failure);
  const std::size_t index = request.index();
  // The switch below relies on this check: an execute-compute response gets past it only for a
  // request that has a node name in kTargets. A create-room response to computeInsights, for
  // example, stops here.
  if (choice.index() != expected_response(index, request)) {
    throw CompileError("Unexpected OrxResponse, cannot decompile as MediaResponse");
  }

  // The two object writers nest on one buffer: the outer object has the request's tag as its
  // single key, and the inner one holds the answer's fields. The inner one must be closed first.
  json::Writer writer;
  json::ObjectWriter answer(writer);
  json::ObjectWriter fields(answer.key(media_insights_request_tag(index)));
  switch (choice.index()) {
    case wire::OrxResponse::kCreateDataRoom:
      fields.key("dataRoomId").string(answer_create(std::get<wire::OrxResponse::kCreateDataRoom>(choice)));
      break;
    case wire::OrxResponse::kRetrieveDataRoom: {
      const std::string document = answer_retrieve(std::get<wire::OrxResponse::kRetrieveDataRoom>(choice));
      // The document is already JSON, so it is appended raw after the key; string() would turn it
      // into a quoted string.
      fields.key("dataRoom").buffer() += document;
      break;
    }
    case wire::OrxResponse::kRetrievePublishedDatasets:
      answer_published_datasets(fields, std::get<wire::OrxResponse::kRetrievePublishedDatasets>(choice));
      break;
    case wire::OrxResponse::kExecuteCompute:
      fields.key("computeNodeName").string(kTargets[index]);
      fields.key("jobIdHex").string(hex_encode(std::get<wire::OrxResponse::kExecuteCompute>(choice).job_id));
      break;
    // Publishing or unpublishing a dataset has nothing to report, so the answer is an empty object
    // under the tag, as in {"publishSegmentsDataset":{}}.
    default:
      break;
  }
  fields.close();
  answer.close();
  return writer.take();
}

}  // namespace pvl::media_insights
