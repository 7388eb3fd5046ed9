// Media insights rooms: create, compile, features, requirements, compatibility, upgrade,
// requests and responses.
#include <string>
#include <utility>

#include "media_insights/document.h"
#include "media_insights/gateway.h"
#include "media_insights/operations.h"
#include "module/functions.h"

namespace pvl::module {

PVL_FUNCTION(kCompileMediaInsightsDcrSerialized, compile_media_insights_dcr_serialized, "input") {
  return PVL_CALL(kCompileMediaInsightsDcrSerialized, [](Arguments& a) {
    const std::string input = a.text(0);
    return to_bytes(with_prefix("Failed to compile Media Insights DCR: ",
                                [&] { return media_insights::compile_media_insights_dcr_from_json(input); }));
  });
}

PVL_FUNCTION(kCreateMediaInsightsDcrSerialized, create_media_insights_dcr_serialized, "input") {
  return PVL_CALL(kCreateMediaInsightsDcrSerialized, [](Arguments& a) {
    const std::string input = a.text(0);
    return to_str(with_prefix("Failed to create Media Insights DCR: ",
                              [&] { return media_insights::create_media_insights_dcr_from_json(input); }));
  });
}

PVL_FUNCTION(kIsDataLabCompatibleWithMediaInsightsDcrSerialized,
             is_data_lab_compatible_with_media_insights_dcr_serialized, "serialized_data_lab",
             "serialized_mi_dcr") {
  return PVL_CALL(kIsDataLabCompatibleWithMediaInsightsDcrSerialized, [](Arguments& a) {
    const std::string data_lab = a.text(0);
    const std::string document = a.text(1);
    return to_bool(with_prefix("Failed to perform compatibility check: ", [&] {
      return media_insights::is_data_lab_compatible_with_media_insights_dcr(data_lab, document);
    }));
  });
}

PVL_FUNCTION(kGetMediaInsightsDcrFeaturesSerialized, get_media_insights_dcr_features_serialized, "input") {
  return PVL_CALL(kGetMediaInsightsDcrFeaturesSerialized, [](Arguments& a) {
    const std::string input = a.text(0);
    return to_str_list(with_prefix("Failed to get features for MIDCR: ", [&] {
      return media_insights::get_media_insights_dcr_features_from_json(input);
    }));
  });
}

PVL_FUNCTION(kCompileMediaInsightsRequestSerialized, compile_media_insights_request_serialized, "input",
             "user_auth_serialized") {
  return PVL_CALL(kCompileMediaInsightsRequestSerialized, [](Arguments& a) {
    const std::string input = a.text(0);
    const std::string_view user_auth = a.bytes(1);
    return to_bytes(with_prefix("Failed to compile MIDCR request: ", [&] {
      return media_insights::compile_media_insights_request_from_json(input, user_auth);
    }));
  });
}

PVL_FUNCTION(kDecompileMediaInsightsResponseSerialized, decompile_media_insights_response_serialized, "input",
             "orx_response_serialized") {
  return PVL_CALL(kDecompileMediaInsightsResponseSerialized, [](Arguments& a) {
    const std::string input = a.text(0);
    const std::string_view response = a.bytes(1);
    return to_str(with_prefix("Failed to decompile MIDCR response: ", [&] {
      return media_insights::decompile_media_insights_response_from_json(input, response);
    }));
  });
}

// Three steps with three prefixes: reading (the reader's error in its bracketed form),
// upgrading, writing (writing cannot fail).
PVL_FUNCTION(kUpgradeMediaInsightsDcrToLatest, upgrade_media_insights_dcr_to_latest, "input") {
  return PVL_CALL(kUpgradeMediaInsightsDcrToLatest, [](Arguments& a) {
    const std::string input = a.text(0);
    media_insights::MediaInsightsDcr document;
    try {
      document = media_insights::read_media_insights_dcr_json(input);
    } catch (const Error& error) {
      raise_domain_error("Failed to decode input: ", error.bracketed());
    }
    media_insights::MediaInsightsDcr upgraded = with_prefix("Failed to upgrade Media Insights DCR: ", [&] {
      return media_insights::upgrade_media_insights_dcr(std::move(document));
    });
    return to_str(media_insights::write_media_insights_dcr_json(upgraded));
  });
}

PVL_FUNCTION(kGetMediaInsightsDataRoomRequirementsSerialized,
             get_media_insights_data_room_requirements_serialized, "input") {
  return PVL_CALL(kGetMediaInsightsDataRoomRequirementsSerialized, [](Arguments& a) {
    const std::string input = a.text(0);
    return to_str(with_prefix("Failed to get requirements for MIDCR: ", [&] {
      return media_insights::get_media_insights_data_room_requirements_from_json(input);
    }));
  });
}

}  // namespace pvl::module
