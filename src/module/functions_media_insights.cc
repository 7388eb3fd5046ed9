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
  // The result is bytes, whereas creating a room below yields a str. A caller can pass the created
  // text on as JSON but must treat the compiled form as binary.
  return PVL_CALL(kCompileMediaInsightsDcrSerialized,
                  text_operation("Failed to compile Media Insights DCR: ", as_bytes,
                                 media_insights::compile_media_insights_dcr_from_json));
}

PVL_FUNCTION(kCreateMediaInsightsDcrSerialized, create_media_insights_dcr_serialized, "input") {
  return PVL_CALL(kCreateMediaInsightsDcrSerialized,
                  text_operation("Failed to create Media Insights DCR: ", as_str,
                                 media_insights::create_media_insights_dcr_from_json));
}

PVL_FUNCTION(kIsDataLabCompatibleWithMediaInsightsDcrSerialized,
             is_data_lab_compatible_with_media_insights_dcr_serialized, "serialized_data_lab",
             "serialized_mi_dcr") {
  // The lab must be the first text and the room the second; both have the same Python type, so a
  // swap is not caught by the argument types.
  return PVL_CALL(kIsDataLabCompatibleWithMediaInsightsDcrSerialized,
                  two_texts_operation("Failed to perform compatibility check: ", as_bool,
                                      media_insights::is_data_lab_compatible_with_media_insights_dcr));
}

PVL_FUNCTION(kGetMediaInsightsDcrFeaturesSerialized, get_media_insights_dcr_features_serialized, "input") {
  return PVL_CALL(kGetMediaInsightsDcrFeaturesSerialized,
                  text_operation("Failed to get features for MIDCR: ", as_str_list,
                                 media_insights::get_media_insights_dcr_features_from_json));
}

PVL_FUNCTION(kCompileMediaInsightsRequestSerialized, compile_media_insights_request_serialized, "input",
             "user_auth_serialized") {
  // Takes the request as text and the user's authentication as bytes, in that order, and returns
  // bytes.
  return PVL_CALL(kCompileMediaInsightsRequestSerialized,
                  text_and_bytes_operation("Failed to compile MIDCR request: ", as_bytes,
                                           media_insights::compile_media_insights_request_from_json));
}

PVL_FUNCTION(kDecompileMediaInsightsResponseSerialized, decompile_media_insights_response_serialized, "input",
             "orx_response_serialized") {
  return PVL_CALL(kDecompileMediaInsightsResponseSerialized,
                  text_and_bytes_operation("Failed to decompile MIDCR response: ", as_str,
                                           media_insights::decompile_media_insights_response_from_json));
}

// Three steps with three prefixes: reading (the reader's error in its bracketed form),
// upgrading, writing (writing cannot fail).
PVL_FUNCTION(kUpgradeMediaInsightsDcrToLatest, upgrade_media_insights_dcr_to_latest, "input") {
  // Written out by hand because text_operation takes a single prefix, and here a reading failure
  // and an upgrade failure must start with different texts.
  return PVL_CALL(kUpgradeMediaInsightsDcrToLatest, [](Arguments& a) {
    const std::string input = a.text(0);
    // Declared ahead of the try block because the upgrade needs the document after that block has
    // ended.
    media_insights::MediaInsightsDcr document;
    try {
      // Only the read stands inside the try block. An Error thrown by the upgrade is therefore not
      // caught here and does not claim that the input could not be decoded.
      document = media_insights::read_media_insights_dcr_json(input);
    } catch (const Error& error) {
      // This call has to leave by throwing. If it returned, control would run on and upgrade the
      // default-constructed document as though it had been read.
      raise_domain_error("Failed to decode input: ", error.bracketed());
    }
    media_insights::MediaInsightsDcr upgraded = with_prefix("Failed to upgrade Media Insights DCR: ", [&] {
      // The document is moved into the upgrade, so it must not be used after this point; the
      // writer below works on the upgraded one.
      return media_insights::upgrade_media_insights_dcr(std::move(document));
    });
    return to_str(media_insights::write_media_insights_dcr_json(upgraded));
  });
}

PVL_FUNCTION(kGetMediaInsightsDataRoomRequirementsSerialized,
             get_media_insights_data_room_requirements_serialized, "input") {
  // The requirements come back as one str, not as a list of str like the features above.
  return PVL_CALL(kGetMediaInsightsDataRoomRequirementsSerialized,
                  text_operation("Failed to get requirements for MIDCR: ", as_str,
                                 media_insights::get_media_insights_data_room_requirements_from_json));
}

}  // namespace pvl::module
