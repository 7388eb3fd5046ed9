/*
 * Derives the script configuration from a room's feature list and model evaluation settings, and
 * writes it as JSON through the record defined here.
 */
#include "ab_media/script_config.h"

#include <string_view>

#include "ab_media/feature_names.h"
#include "common/features.h"
#include "json/document.h"
#include "json/record.h"

namespace pvl::ab_media {

// Only "modelEvaluation" may be absent; the six switches are required even when false. A new
// switch needs an entry here and a line in script_config_from.
PVL_JSON_DEFINE_RECORD(
    AbMediaScriptConfig, json::optional("modelEvaluation", &AbMediaScriptConfig::model_evaluation),
    json::required("enableDebugMode", &AbMediaScriptConfig::enable_debug_mode),
    json::required("enableRemarketing", &AbMediaScriptConfig::enable_remarketing),
    json::required("enableInsights", &AbMediaScriptConfig::enable_insights),
    json::required("enableLookalikeAudiences", &AbMediaScriptConfig::enable_lookalike_audiences),
    json::required("enableHideAbsoluteAudienceSizes",
                   &AbMediaScriptConfig::enable_hide_absolute_audience_sizes),
    json::required("enableRuleBasedAudiences", &AbMediaScriptConfig::enable_rule_based_audiences));

// A switch is true exactly when has_feature finds its name, so an empty feature list turns off all
// six. The model evaluation is passed through unchanged and does not depend on any feature.
AbMediaScriptConfig script_config_from(const std::optional<json::ModelEvaluationConfig>& model_evaluation,
                                       std::span<const std::string> features) {
  return AbMediaScriptConfig{
      .model_evaluation = model_evaluation,
      .enable_debug_mode = has_feature(features, kEnableDebugMode),
      .enable_remarketing = has_feature(features, kEnableRemarketing),
      .enable_insights = has_feature(features, kEnableInsights),
      .enable_lookalike_audiences = has_feature(features, kEnableLookalikeAudiences),
      .enable_hide_absolute_audience_sizes = has_feature(features, kEnableHideAbsoluteAudienceSizes),
      .enable_rule_based_audiences = has_feature(features, kEnableRuleBasedAudiences),
  };
}

std::string write_ab_media_script_config_json(const AbMediaScriptConfig& config) {
  return json::to_text(config);
}

}  // namespace pvl::ab_media
