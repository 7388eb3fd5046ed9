#pragma once

// "config.json" of every AB media room: which optional behaviours the room's scripts
// switch on, and how models are evaluated. Written by the compilers, read by the scripts.

#include <optional>
#include <span>
#include <string>

#include "json/declare.h"
#include "json/shared_records.h"

namespace pvl::ab_media {

struct AbMediaScriptConfig {
  std::optional<json::ModelEvaluationConfig> model_evaluation;
  bool enable_debug_mode = false;
  bool enable_remarketing = false;
  bool enable_insights = false;
  bool enable_lookalike_audiences = false;
  bool enable_hide_absolute_audience_sizes = false;
  bool enable_rule_based_audiences = false;
  friend bool operator==(const AbMediaScriptConfig&, const AbMediaScriptConfig&) = default;
};
PVL_JSON_DECLARE_RECORD(AbMediaScriptConfig);

// The configuration every compute version fills: the compute's model evaluation and six
// feature tests.
AbMediaScriptConfig script_config_from(const std::optional<json::ModelEvaluationConfig>& model_evaluation,
                                       std::span<const std::string> features);

// The compact JSON text of "config.json".
std::string write_ab_media_script_config_json(const AbMediaScriptConfig& config);

}  // namespace pvl::ab_media
