#pragma once

// The room compilers of each lookalike version: the flat rooms v0 to v2 and the computes
// v0 to v3 of version v3 rooms, each a profile of the one pipeline. Each returns the room
// or throws CompileError.

#include <string>
#include <vector>

#include "lookalike_media/pipeline.h"
#include "lookalike_media/records.h"
#include "wire/messages/data_room.h"

namespace pvl::lookalike_media {

// `version` is 0, 1 or 2 for rooms and 0 to 3 for computes.
const Profile& room_profile(std::size_t version);
const Profile& compute_profile(std::size_t version);

// The switches come from the room's record.
wire::DataRoom compile_flat_room(const LookalikeRoom& room, const Profile& profile);
// The switches come from the document's features.
wire::DataRoom compile_compute(const LookalikeCompute& compute, const Profile& profile,
                               const std::vector<std::string>& features);

// The same rooms with their participants apart (their addresses stay in the record).
MediaRoom compile_flat_media_room(const LookalikeRoom& room, const Profile& profile);
MediaRoom compile_compute_media_room(const LookalikeCompute& compute, const Profile& profile,
                                     const std::vector<std::string>& features);

}  // namespace pvl::lookalike_media
