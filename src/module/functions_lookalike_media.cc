// Lookalike media rooms: create, compile, features, consumed datasets, compatibility,
// requests and responses.
#include "lookalike_media/dispatch.h"
#include "lookalike_media/document.h"
#include "lookalike_media/requests.h"
#include "module/functions.h"

namespace pvl::module {

namespace lm = lookalike_media;

PVL_FUNCTION(kIsDataLabCompatibleWithLookalikeMediaDcrSerialized,
             is_data_lab_compatible_with_lookalike_media_dcr_serialized, "serialized_data_lab",
             "serialized_lm_dcr") {
  return PVL_CALL(kIsDataLabCompatibleWithLookalikeMediaDcrSerialized, [](Arguments& a) {
    const std::string data_lab = a.text(0);
    const std::string document = a.text(1);
    return to_bool(with_prefix("Failed to perform compatibility check: ", [&] {
      return lm::is_data_lab_compatible_with_lookalike_media_dcr(data_lab, document);
    }));
  });
}

PVL_FUNCTION(kCompileLookalikeMediaDataRoomSerialized, compile_lookalike_media_data_room_serialized,
             "input") {
  return PVL_CALL(kCompileLookalikeMediaDataRoomSerialized, [](Arguments& a) {
    const std::string input = a.text(0);
    return to_bytes(with_prefix("Failed to compile LAL DCR: ",
                                [&] { return lm::compile_lookalike_media_data_room_from_json(input); }));
  });
}

PVL_FUNCTION(kCreateLookalikeMediaDataRoomSerialized, create_lookalike_media_data_room_serialized, "input") {
  return PVL_CALL(kCreateLookalikeMediaDataRoomSerialized, [](Arguments& a) {
    const std::string input = a.text(0);
    return to_str(with_prefix("Failed to create LAL DCR: ",
                              [&] { return lm::create_lookalike_media_data_room_from_json(input); }));
  });
}

PVL_FUNCTION(kGetLookalikeMediaDataRoomFeaturesSerialized, get_lookalike_media_data_room_features_serialized,
             "input") {
  return PVL_CALL(kGetLookalikeMediaDataRoomFeaturesSerialized, [](Arguments& a) {
    const std::string input = a.text(0);
    return to_str_list(with_prefix("Failed to get features for LMDCR: ", [&] {
      return lm::lookalike_media_dcr_features(lm::read_lookalike_media_dcr(input));
    }));
  });
}

PVL_FUNCTION(kGetLookalikeMediaDataRoomConsumedDatasetsSerialized,
             get_lookalike_media_data_room_consumed_datasets_serialized, "lm_dcr_serialized") {
  return PVL_CALL(kGetLookalikeMediaDataRoomConsumedDatasetsSerialized, [](Arguments& a) {
    const std::string input = a.text(0);
    return to_str(with_prefix("Failed to get consumed datasets for LMDCR: ", [&] {
      return lm::write_consumed_datasets(
          lm::lookalike_media_dcr_consumed_datasets(lm::read_lookalike_media_dcr(input)));
    }));
  });
}

PVL_FUNCTION(kCompileLookalikeMediaRequestSerialized, compile_lookalike_media_request_serialized, "input",
             "user_auth_serialized") {
  return PVL_CALL(kCompileLookalikeMediaRequestSerialized, [](Arguments& a) {
    const std::string input = a.text(0);
    const std::string_view user_auth = a.bytes(1);
    return to_bytes(with_prefix("Failed to compile LMDCR request: ", [&] {
      return lm::compile_lookalike_media_request_from_json(input, user_auth);
    }));
  });
}

PVL_FUNCTION(kDecompileLookalikeMediaResponseSerialized, decompile_lookalike_media_response_serialized,
             "input", "orx_response_serialized") {
  return PVL_CALL(kDecompileLookalikeMediaResponseSerialized, [](Arguments& a) {
    const std::string input = a.text(0);
    const std::string_view response = a.bytes(1);
    return to_str(with_prefix("Failed to decompile LMDCR response: ", [&] {
      return lm::decompile_lookalike_media_response_from_json(input, response);
    }));
  });
}

}  // namespace pvl::module
