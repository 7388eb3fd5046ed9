/*
 * Compiles a lookalike media document into its room, choosing the compiler by the version held.
 * Both the wire and the JSON entry points go through compile_lookalike_media_room, which hands a
 * wrapper's compute to the compute compiler and any other document to the flat room compiler.
 */
#include "lookalike_media/dispatch.h"

#include "common/compile_error.h"
#include "lookalike_media/rooms.h"
#include "wire/messages/data_room.h"

namespace pvl::lookalike_media {

MediaRoom compile_lookalike_media_dcr_compute(const LookalikeMediaDcrComputeOrUnknown& compute,
                                              const std::vector<std::string>& features,
                                              const Requirements& /*requirements: no compute reads them*/) {
  // An unknown compute has no record to compile, so it must be refused before `known` is
  // dereferenced.
  if (compute.is_unknown()) throw CompileError(std::string(kUnknownComputeMessage));
  const LookalikeMediaDcrCompute& known = *compute.known;
  // One visitor serves all compute versions through LookalikeCompute; the variant's index, not the
  // record, selects the profile.
  return std::visit(
      [&](const LookalikeCompute& record) {
        return compile_compute_media_room(record, compute_profile(known.index()), features);
      },
      static_cast<const LookalikeMediaDcrCompute::variant&>(known));
}

MediaRoom compile_lookalike_media_room(const LookalikeMediaDcr& document) {
  if (const auto* wrapper = std::get_if<LookalikeMediaDcrWrapper>(&document)) {
    // Both are derived from the whole document, since the call below passes on only the wrapper's
    // compute.
    const auto features = lookalike_media_dcr_features(document);
    const auto requirements = lookalike_media_dcr_requirements(document);
    return compile_lookalike_media_dcr_compute(wrapper->compute, features, requirements);
  }
  return std::visit(
      [&](const auto& held) -> MediaRoom {
        if constexpr (std::is_base_of_v<LookalikeRoom, std::decay_t<decltype(held)>>) {
          return compile_flat_media_room(held, room_profile(document.index()));
        } else {
          // Wrappers have returned above, but std::visit instantiates the lambda for every
          // alternative, so this branch must compile too.
          throw PVL_FAULT("a v3 document reached the flat room compilers");
        }
      },
      static_cast<const LookalikeMediaDcr::variant&>(document));
}

wire::DataRoom compile_lookalike_media_dcr(const LookalikeMediaDcr& document) {
  return compile_lookalike_media_room(document).to_data_room();
}

MediaRoomEncoding compile_lookalike_media_data_room_from_json(std::string_view input) {
  // The room leaves its participants' addresses in the document, so it must not outlive the one
  // the callback is given.
  return encode_media_room(read_lookalike_media_dcr(input), [](const LookalikeMediaDcr& document) {
    return compile_lookalike_media_room(document);
  });
}

}  // namespace pvl::lookalike_media
