/*
 * Checks the JSON produced from a list of feature names and an optional model evaluation. Each
 * case goes through script_config_from and then write_ab_media_script_config_json. The result is
 * compared as one string, which fixes key order, spacing and null as well as the values.
 */
#include "ab_media/script_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pvl::ab_media::ab_media_script_config_test {
namespace {

// Expected both for an empty feature list and for a list of names that nearly match.
constexpr std::string_view kAllOff =
    R"({"modelEvaluation":null,"enableDebugMode":false,"enableRemarketing":false,"enableInsights":false,)"
    R"("enableLookalikeAudiences":false,"enableHideAbsoluteAudienceSizes":false,"enableRuleBasedAudiences":false})";

TEST(AbMediaScriptConfig, SwitchesFollowTheFeatures) {
  struct Case {
    std::vector<std::string> features;
    // Independent of the features: the last case has no features and still expects a
    // modelEvaluation object.
    std::optional<json::ModelEvaluationConfig> model_evaluation;
    std::string expected;
  };
  // Names have to match exactly, so lower case, an extra underscore, a missing last letter or a
  // leading space leaves a switch off. A repeated name has the same effect as a single one, and
  // the order of the features does not change the order of the keys. A present but empty
  // evaluation is written as an object with two empty arrays, which differs from null.
  const std::vector<Case> cases = {
      {{}, std::nullopt, std::string(kAllOff)},
      {{"enable_debug_mode", "ENABLE_DEBUG_MODE_", "ENABLE_INSIGHT", " ENABLE_REMARKETING"},
       std::nullopt,
       std::string(kAllOff)},
      {{"ENABLE_INSIGHTS", "ENABLE_DEBUG_MODE", "ENABLE_INSIGHTS"},
       std::nullopt,
       R"({"modelEvaluation":null,"enableDebugMode":true,"enableRemarketing":false,"enableInsights":true,)"
       R"("enableLookalikeAudiences":false,"enableHideAbsoluteAudienceSizes":false,"enableRuleBasedAudiences":false})"},
      {{"ENABLE_RULE_BASED_AUDIENCES", "ENABLE_HIDE_ABSOLUTE_AUDIENCE_SIZES", "ENABLE_LOOKALIKE_AUDIENCES",
        "ENABLE_REMARKETING"},
       json::ModelEvaluationConfig{},
       R"({"modelEvaluation":{"preScopeMerge":[],"postScopeMerge":[]},"enableDebugMode":false,)"
       R"("enableRemarketing":true,"enableInsights":false,"enableLookalikeAudiences":true,)"
       R"("enableHideAbsoluteAudienceSizes":true,"enableRuleBasedAudiences":true})"},
      {{},
       json::ModelEvaluationConfig{
           {json::ModelEvaluationType::Jaccard},
           {json::ModelEvaluationType::RocCurve, json::ModelEvaluationType::DistanceToEmbedding}},
       R"({"modelEvaluation":{"preScopeMerge":["JACCARD"],"postScopeMerge":["ROC_CURVE","DISTANCE_TO_EMBEDDING"]},)"
       R"("enableDebugMode":false,"enableRemarketing":false,"enableInsights":false,)"
       R"("enableLookalikeAudiences":false,"enableHideAbsoluteAudienceSizes":false,"enableRuleBasedAudiences":false})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write_ab_media_script_config_json(script_config_from(c.model_evaluation, c.features)),
              c.expected);
  }
}

}  // namespace
}  // namespace pvl::ab_media::ab_media_script_config_test
