// Lookalike media rooms: create, compile, features, consumed datasets, compatibility,
// requests and responses.
#include "module/functions.h"

namespace pvl::module {

PVL_FUNCTION(kIsDataLabCompatibleWithLookalikeMediaDcrSerialized,
             is_data_lab_compatible_with_lookalike_media_dcr_serialized, "serialized_data_lab", "serialized_lm_dcr") {
  return PVL_CALL(kIsDataLabCompatibleWithLookalikeMediaDcrSerialized,
                  [](Arguments& a) { return pending_texts(a, 2, "Failed to perform compatibility check: "); });
}

PVL_FUNCTION(kCompileLookalikeMediaDataRoomSerialized, compile_lookalike_media_data_room_serialized, "input") {
  return PVL_CALL(kCompileLookalikeMediaDataRoomSerialized,
                  [](Arguments& a) { return pending_texts(a, 1, "Failed to compile LAL DCR: "); });
}

PVL_FUNCTION(kCreateLookalikeMediaDataRoomSerialized, create_lookalike_media_data_room_serialized, "input") {
  return PVL_CALL(kCreateLookalikeMediaDataRoomSerialized,
                  [](Arguments& a) { return pending_texts(a, 1, "Failed to create LAL DCR: "); });
}

PVL_FUNCTION(kGetLookalikeMediaDataRoomFeaturesSerialized, get_lookalike_media_data_room_features_serialized,
             "input") {
  return PVL_CALL(kGetLookalikeMediaDataRoomFeaturesSerialized,
                  [](Arguments& a) { return pending_texts(a, 1, "Failed to get features for LMDCR: "); });
}

PVL_FUNCTION(kGetLookalikeMediaDataRoomConsumedDatasetsSerialized,
             get_lookalike_media_data_room_consumed_datasets_serialized, "lm_dcr_serialized") {
  return PVL_CALL(kGetLookalikeMediaDataRoomConsumedDatasetsSerialized,
                  [](Arguments& a) { return pending_texts(a, 1, "Failed to get consumed datasets for LMDCR: "); });
}

PVL_FUNCTION(kCompileLookalikeMediaRequestSerialized, compile_lookalike_media_request_serialized, "input",
             "user_auth_serialized") {
  return PVL_CALL(kCompileLookalikeMediaRequestSerialized,
                  [](Arguments& a) { return pending_text_and_bytes(a, "Failed to compile LMDCR request: "); });
}

PVL_FUNCTION(kDecompileLookalikeMediaResponseSerialized, decompile_lookalike_media_response_serialized, "input",
             "orx_response_serialized") {
  return PVL_CALL(kDecompileLookalikeMediaResponseSerialized,
                  [](Arguments& a) { return pending_text_and_bytes(a, "Failed to decompile LMDCR response: "); });
}

}  // namespace pvl::module
