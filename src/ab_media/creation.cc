/*
 * Turns a creation input into a new AB media document. The version key of the input is read first
 * and selects a row of the profile table, which decides how the rest is read and what the version
 * adds. The parsed input then yields a feature list and a requirement expression, and finally
 * gives up its compute values to the compute record of the same version. That last step moves from
 * the input, so everything derived from the switches has to be computed before it.
 */
#include "ab_media/creation.h"

#include <array>
#include <optional>
#include <tuple>
#include <utility>

#include "ab_media/feature_names.h"
#include "common/features.h"
#include "common/requirements.h"
#include "data_lab/features.h"
#include "json/enumeration.h"
#include "json/media_compute.h"
#include "json/record.h"

namespace pvl::ab_media {

namespace {

using C = CreateAbMedia;

// The position of a key is the version number. It is stored in CreateAbMedia::version and later
// indexes the profile table and selects the compute alternative.
constexpr std::array<std::string_view, kComputeVersionCount> kVersionKeys = {"v0", "v1", "v2", "v3",
                                                                             "v4", "v5", "v6", "v7"};

// What the creation of a version adds to the features and requirements of v0, and how
// its input skips a value under a key it does not define: without taking nesting levels,
// as the document is read, except the inputs of v3 and v4, whose skipped values count.
struct CreateProfile {
  std::string_view record_name;
  bool drop_invalid_rows;      // the switch, its feature, the publisher validation and the flag
  // Counts up rather than naming a marker: 1 gives the first marker, 2 gives the first and the
  // second.
  int fixed_validation_fixes;  // how many of the validation fix markers the room carries
  json::SkippedNesting skipped_nesting;
};

constexpr auto kFree = json::SkippedNesting::Free;
constexpr auto kCounted = json::SkippedNesting::Counted;
// Indexed by version, so the rows must stay in the order of the version keys. A row is complete in
// itself and inherits nothing from the one above it.
constexpr std::array<CreateProfile, kComputeVersionCount> kProfiles = {{
    {"CreateAbMediaV0", false, 0, kFree},
    {"CreateAbMediaV1", false, 0, kFree},
    {"CreateAbMediaV2", true, 0, kFree},
    {"CreateAbMediaV3", true, 1, kCounted},
    {"CreateAbMediaV4", true, 1, kCounted},
    {"CreateAbMediaV5", true, 2, kFree},
    {"CreateAbMediaV6", true, 2, kFree},
    {"CreateAbMediaV7", true, 2, kFree},
}};

// The first two features are switched on for all versions. The third depends on the profile alone,
// so no input switch turns it off.
constexpr std::string_view kEnableTimerReport = "ENABLE_TIMER_REPORT";
constexpr std::string_view kEnableExcludeSeedAudience = "ENABLE_EXCLUDE_SEED_AUDIENCE";
constexpr std::string_view kEnablePublisherDatasetValidation = "ENABLE_PUBLISHER_DATASET_VALIDATION";

// The members before and after the version's own switch; in the array form the switch
// (default true) and the model evaluation (default none) may be cut off the end.
template <class... Tail>
constexpr auto create_record(std::string_view name, Tail... middle) {
  // The runs and their members are listed in the order that the array form uses, so moving one
  // changes which inputs are accepted. `middle` is either empty or the drop-invalid-rows switch,
  // which puts that switch between enableRuleBasedAudiences and modelEvaluation.
  return json::record_of_runs<C>(
      name, json::media_parties(), json::media_data_partners(),
      std::tuple(json::required("enableDebugMode", &C::enable_debug_mode),
                 json::required("enableInsights", &C::enable_insights),
                 json::required("enableLookalikeAudiences", &C::enable_lookalike_audiences),
                 json::required("enableRemarketing", &C::enable_remarketing),
                 json::required("enableDataPartner", &C::enable_data_partner),
                 json::required("enableHideAbsoluteValuesFromInsights",
                                &C::enable_hide_absolute_values_from_insights),
                 json::required("enableRuleBasedAudiences", &C::enable_rule_based_audiences), middle...,
                 json::defaulted("modelEvaluation", &C::model_evaluation,
                                 std::optional<json::ModelEvaluationConfig>{})),
      json::creation_limits(), json::creation_audience_download(), json::creation_enclaves_and_matching());
}

// The member list is part of the record's type, so the run-time flag has to choose between two
// separate calls instead of adding a member to one record.
void read_record(json::Reader& reader, const CreateProfile& profile, CreateAbMedia& out) {
  if (profile.drop_invalid_rows) {
    json::read_record(
        reader, out,
        json::with_skipped_nesting(
            profile.skipped_nesting,
            create_record(profile.record_name,
                          json::defaulted("enableDropInvalidRows", &C::enable_drop_invalid_rows, true))));
  } else {
    // Without the switch in the record, an "enableDropInvalidRows" key in a v0 or v1 input is
    // skipped as unknown, and the field keeps its default of true.
    json::read_record(reader, out,
                      json::with_skipped_nesting(profile.skipped_nesting, create_record(profile.record_name)));
  }
}

std::vector<std::string> features_of(const CreateAbMedia& input, const CreateProfile& profile) {
  // The order of this table is the order of the features in the document. An unset rate limiting
  // switch counts as on, an unset advertiser download switch as off. The drop-invalid-rows entry
  // also tests the profile, because the field is true for v0 and v1 although they have no such
  // switch.
  const std::pair<std::string_view, bool> candidates[] = {
      {kEnableLookalikeAudiences, input.enable_lookalike_audiences},
      {kEnableInsights, input.enable_insights},
      {kEnableRemarketing, input.enable_remarketing},
      {kEnableRateLimitingOnPublishDataset, input.enable_rate_limiting_on_publish_dataset.value_or(true)},
      {kEnableHideAbsoluteAudienceSizes, input.enable_hide_absolute_values_from_insights},
      {kEnableModelPerformanceEvaluation, input.model_evaluation.has_value()},
      {kEnableDebugMode, input.enable_debug_mode},
      {kEnableDataPartner, input.enable_data_partner},
      {kEnableTimerReport, true},
      {kEnableExcludeSeedAudience, true},
      {kEnableAdvertiserAudienceDownload, input.enable_advertiser_audience_download.value_or(false)},
      {kEnableRuleBasedAudiences, input.enable_rule_based_audiences},
      {kEnableDropInvalidRows, profile.drop_invalid_rows && input.enable_drop_invalid_rows},
      {kEnablePublisherDatasetValidation, profile.drop_invalid_rows},
      {data_lab::kFixedValidationDropDuplicatesBug, profile.fixed_validation_fixes >= 1},
      {data_lab::kFixedValidationDropDuplicatesBugPandas, profile.fixed_validation_fixes >= 2},
  };
  std::vector<std::string> out;
  for (const auto& [name, on] : candidates) {
    // A v5 input with all switches false and the optional ones unset still yields six names: rate
    // limiting, timer report, exclude seed audience, publisher dataset validation and both fix
    // markers.
    if (on) out.emplace_back(name);
  }
  return out;
}

// Splits the data needs in two: a flat list of flags the room can make use of, and one expression
// that has to hold. A flag may be in both, as segments are when insights are on.
ConsumerRequirements consumes_of(const CreateAbMedia& input, const CreateProfile& profile) {
  ConsumerRequirements out;
  if (profile.drop_invalid_rows) out.optional.push_back(supported_requirement_flag(kDropInvalidRowsFlag));
  out.optional.push_back(dataset_requirement_flag(kDemographicsDataFlag));
  out.optional.push_back(dataset_requirement_flag(kEmbeddingsDataFlag));
  out.optional.push_back(dataset_requirement_flag(kSegmentsDataFlag));
  out.optional.push_back(supported_requirement_flag(kMultipleMatchingIdFlag));
  // The operands are joined by all_of at the end. Matching data, the id format and the id hashing
  // are in it for any input; the switches add the others.
  RequirementOperands required;
  required.push_back(RequirementExpression::has(dataset_requirement_flag(kMatchingDataFlag)));
  if (input.enable_insights) {
    required.push_back(RequirementExpression::has(dataset_requirement_flag(kSegmentsDataFlag)));
  }
  // Lookalike audiences need segments or embeddings, and either will do. With insights also on,
  // segments are already required, so this operand is then met by them.
  if (input.enable_lookalike_audiences) {
    RequirementOperands either;
    either.push_back(RequirementExpression::has(dataset_requirement_flag(kSegmentsDataFlag)));
    either.push_back(RequirementExpression::has(dataset_requirement_flag(kEmbeddingsDataFlag)));
    required.push_back(RequirementExpression::any_of(std::move(either)));
  }
  required.push_back(RequirementExpression::has(matching_data_user_id_format_flag(input.matching_id_format)));
  // The hashing algorithm is passed on as the optional it is, so an input without hashing still
  // adds an operand.
  required.push_back(
      RequirementExpression::has(matching_data_user_id_hashing_algorithm_flag(input.hash_matching_id_with)));
  out.required = RequirementExpression::all_of(std::move(required));
  return out;
}

// The compute of version `version` holding `record`.
template <std::size_t... V>
AbMediaCompute compute_of_version(std::size_t version, json::MediaCompute&& record,
                                  std::index_sequence<V...>) {
  // The fold compares `version` with each index in turn and emplaces at the one that matches; for
  // version 3 that is emplace<3>. The record is moved from in that branch alone, so at most once.
  // The cast assigns the shared base part of the versioned compute type.
  AbMediaCompute out;
  ((version == V ? (static_cast<json::MediaCompute&>(out.emplace<V>()) = std::move(record), 0) : 0), ...);
  return out;
}

}  // namespace

// The input is an object with one member; a bare version string carries no record and
// is refused without a position.
CreateAbMedia read_create_ab_media_json(std::string_view input) {
  json::Reader reader(input);
  CreateAbMedia out;
  // False means that the input was a bare version string such as "v3". On true the reader stands
  // at the record, and `out.version` is set for the profile lookup below.
  if (!json::read_enum_head(reader, kVersionKeys, out.version)) {
    throw json::unit_variant_instead_of(json::VariantKind::Newtype);
  }
  read_record(reader, kProfiles[out.version], out);
  // Closes the object around the record, then end() checks that nothing but whitespace is left.
  // Both must come after the record has been consumed.
  json::finish_enum_object(reader);
  reader.end();
  return out;
}

AbMediaDcr create_ab_media_dcr(CreateAbMedia input) {
  // Refers to the constant table, not to `input`, so it stays usable after the input is moved
  // from.
  const CreateProfile& profile = kProfiles[input.version];
  AbMediaDcrInner inner;
  inner.features = features_of(input, profile);
  inner.consumes = consumes_of(input, profile);
  // Copied out first, because the next statement moves `input` within the same argument list,
  // where the order of evaluation is not fixed.
  const std::size_t version = input.version;
  inner.compute.known = compute_of_version(version, json::created_media_compute(std::move(input)),
                                           std::make_index_sequence<kComputeVersionCount>{});
  return AbMediaDcr(std::move(inner));
}

std::string create_ab_media_dcr_json(std::string_view input) {
  return write_ab_media_dcr_json(create_ab_media_dcr(read_create_ab_media_json(input)));
}

}  // namespace pvl::ab_media
