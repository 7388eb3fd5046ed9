#pragma once

// A participant's request to an AB media room: one JSON object whose single key names
// one of 38 kinds (publish or fetch the room, publish, withdraw or list its datasets, or
// run one of its computations) and whose value holds that kind's fields. Read, never
// written; compiled into one gateway request.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "ab_media/audience.h"
#include "ab_media/document.h"
#include "common/assets.h"

namespace pvl::ab_media {

// What a kind asks of the gateway.
enum class GatewayRequest : std::uint8_t {
  CreateDataRoom,
  RetrieveDataRoom,
  PublishDataset,
  UnpublishDataset,
  RetrievePublishedDatasets,
  ExecuteCompute
};

// The fields of a kind, by its shape.
enum class RequestShape : std::uint8_t {
  PublishDataRoom,  // dataRoom, showOrganizationLogo, requirePassword
  DataRoomId,       // dataRoomIdHex
  PublishDataset,   // dataRoomIdHex, datasetHashHex, encryptionKeyHex, scopeIdHex
  Compute,          // dataRoomIdHex, scopeIdHex
  ComputeAudience,  // ... generateAudience
  ComputeLookalike  // ... lalAudience
};

// How a computation's node name derives from the row's target.
enum class DerivedName : std::uint8_t { None, ValidationReport, EnvReport };

struct RequestKind {
  std::string_view key;           // the JSON key
  std::string_view variant_name;  // as error texts name it: AbMediaRequest::<name>
  RequestShape shape;
  GatewayRequest gateway;
  std::string_view target;  // the leaf of a dataset kind, the compute node (or its base) of a computation
  DerivedName derived = DerivedName::None;
};

inline constexpr std::size_t kRequestKindCount = 38;
extern const std::array<RequestKind, kRequestKindCount> kRequestKinds;

// The compute node that a computation kind runs.
std::string compute_node_name(const RequestKind& kind);

struct PublishDataRoomFields {
  AbMediaDcr data_room;
  bool show_organization_logo = false;
  bool require_password = false;
};

// Every other shape: the members its kind does not declare stay empty.
struct RequestFields {
  std::string data_room_id_hex;
  std::string dataset_hash_hex;
  std::string encryption_key_hex;
  std::string scope_id_hex;
  RequestedAudiencePayload generate_audience;
  RequestedAudiencePayload lal_audience;
};

struct AbMediaRequest {
  std::size_t kind = 0;  // index into kRequestKinds
  std::variant<RequestFields, PublishDataRoomFields> fields;

  const RequestKind& row() const { return kRequestKinds[kind]; }
};

// Reads one whole request text (only whitespace may follow).
AbMediaRequest read_ab_media_request_json(std::string_view input);

// The length-delimited gateway request of `input`, carrying the caller's identity
// `user_auth_serialized` (a length-delimited identity message).
// A published room is compiled with the package archives `archives` finds.
std::string compile_ab_media_request_json(std::string_view input, std::string_view user_auth_serialized,
                                          assets::ArchiveLookup archives = &assets::find);

}  // namespace pvl::ab_media
