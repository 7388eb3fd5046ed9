#pragma once

// The answer to an AB media request, decompiled from the gateway's response: which
// request it answers (the request's key) and what the gateway returned for it.
// Written as {"<request key>": {fields}}, never read.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ab_media/document.h"
#include "common/assets.h"

namespace pvl::ab_media {

// The hashes of the datasets published on the five dataset leaves, as hexadecimal text.
struct PublishedDatasetHashes {
  std::optional<std::string> audiences;
  std::optional<std::string> matching;
  std::optional<std::string> demographics;
  std::optional<std::string> segments;
  std::optional<std::string> embeddings;
};

struct PublishedDataRoom {
  std::string data_room_id_hex;
};

struct StartedComputation {
  std::string compute_node_name;
  std::string job_id_hex;
};

struct AbMediaResponse {
  std::string_view key;  // the request's key
  std::variant<std::monostate, PublishedDataRoom, AbMediaDcr, PublishedDatasetHashes, StartedComputation>
      fields;
};

std::string write_ab_media_response_json(const AbMediaResponse& response);

// Reads the request `input`, decodes the length-delimited gateway response and returns
// the JSON text of the answer. A retrieved data room is verified: its stored document
// must compile to exactly the room returned.
// The room is recompiled with the package archives `archives` finds.
std::string decompile_ab_media_response_json(std::string_view input, std::string_view orx_response_serialized,
                                             assets::ArchiveLookup archives = &assets::find);

}  // namespace pvl::ab_media
