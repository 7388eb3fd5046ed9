#pragma once

// A participant's lookalike request (one JSON object keyed by the request's name), the
// requested audience of `getLookalikeAudience`, the compiler of a request into one
// gateway request, and the decompiler of the gateway's answer.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "json/declare.h"
#include "lookalike_media/document.h"
#include "wire/messages/gateway.h"

namespace pvl::lookalike_media {

// The audience a `getLookalikeAudience` request asks for, passed through unchanged. A
// reach that is not a finite 32-bit float is refused when read.
struct RequestedAudiencePayload {
  std::string audience_type;
  float reach = 0;
  friend bool operator==(const RequestedAudiencePayload&, const RequestedAudiencePayload&) = default;
};
PVL_JSON_DECLARE_RECORD(RequestedAudiencePayload);

inline constexpr std::string_view kRequestedAudienceFile = "requested_audience.json";

// The fields a request variant carries.
enum class RequestShape : std::uint8_t {
  PublishRoom,        // dataRoom, showOrganizationLogo, requirePassword
  Room,               // dataRoomIdHex
  RoomScope,          // dataRoomIdHex, scopeIdHex
  RoomScopeAudience,  // dataRoomIdHex, scopeIdHex, requestedAudience
  Dataset,            // dataRoomIdHex, datasetHashHex, encryptionKeyHex, scopeIdHex
};

// The gateway request a variant compiles into; the answer must carry the response of the
// same kind.
enum class GatewayKind : std::uint8_t {
  CreateDataRoom,
  RetrieveDataRoom,
  PublishDataset,
  UnpublishDataset,
  RetrievePublishedDatasets,
  ExecuteCompute,
};

struct RequestVariant {
  std::string_view key;   // JSON key, as the response repeats it
  std::string_view name;  // the variant's name in error texts
  RequestShape shape;
  GatewayKind gateway;
  std::string_view target;  // the leaf or compute node addressed, if any
};

inline constexpr std::size_t kRequestVariantCount = 25;
extern const std::array<RequestVariant, kRequestVariantCount> kRequestVariants;

// The document a `publishDataRoom` request carries. Read as a whole document is: a version
// named without its content is refused without a position.
struct PublishedDocument {
  LookalikeMediaDcr document;
};
void json_read(json::Reader& reader, PublishedDocument& out);

struct LookalikeMediaRequest {
  std::size_t variant = 0;  // row of kRequestVariants
  PublishedDocument data_room;
  bool show_organization_logo = false;
  bool require_password = false;
  std::string data_room_id_hex;
  std::string dataset_hash_hex;
  std::string encryption_key_hex;
  std::string scope_id_hex;
  RequestedAudiencePayload requested_audience;

  const RequestVariant& row() const { return kRequestVariants[variant]; }
};

// Reads one whole request text.
LookalikeMediaRequest read_lookalike_media_request(std::string_view input);

// One gateway request for the request; hexadecimal fields are decoded here.
wire::OrxRequest compile_lookalike_media_request(const LookalikeMediaRequest& request);

// Bodies of the request and response functions.
std::string compile_lookalike_media_request_from_json(std::string_view input, std::string_view user_auth);
std::string decompile_lookalike_media_response_from_json(std::string_view input,
                                                         std::string_view orx_response);

}  // namespace pvl::lookalike_media
