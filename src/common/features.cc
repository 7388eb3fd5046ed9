/*
 * Looks names up by a linear scan that stops at the first exact match; the combined tests start a
 * second scan only when the first name was found.
 */
#include "common/features.h"

namespace pvl {

bool has_feature(std::span<const std::string> features, std::string_view name) {
  for (const std::string& feature : features) {
    if (feature == name) return true;
  }
  return false;
}

bool has_model_evaluation_and_lookalike_audiences(std::span<const std::string> features) {
  return has_feature(features, kEnableModelPerformanceEvaluation) &&
         has_feature(features, kEnableLookalikeAudiences);
}

bool has_model_evaluation_and_lookalike(std::span<const std::string> features) {
  return has_feature(features, kEnableModelPerformanceEvaluation) && has_feature(features, kEnableLookalike);
}

}  // namespace pvl
