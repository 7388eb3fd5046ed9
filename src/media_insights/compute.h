#pragma once

// The compilers of the media insights compute versions: one graph of nodes and grants,
// written as tables, and a profile row per version.

#include <span>
#include <string>

#include "common/media_room.h"
#include "media_insights/document.h"
#include "wire/messages/data_room.h"

namespace pvl::media_insights {

// Compiles a compute with the document's features into the room, its participants apart
// (their addresses stay in `compute`). Throws
// CompileError (attestation decoding, participant checks, a version whose assets the
// module does not carry yet).
MediaRoom compile_media_insights_compute(const MediaInsightsCompute& compute,
                                         std::span<const std::string> features);

}  // namespace pvl::media_insights
