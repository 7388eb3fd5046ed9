#pragma once

// Feature lists of the media rooms: ordered texts, as read from a document's "features"
// member, that switch optional nodes, scripts and permissions on. Order and repetitions
// carry no meaning.

#include <span>
#include <string>
#include <string_view>

namespace pvl {

inline constexpr std::string_view kEnableRemarketing = "ENABLE_REMARKETING";
inline constexpr std::string_view kEnableLookalikeAudiences = "ENABLE_LOOKALIKE_AUDIENCES";
inline constexpr std::string_view kEnableRuleBasedAudiences = "ENABLE_RULE_BASED_AUDIENCES";
inline constexpr std::string_view kEnableModelPerformanceEvaluation = "ENABLE_MODEL_PERFORMANCE_EVALUATION";
inline constexpr std::string_view kEnableLookalike = "ENABLE_LOOKALIKE";
inline constexpr std::string_view kEnableRateLimitingOnPublishDataset =
    "ENABLE_RATE_LIMITING_ON_PUBLISH_DATASET";
inline constexpr std::string_view kEnableDebugMode = "ENABLE_DEBUG_MODE";
inline constexpr std::string_view kEnableInsights = "ENABLE_INSIGHTS";
inline constexpr std::string_view kEnableRetargeting = "ENABLE_RETARGETING";
inline constexpr std::string_view kEnableDataPartner = "ENABLE_DATA_PARTNER";
inline constexpr std::string_view kEnableAdvertiserAudienceDownload = "ENABLE_ADVERTISER_AUDIENCE_DOWNLOAD";
inline constexpr std::string_view kEnableExclusionTargeting = "ENABLE_EXCLUSION_TARGETING";
inline constexpr std::string_view kEnableAuditLogRetrieval = "ENABLE_AUDIT_LOG_RETRIEVAL";
inline constexpr std::string_view kEnableDevComputations = "ENABLE_DEV_COMPUTATIONS";
inline constexpr std::string_view kEnableTimerReport = "ENABLE_TIMER_REPORT";
inline constexpr std::string_view kGenerateInsightsComputation = "GENERATE_INSIGHTS_COMPUTATION";
inline constexpr std::string_view kNoisyOutputs = "NOISY_OUTPUTS";

// Whether an element of `features` is exactly `name`: same bytes, case-sensitive,
// nothing trimmed, never a prefix or a part of a longer element.
bool has_feature(std::span<const std::string> features, std::string_view name);

// Model performance evaluation together with lookalike audiences (the AB media rooms).
bool has_model_evaluation_and_lookalike_audiences(std::span<const std::string> features);
// Model performance evaluation together with lookalike (the media insights rooms).
bool has_model_evaluation_and_lookalike(std::span<const std::string> features);

}  // namespace pvl
