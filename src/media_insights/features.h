#pragma once

// Feature names that only media insights rooms list (the shared ones are in
// common/features.h).

#include <string_view>

namespace pvl::media_insights {

inline constexpr std::string_view kHideAbsoluteValuesFromInsights = "HIDE_ABSOLUTE_VALUES_FROM_INSIGHTS";
inline constexpr std::string_view kEnableTimerReport = "ENABLE_TIMER_REPORT";
inline constexpr std::string_view kNoisyOutputs = "NOISY_OUTPUTS";
inline constexpr std::string_view kEnableExcludeSeedAudience = "ENABLE_EXCLUDE_SEED_AUDIENCE";
// Listed by creation for the packages that read them; the compilers test none of them.
inline constexpr std::string_view kEnableExtendedLalQualityStats = "ENABLE_EXTENDED_LAL_QUALITY_STATS";
inline constexpr std::string_view kEnableBatchedXgbTraining = "ENABLE_BATCHED_XGB_TRAINING";
inline constexpr std::string_view kEnableUpdatedInsightsPrivacyPolicy =
    "ENABLE_UPDATED_INSIGHTS_PRIVACY_POLICY";
inline constexpr std::string_view kFixedSeedAudienceSizeFilterBug = "FIXED_SEED_AUDIENCE_SIZE_FILTER_BUG";

}  // namespace pvl::media_insights
