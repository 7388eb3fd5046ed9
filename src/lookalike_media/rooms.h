#pragma once

// The room compilers of each lookalike version: the flat rooms v0 to v2 and the
// computes v0 to v3 of version v3 rooms. Each returns the room or throws CompileError.

#include <string>
#include <vector>

#include "common/requirements.h"
#include "lookalike_media/records.h"
#include "wire/messages/data_room.h"

namespace pvl::lookalike_media {

// `version` is 0, 1 or 2.
wire::DataRoom compile_flat_room(const LookalikeRoom& room, std::size_t version);
// `version` is 0 to 3.
wire::DataRoom compile_compute(const LookalikeCompute& compute, std::size_t version,
                               const std::vector<std::string>& features, const Requirements& requirements);

}  // namespace pvl::lookalike_media
