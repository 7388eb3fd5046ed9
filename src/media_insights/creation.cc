/*
 * Builds a media insights document from a versioned creation input. The alternative held by the
 * input picks a compute type and a constant profile, and one shared template does the rest for
 * every version. It derives the feature list and the requirements by reading the input, then moves
 * the input into the compute record, so the compute has to come last. The profiles are constants
 * and the helpers keep no state between calls.
 */
#include "media_insights/creation.h"

#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/features.h"
#include "common/requirements.h"
#include "media_insights/features.h"

namespace pvl::media_insights {

namespace {

// What tells the creation versions apart beyond the keys their inputs read (a key a
// version does not read stays false or absent and so adds nothing).
struct CreationProfile {
  // "ENABLE_EXCLUDE_SEED_AUDIENCE" is listed from v1 on.
  bool exclude_seed_audience = false;
  // "ENABLE_EXTENDED_LAL_QUALITY_STATS" from v3 on.
  bool extended_lal_quality_stats = false;
  // "ENABLE_BATCHED_XGB_TRAINING" and "ENABLE_UPDATED_INSIGHTS_PRIVACY_POLICY" from v4 on.
  bool spark_packages = false;
  // "FIXED_SEED_AUDIENCE_SIZE_FILTER_BUG" from v5 on.
  bool fixed_seed_audience_size_filter = false;
};

constexpr CreationProfile kCreationV0{};
constexpr CreationProfile kCreationV1{.exclude_seed_audience = true};
// Same values as v1: what sets v2 apart comes from the keys its input reads, not from the profile.
constexpr CreationProfile kCreationV2{.exclude_seed_audience = true};
constexpr CreationProfile kCreationV3{.exclude_seed_audience = true, .extended_lal_quality_stats = true};
// The one flag spark_packages turns on two feature slots, so both appear together from here on.
constexpr CreationProfile kCreationV4{
    .exclude_seed_audience = true, .extended_lal_quality_stats = true, .spark_packages = true};
constexpr CreationProfile kCreationV5{.exclude_seed_audience = true,
                                      .extended_lal_quality_stats = true,
                                      .spark_packages = true,
                                      .fixed_seed_audience_size_filter = true};

// The feature slots in their fixed order; a slot whose condition fails is dropped.
std::vector<std::string> creation_features(const CreateMediaInsightsFields& in,
                                           const CreationProfile& profile) {
  // The two optional switches differ when absent: rate limiting counts as on, the audience
  // download as off. For example, a v3 input with only enable_insights set, and no optional
  // values, yields insights, rate limiting, timer report, noisy outputs, exclude seed audience and
  // extended LAL quality stats, in that order.
  const std::pair<std::string_view, bool> slots[] = {
      {kEnableLookalike, in.enable_lookalike},
      {kEnableInsights, in.enable_insights},
      {kEnableRetargeting, in.enable_retargeting},
      {kHideAbsoluteValuesFromInsights, in.hide_absolute_values_from_insights},
      {kEnableRateLimitingOnPublishDataset, in.enable_rate_limiting_on_publish_dataset.value_or(true)},
      {kEnableModelPerformanceEvaluation, in.model_evaluation.has_value()},
      {kEnableDebugMode, in.enable_debug_mode},
      {kEnableDataPartner, in.enable_data_partner},
      {kEnableTimerReport, true},
      {kNoisyOutputs, true},
      {kEnableExcludeSeedAudience, profile.exclude_seed_audience},
      {kEnableBatchedXgbTraining, profile.spark_packages},
      {kEnableUpdatedInsightsPrivacyPolicy, profile.spark_packages},
      {kEnableAdvertiserAudienceDownload, in.enable_advertiser_audience_download.value_or(false)},
      {kEnableExclusionTargeting, in.enable_exclusion_targeting},
      {kEnableExtendedLalQualityStats, profile.extended_lal_quality_stats},
      {kFixedSeedAudienceSizeFilterBug, profile.fixed_seed_audience_size_filter},
  };
  std::vector<std::string> features;
  for (const auto& [name, kept] : slots) {
    // emplace_back builds an owned string from the view; push_back would not compile, as that
    // conversion is explicit.
    if (kept) features.emplace_back(name);
  }
  return features;
}

// The same four optional flags for every input, and an "and" of what the room needs of
// a publisher's data lab.
ConsumerRequirements creation_requirements(const CreateMediaInsightsFields& in) {
  ConsumerRequirements consumes;
  consumes.optional = {
      dataset_requirement_flag(kDemographicsDataFlag), dataset_requirement_flag(kEmbeddingsDataFlag),
      dataset_requirement_flag(kSegmentsDataFlag), supported_requirement_flag(kMultipleMatchingIdFlag)};
  RequirementOperands operands;
  // Required whatever the switches say, as are the two matching id flags at the end, so the "and"
  // has at least three operands.
  operands.push_back(RequirementExpression::has(dataset_requirement_flag(kMatchingDataFlag)));
  if (in.enable_insights) {
    operands.push_back(RequirementExpression::has(dataset_requirement_flag(kSegmentsDataFlag)));
  }
  // Lookalike accepts either segments or embeddings. With insights on as well, segments are
  // already required on their own, so this operand is then met too; it is still added, giving five
  // operands in all.
  if (in.enable_lookalike) {
    operands.push_back(RequirementExpression::any_of(
        {RequirementExpression::has(dataset_requirement_flag(kSegmentsDataFlag)),
         RequirementExpression::has(dataset_requirement_flag(kEmbeddingsDataFlag))}));
  }
  operands.push_back(RequirementExpression::has(matching_data_user_id_format_flag(in.matching_id_format)));
  operands.push_back(
      RequirementExpression::has(matching_data_user_id_hashing_algorithm_flag(in.hash_matching_id_with)));
  consumes.required = RequirementExpression::all_of(std::move(operands));
  return consumes;
}

template <class Compute>
Compute creation_compute(CreateMediaInsightsFields&& in) {
  Compute compute;
  // Assigns through a reference to the base, since the shared layout holds the values and the
  // derived type only marks the version.
  static_cast<json::MediaCompute&>(compute) = json::created_media_compute(std::move(in));
  return compute;
}

// Compute and profile must belong to the same version; the caller pairs them, and nothing here
// checks it.
template <class Compute>
MediaInsightsDcr create_version(CreateMediaInsightsFields&& in, const CreationProfile& profile) {
  MediaInsightsDcrInner inner;
  inner.features = creation_features(in, profile);
  inner.consumes = creation_requirements(in);
  // The type Compute selects the variant alternative, and with it the version key the compute is
  // written under. The input is moved from here, so nothing may read it afterwards.
  inner.compute.known = MediaInsightsCompute(creation_compute<Compute>(std::move(in)));
  return MediaInsightsDcr(std::move(inner));
}

}  // namespace

MediaInsightsDcr create_media_insights_dcr(CreateMediaInsights input) {
  // The index equals the version number, so each case must use the same number for std::get, the
  // compute type and the profile.
  switch (input.index()) {
    case 0:
      return create_version<MediaInsightsComputeV0>(std::move(std::get<0>(input)), kCreationV0);
    case 1:
      return create_version<MediaInsightsComputeV1>(std::move(std::get<1>(input)), kCreationV1);
    case 2:
      return create_version<MediaInsightsComputeV2>(std::move(std::get<2>(input)), kCreationV2);
    case 3:
      return create_version<MediaInsightsComputeV3>(std::move(std::get<3>(input)), kCreationV3);
    case 4:
      return create_version<MediaInsightsComputeV4>(std::move(std::get<4>(input)), kCreationV4);
    case 5:
      return create_version<MediaInsightsComputeV5>(std::move(std::get<5>(input)), kCreationV5);
  }
  // Reached when no case matches, as with a variant left valueless by an exception, whose index is
  // variant_npos.
  throw PVL_FAULT("unknown creation version");
}

}  // namespace pvl::media_insights
