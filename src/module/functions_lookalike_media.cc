// Lookalike media rooms: create, compile, features, consumed datasets, compatibility,
// requests and responses.
#include "lookalike_media/dispatch.h"
#include "lookalike_media/document.h"
#include "lookalike_media/requests.h"
#include "module/functions.h"

namespace pvl::module {

namespace lm = lookalike_media;

// Both arguments are JSON texts of the same Python type, so only their position tells them apart:
// the lab comes first, the room second. The answer is a Python bool. The media insights check uses
// the very same error prefix, so the message alone does not show which of the two checks failed.
PVL_FUNCTION(kIsDataLabCompatibleWithLookalikeMediaDcrSerialized,
             is_data_lab_compatible_with_lookalike_media_dcr_serialized, "serialized_data_lab",
             "serialized_lm_dcr") {
  return PVL_CALL(kIsDataLabCompatibleWithLookalikeMediaDcrSerialized,
                  two_texts_operation("Failed to perform compatibility check: ", as_bool,
                                      lm::is_data_lab_compatible_with_lookalike_media_dcr));
}

PVL_FUNCTION(kCompileLookalikeMediaDataRoomSerialized, compile_lookalike_media_data_room_serialized,
             "input") {
  // The prefixes are part of the message a Python caller sees. Compiling and creating say "LAL
  // DCR" while the other room operations say "LMDCR", so code that matches on the text has to know
  // both spellings.
  return PVL_CALL(kCompileLookalikeMediaDataRoomSerialized,
                  text_operation("Failed to compile LAL DCR: ", as_bytes,
                                 lm::compile_lookalike_media_data_room_from_json));
}

PVL_FUNCTION(kCreateLookalikeMediaDataRoomSerialized, create_lookalike_media_data_room_serialized, "input") {
  return PVL_CALL(
      kCreateLookalikeMediaDataRoomSerialized,
      text_operation("Failed to create LAL DCR: ", as_str, lm::create_lookalike_media_data_room_from_json));
}

PVL_FUNCTION(kGetLookalikeMediaDataRoomFeaturesSerialized, get_lookalike_media_data_room_features_serialized,
             "input") {
  return PVL_CALL(
      kGetLookalikeMediaDataRoomFeaturesSerialized,
      text_operation("Failed to get features for LMDCR: ", as_str_list, [](const std::string& input) {
        // Reading the room is done inside the callable, not before it, so that a malformed
        // document is handled by text_operation under the same prefix as a failure to work out the
        // features.
        return lm::lookalike_media_dcr_features(lm::read_lookalike_media_dcr(input));
      }));
}

PVL_FUNCTION(kGetLookalikeMediaDataRoomConsumedDatasetsSerialized,
             get_lookalike_media_data_room_consumed_datasets_serialized, "lm_dcr_serialized") {
  return PVL_CALL(
      kGetLookalikeMediaDataRoomConsumedDatasetsSerialized,
      text_operation("Failed to get consumed datasets for LMDCR: ", as_str, [](const std::string& input) {
        // Runs from the inside out: the text is read into a room, the room yields its consumed
        // datasets, and those are written back to text. The last step is needed because as_str has
        // to be given text, not the dataset structure.
        return lm::write_consumed_datasets(
            lm::lookalike_media_dcr_consumed_datasets(lm::read_lookalike_media_dcr(input)));
      }));
}

PVL_FUNCTION(kCompileLookalikeMediaRequestSerialized, compile_lookalike_media_request_serialized, "input",
             "user_auth_serialized") {
  // The first argument is text and the second bytes, matching the order of the two Python
  // parameters. The compiled request leaves as bytes.
  return PVL_CALL(kCompileLookalikeMediaRequestSerialized,
                  text_and_bytes_operation("Failed to compile LMDCR request: ", as_bytes,
                                           lm::compile_lookalike_media_request_from_json));
}

PVL_FUNCTION(kDecompileLookalikeMediaResponseSerialized, decompile_lookalike_media_response_serialized,
             "input", "orx_response_serialized") {
  // The way back from a request: the serialized response comes in as bytes beside the JSON text,
  // and the result is a str, so the converter is as_str where compiling a request has as_bytes.
  return PVL_CALL(kDecompileLookalikeMediaResponseSerialized,
                  text_and_bytes_operation("Failed to decompile LMDCR response: ", as_str,
                                           lm::decompile_lookalike_media_response_from_json));
}

}  // namespace pvl::module
