#pragma once

// The document-level operations of media insights rooms behind the Python functions:
// create, compile, features, requirements, upgrade and compatibility with a data lab.
// Reading failures are pvl::Error with the reader's position; the others CompileError.

#include <string>
#include <string_view>
#include <vector>

#include "common/media_room.h"
#include "media_insights/document.h"
#include "wire/messages/data_room.h"

namespace pvl::media_insights {

inline constexpr std::string_view kUnknownComputeMessage = "Unknown media insights computation definition";
inline constexpr std::string_view kUnknownUpgradeMessage =
    "Cannot convert an unknown compute payload to a next version";

// The created document as JSON.
std::string create_media_insights_dcr_from_json(std::string_view input);

// The one compile road of a document (also taken by publish requests and by the
// verification of a retrieved room).
wire::DataRoom compile_media_insights_dcr(const MediaInsightsDcr& document);
// The same room with its participants apart; their addresses stay in `document`.
MediaRoom compile_media_insights_room(const MediaInsightsDcr& document);
// The compiled DataRoom, length-delimited (written by the caller where it is to live).
MediaRoomEncoding compile_media_insights_dcr_from_json(std::string_view input);

std::vector<std::string> get_media_insights_dcr_features_from_json(std::string_view input);
// The document's ConsumerRequirements as JSON.
std::string get_media_insights_data_room_requirements_from_json(std::string_view input);

// Whether a data lab (read first) can feed the document (read second): only the data
// lab's provided requirements and the document's consumed ones take part.
bool is_data_lab_compatible_with_media_insights_dcr(std::string_view data_lab, std::string_view document);

// Converts the compute one version at a time up to v5, the newest compute; features and
// requirements are carried over unchanged, and so is every compute member each step has.
MediaInsightsDcr upgrade_media_insights_dcr(MediaInsightsDcr document);

}  // namespace pvl::media_insights
