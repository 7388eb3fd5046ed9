#pragma once

// Feature names that only media insights rooms list (the shared ones are in
// common/features.h).

#include <string_view>

namespace pvl::media_insights {

inline constexpr std::string_view kHideAbsoluteValuesFromInsights = "HIDE_ABSOLUTE_VALUES_FROM_INSIGHTS";
inline constexpr std::string_view kEnableTimerReport = "ENABLE_TIMER_REPORT";
inline constexpr std::string_view kNoisyOutputs = "NOISY_OUTPUTS";
inline constexpr std::string_view kEnableExcludeSeedAudience = "ENABLE_EXCLUDE_SEED_AUDIENCE";

}  // namespace pvl::media_insights
