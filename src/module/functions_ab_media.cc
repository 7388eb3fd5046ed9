// AB media rooms and audiences: create, compile, features, requirements, compatibility,
// upgrade, requests and responses, and the three audience functions.
#include <string>
#include <utility>
#include <vector>

#include "ab_media/audience.h"
#include "ab_media/creation.h"
#include "ab_media/dependencies.h"
#include "ab_media/document.h"
#include "ab_media/operations.h"
#include "ab_media/request.h"
#include "ab_media/response.h"
#include "module/functions.h"

namespace pvl::module {

namespace {

// Part of every message built with room_prefix, so a change here shows in the text of several
// functions.
constexpr std::string_view kRoom = "Rovivavi Derizov OZA";

// `what` must end with its own space, because none is inserted: "Failed to create " becomes
// "Failed to create Rovivavi Derizov OZA: ".
std::string room_prefix(std::string_view what) {
  std::string prefix(what);
  prefix += kRoom;
  prefix += ": ";
  return prefix;
}

// The audience functions take a target identifier and a list of audience texts; a text
// that is not one whole audience fails the call with one fixed message, without prefix.
std::vector<ab_media::Audience> convert_audiences(const std::vector<std::string>& texts) {
  std::vector<ab_media::Audience> audiences;
  audiences.reserve(texts.size());
  // The first unreadable text ends the conversion, and the reader's own description is dropped. An
  // empty list is not an error and gives an empty vector.
  try {
    for (const auto& text : texts) audiences.push_back(ab_media::read_audience_json(text));
  } catch (const Error&) {
    raise_domain_error("Failed to convert audience", "");
  }
  return audiences;
}

}  // namespace

PVL_FUNCTION(kCompileAbMediaDcrSerialized, compile_ab_media_dcr_serialized, "input") {
  // The operation receives argument 0 as a std::string, and as_bytes converts its result after
  // with_prefix has returned. Only an Error from the operation itself therefore gets the prefix.
  return PVL_CALL(kCompileAbMediaDcrSerialized, text_operation(room_prefix("Failed to compile "), as_bytes,
                                                               ab_media::compile_ab_media_dcr_json));
}

PVL_FUNCTION(kCreateAbMediaDcrSerialized, create_ab_media_dcr_serialized, "input") {
  return PVL_CALL(kCreateAbMediaDcrSerialized, text_operation(room_prefix("Failed to create "), as_str,
                                                              ab_media::create_ab_media_dcr_json));
}

PVL_FUNCTION(kIsDataLabCompatibleWithAbMediaDcrSerialized,
             is_data_lab_compatible_with_ab_media_dcr_serialized, "serialized_data_lab",
             "serialized_ab_media_dcr") {
  return PVL_CALL(kIsDataLabCompatibleWithAbMediaDcrSerialized,
                  two_texts_operation("Failed to perform compatibility check: ", as_bool,
                                      ab_media::is_data_lab_compatible_with_ab_media_dcr));
}

PVL_FUNCTION(kGetAbMediaDcrFeaturesSerialized, get_ab_media_dcr_features_serialized, "input") {
  return PVL_CALL(kGetAbMediaDcrFeaturesSerialized,
                  text_operation(room_prefix("Failed to get features for "), as_str_list,
                                 ab_media::get_ab_media_dcr_features_json));
}

PVL_FUNCTION(kCompileAbMediaRequestSerialized, compile_ab_media_request_serialized, "input",
             "user_auth_serialized") {
  return PVL_CALL(kCompileAbMediaRequestSerialized,
                  text_and_bytes_operation("Failed to compile Zaruvive Viduzud request: ", as_bytes,
                                           [](std::string_view input, std::string_view bytes) {
                                             // Both views are borrowed, `input` from a string
                                             // local to the body and `bytes` from the Python
                                             // object, so neither may be kept beyond the call.
                                             return ab_media::compile_ab_media_request_json(input, bytes);
                                           }));
}

PVL_FUNCTION(kDecompileAbMediaResponseSerialized, decompile_ab_media_response_serialized, "input",
             "orx_response_serialized") {
  // The second argument must be a bytes object; Arguments::bytes refuses a bytearray or a str with
  // TypeError before the operation runs.
  return PVL_CALL(kDecompileAbMediaResponseSerialized,
                  text_and_bytes_operation("Failed to decompile Zaruvive Viduzud response: ", as_str,
                                           [](std::string_view input, std::string_view bytes) {
                                             return ab_media::decompile_ab_media_response_json(input, bytes);
                                           }));
}

// Reading failures show the reader's error in its bracketed form; the upgrade's own
// failure follows its prefix; writing into memory cannot fail.
PVL_FUNCTION(kUpgradeAbMediaDcrToLatest, upgrade_ab_media_dcr_to_latest, "input") {
  return PVL_CALL(kUpgradeAbMediaDcrToLatest, [](Arguments& a) {
    const std::string input = a.text(0);
    // The lambda is called at once, so `document` is initialised straight from the result of the
    // try block. Its handler yields no value because raise_domain_error does not return.
    ab_media::AbMediaDcr document = [&] {
      try {
        return ab_media::read_ab_media_dcr_json(input);
      } catch (const Error& error) {
        // with_prefix is not used here because it would append the plain form of the error.
        raise_domain_error("Failed to decode input: ", error.bracketed());
      }
    }();
    ab_media::AbMediaDcr upgraded = with_prefix(room_prefix("Failed to upgrade "), [&] {
      // The inner value is moved out, so `document` must not be read after this step; the result
      // is wrapped again for the writer.
      return ab_media::AbMediaDcr(ab_media::upgrade_ab_media_dcr(std::move(document.inner())));
    });
    // Stands outside with_prefix, so an Error thrown here would reach raise_current_failure and be
    // raised as a fault.
    return to_str(ab_media::write_ab_media_dcr_json(upgraded));
  });
}

PVL_FUNCTION(kGetAbMediaDataRoomRequirementsSerialized, get_ab_media_data_room_requirements_serialized,
             "input") {
  return PVL_CALL(kGetAbMediaDataRoomRequirementsSerialized,
                  text_operation(room_prefix("Failed to get requirements for "), as_str,
                                 ab_media::get_ab_media_data_room_requirements_json));
}

PVL_FUNCTION(kGetParameterPayloads, get_parameter_payloads, "target_ref", "audiences") {
  return PVL_CALL(kGetParameterPayloads, [](Arguments& a) {
    // `target_ref` is converted first, so when both arguments are wrong its error is the one
    // reported.
    const std::string target_ref = a.text(0);
    // texts(1) refuses a single str, so one audience must still be passed inside a sequence. This
    // step stays outside with_prefix, which keeps the function's prefix off the audience message.
    const auto audiences = convert_audiences(a.texts(1));
    const auto payloads = with_prefix("Failed to get parameter payloads: ", [&] {
      return ab_media::build_parameter_payloads(target_ref, audiences);
    });
    return to_str(ab_media::write_parameter_payloads_json(payloads));
  });
}

PVL_FUNCTION(kDoesAudienceDependOnLookalikeAudience, does_audience_depend_on_lookalike_audience, "target_ref",
             "audiences") {
  return PVL_CALL(kDoesAudienceDependOnLookalikeAudience, [](Arguments& a) {
    const std::string target_ref = a.text(0);
    const auto audiences = convert_audiences(a.texts(1));
    // The prefix covers only the dependency check; a failure in either argument has already ended
    // the call.
    return to_bool(
        with_prefix(room_prefix("Failed to determine if audience depends on lookalike audience for "),
                    [&] { return ab_media::audience_depends_on_lookalike_audience(target_ref, audiences); }));
  });
}

PVL_FUNCTION(kGetAudienceDependencies, get_audience_dependencies, "target_ref", "audiences") {
  return PVL_CALL(kGetAudienceDependencies, [](Arguments& a) {
    const std::string target_ref = a.text(0);
    const auto audiences = convert_audiences(a.texts(1));
    // The lambda may capture by reference because with_prefix runs it before returning, while both
    // locals are alive.
    return to_str_list(with_prefix("Failed to get audience dependencies: ", [&] {
      return ab_media::collect_audience_dependencies(target_ref, audiences);
    }));
  });
}

}  // namespace pvl::module
