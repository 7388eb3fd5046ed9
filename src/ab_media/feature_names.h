#pragma once

#include <string_view>

namespace pvl::ab_media {

// Feature texts that more than one part of the AB media compiler tests for.
inline constexpr std::string_view kEnableDropInvalidRows = "ENABLE_DROP_INVALID_ROWS";
inline constexpr std::string_view kEnableHideAbsoluteAudienceSizes = "ENABLE_HIDE_ABSOLUTE_AUDIENCE_SIZES";

}  // namespace pvl::ab_media
