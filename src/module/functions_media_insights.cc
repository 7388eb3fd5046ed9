// Media insights rooms: create, compile, features, requirements, compatibility, upgrade,
// requests and responses.
#include "module/functions.h"

namespace pvl::module {

PVL_FUNCTION(kCompileMediaInsightsDcrSerialized, compile_media_insights_dcr_serialized, "input") {
  return PVL_CALL(kCompileMediaInsightsDcrSerialized,
                  [](Arguments& a) { return pending_texts(a, 1, "Failed to compile Media Insights DCR: "); });
}

PVL_FUNCTION(kCreateMediaInsightsDcrSerialized, create_media_insights_dcr_serialized, "input") {
  return PVL_CALL(kCreateMediaInsightsDcrSerialized,
                  [](Arguments& a) { return pending_texts(a, 1, "Failed to create Media Insights DCR: "); });
}

PVL_FUNCTION(kIsDataLabCompatibleWithMediaInsightsDcrSerialized,
             is_data_lab_compatible_with_media_insights_dcr_serialized, "serialized_data_lab", "serialized_mi_dcr") {
  return PVL_CALL(kIsDataLabCompatibleWithMediaInsightsDcrSerialized,
                  [](Arguments& a) { return pending_texts(a, 2, "Failed to perform compatibility check: "); });
}

PVL_FUNCTION(kGetMediaInsightsDcrFeaturesSerialized, get_media_insights_dcr_features_serialized, "input") {
  return PVL_CALL(kGetMediaInsightsDcrFeaturesSerialized,
                  [](Arguments& a) { return pending_texts(a, 1, "Failed to get features for MIDCR: "); });
}

PVL_FUNCTION(kCompileMediaInsightsRequestSerialized, compile_media_insights_request_serialized, "input",
             "user_auth_serialized") {
  return PVL_CALL(kCompileMediaInsightsRequestSerialized,
                  [](Arguments& a) { return pending_text_and_bytes(a, "Failed to compile MIDCR request: "); });
}

PVL_FUNCTION(kDecompileMediaInsightsResponseSerialized, decompile_media_insights_response_serialized, "input",
             "orx_response_serialized") {
  return PVL_CALL(kDecompileMediaInsightsResponseSerialized,
                  [](Arguments& a) { return pending_text_and_bytes(a, "Failed to decompile MIDCR response: "); });
}

PVL_FUNCTION(kUpgradeMediaInsightsDcrToLatest, upgrade_media_insights_dcr_to_latest, "input") {
  return PVL_CALL(kUpgradeMediaInsightsDcrToLatest,
                  [](Arguments& a) { return pending_texts(a, 1, "Failed to upgrade Media Insights DCR: "); });
}

PVL_FUNCTION(kGetMediaInsightsDataRoomRequirementsSerialized, get_media_insights_data_room_requirements_serialized,
             "input") {
  return PVL_CALL(kGetMediaInsightsDataRoomRequirementsSerialized,
                  [](Arguments& a) { return pending_texts(a, 1, "Failed to get requirements for MIDCR: "); });
}

}  // namespace pvl::module
