#pragma once

// Compiling a lookalike media document into its low-level data room, by the document's
// version and, for version v3, by the compute's version.

#include <string>
#include <string_view>
#include <vector>

#include "common/media_room.h"
#include "common/requirements.h"
#include "lookalike_media/document.h"
#include "wire/messages/data_room.h"

namespace pvl::lookalike_media {

inline constexpr std::string_view kUnknownComputeMessage =
    "Encountered an unknown compute version that is not known to this version of the compiler";

// A CompileError on failure.
wire::DataRoom compile_lookalike_media_dcr(const LookalikeMediaDcr& document);
// The same room with its participants apart; their addresses stay in `document`.
MediaRoom compile_lookalike_media_room(const LookalikeMediaDcr& document);
MediaRoom compile_lookalike_media_dcr_compute(const LookalikeMediaDcrComputeOrUnknown& compute,
                                              const std::vector<std::string>& features,
                                              const Requirements& requirements);

// The body of the compile function: the document's text to the length-delimited room
// (written by the caller where it is to live).
MediaRoomEncoding compile_lookalike_media_data_room_from_json(std::string_view input);

}  // namespace pvl::lookalike_media
