#pragma once

#include <string_view>

namespace pvl {

// The operator's model-quality account. Media rooms that evaluate lookalike models grant it
// the model-quality report; it is the same participant in every media kind and version, so
// its address is written once here.
inline constexpr std::string_view kModelQualityParticipantEmail = "model-quality@korvantix.com";

}  // namespace pvl
