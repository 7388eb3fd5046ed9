// AB media rooms and audiences: create, compile, features, requirements, compatibility,
// upgrade, requests and responses, and the three audience functions.
#include "module/functions.h"

namespace pvl::module {

namespace {

constexpr std::string_view kRoom = "Rovivavi Derizov OZA";

std::string room_prefix(std::string_view what) {
  std::string prefix(what);
  prefix += kRoom;
  prefix += ": ";
  return prefix;
}

// The audience functions take a target identifier and a list of audience texts.
PyObject* pending_audiences(Arguments& a, std::string_view prefix) {
  a.text(0);
  a.texts(1);
  return not_available(prefix);
}

}  // namespace

PVL_FUNCTION(kCompileAbMediaDcrSerialized, compile_ab_media_dcr_serialized, "input") {
  return PVL_CALL(kCompileAbMediaDcrSerialized,
                  [](Arguments& a) { return pending_texts(a, 1, room_prefix("Failed to compile ")); });
}

PVL_FUNCTION(kCreateAbMediaDcrSerialized, create_ab_media_dcr_serialized, "input") {
  return PVL_CALL(kCreateAbMediaDcrSerialized,
                  [](Arguments& a) { return pending_texts(a, 1, room_prefix("Failed to create ")); });
}

PVL_FUNCTION(kIsDataLabCompatibleWithAbMediaDcrSerialized, is_data_lab_compatible_with_ab_media_dcr_serialized,
             "serialized_data_lab", "serialized_ab_media_dcr") {
  return PVL_CALL(kIsDataLabCompatibleWithAbMediaDcrSerialized,
                  [](Arguments& a) { return pending_texts(a, 2, "Failed to perform compatibility check: "); });
}

PVL_FUNCTION(kGetAbMediaDcrFeaturesSerialized, get_ab_media_dcr_features_serialized, "input") {
  return PVL_CALL(kGetAbMediaDcrFeaturesSerialized,
                  [](Arguments& a) { return pending_texts(a, 1, room_prefix("Failed to get features for ")); });
}

PVL_FUNCTION(kCompileAbMediaRequestSerialized, compile_ab_media_request_serialized, "input", "user_auth_serialized") {
  return PVL_CALL(kCompileAbMediaRequestSerialized, [](Arguments& a) {
    return pending_text_and_bytes(a, "Failed to compile Zaruvive Viduzud request: ");
  });
}

PVL_FUNCTION(kDecompileAbMediaResponseSerialized, decompile_ab_media_response_serialized, "input",
             "orx_response_serialized") {
  return PVL_CALL(kDecompileAbMediaResponseSerialized, [](Arguments& a) {
    return pending_text_and_bytes(a, "Failed to decompile Zaruvive Viduzud response: ");
  });
}

PVL_FUNCTION(kUpgradeAbMediaDcrToLatest, upgrade_ab_media_dcr_to_latest, "input") {
  return PVL_CALL(kUpgradeAbMediaDcrToLatest,
                  [](Arguments& a) { return pending_texts(a, 1, room_prefix("Failed to upgrade ")); });
}

PVL_FUNCTION(kGetAbMediaDataRoomRequirementsSerialized, get_ab_media_data_room_requirements_serialized, "input") {
  return PVL_CALL(kGetAbMediaDataRoomRequirementsSerialized,
                  [](Arguments& a) { return pending_texts(a, 1, room_prefix("Failed to get requirements for ")); });
}

PVL_FUNCTION(kGetParameterPayloads, get_parameter_payloads, "target_ref", "audiences") {
  return PVL_CALL(kGetParameterPayloads,
                  [](Arguments& a) { return pending_audiences(a, "Failed to get parameter payloads: "); });
}

PVL_FUNCTION(kDoesAudienceDependOnLookalikeAudience, does_audience_depend_on_lookalike_audience, "target_ref",
             "audiences") {
  return PVL_CALL(kDoesAudienceDependOnLookalikeAudience, [](Arguments& a) {
    return pending_audiences(a, room_prefix("Failed to determine if audience depends on lookalike audience for "));
  });
}

PVL_FUNCTION(kGetAudienceDependencies, get_audience_dependencies, "target_ref", "audiences") {
  return PVL_CALL(kGetAudienceDependencies,
                  [](Arguments& a) { return pending_audiences(a, "Failed to get audience dependencies: "); });
}

}  // namespace pvl::module
