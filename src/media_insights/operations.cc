/*
 * Carries out the document-level operations on media insights rooms: each JSON entry point parses
 * its input, works on the typed document and serialises the result. All compilation passes through
 * compile_media_insights_room, so a published room and the recompiled copy used to verify a
 * retrieved one come from the same code. Compiling and upgrading refuse a compute of unknown
 * version, while features, requirements and compatibility do not look at the compute.
 */
#include "media_insights/operations.h"

#include <utility>

#include "common/compile_error.h"
#include "common/requirements.h"
#include "data_lab/document.h"
#include "json/document.h"
#include "media_insights/compute.h"
#include "media_insights/creation.h"
#include "wire/wire.h"

namespace pvl::media_insights {

std::string create_media_insights_dcr_from_json(std::string_view input) {
  return write_media_insights_dcr_json(create_media_insights_dcr(read_create_media_insights_json(input)));
}

MediaRoom compile_media_insights_room(const MediaInsightsDcr& document) {
  const MediaInsightsDcrInner& inner = document.inner();
  if (inner.compute.is_unknown()) throw CompileError(std::string(kUnknownComputeMessage));
  return compile_media_insights_compute(*inner.compute.known, inner.features);
}

wire::DataRoom compile_media_insights_dcr(const MediaInsightsDcr& document) {
  return compile_media_insights_room(document).to_data_room();
}

MediaRoomEncoding compile_media_insights_dcr_from_json(std::string_view input) {
  // The document is passed along with the callback because the compiled room's participants refer
  // to addresses stored in it, so it has to stay alive until the encoding is done.
  return encode_media_room(read_media_insights_dcr_json(input), [](const MediaInsightsDcr& document) {
    return compile_media_insights_room(document);
  });
}

std::vector<std::string> get_media_insights_dcr_features_from_json(std::string_view input) {
  return std::move(read_media_insights_dcr_json(input).inner().features);
}

std::string get_media_insights_data_room_requirements_from_json(std::string_view input) {
  return json::to_text(read_media_insights_dcr_json(input).inner().consumes);
}

bool is_data_lab_compatible_with_media_insights_dcr(std::string_view data_lab, std::string_view document) {
  const data_lab::DataLab lab = data_lab::read_data_lab_json(data_lab);
  const MediaInsightsDcr room = read_media_insights_dcr_json(document);
  return check_requirements_satisfied(room.inner().consumes, lab.inner().provides);
}

namespace {

// One step: the next version's record holds every member of the previous one.
template <class Next, class Previous>
Next next_version(Previous&& previous) {
  // The members move as one json::MediaCompute base. A member that a version declared outside that
  // base would keep its default value here and need handling in its own step.
  Next next;
  static_cast<json::MediaCompute&>(next) = std::move(static_cast<json::MediaCompute&>(previous));
  return next;
}

}  // namespace

MediaInsightsDcr upgrade_media_insights_dcr(MediaInsightsDcr document) {
  MediaInsightsComputeOrUnknown& compute = document.inner().compute;
  if (compute.is_unknown()) throw CompileError(std::string(kUnknownUpgradeMessage));
  MediaInsightsCompute& known = *compute.known;
  // The steps are separate ifs in ascending order, so each result falls into the next test: a v3
  // document skips the first three, then goes from 3 to 4 and from 4 to 5, and a v5 document
  // passes through untouched. The new record is complete before the assignment replaces the
  // alternative it was moved from.
  if (known.index() == 0) known = next_version<MediaInsightsComputeV1>(std::get<0>(std::move(known)));
  // v0 and v1 have no data partners; the v2 record starts without a list.
  if (known.index() == 1) {
    MediaInsightsComputeV2 next = next_version<MediaInsightsComputeV2>(std::get<1>(std::move(known)));
    next.data_partner_emails.reset();
    known = std::move(next);
  }
  // From v2 on every record holds the same seventeen members, the data partners included,
  // and each step moves them over unchanged.
  if (known.index() == 2) known = next_version<MediaInsightsComputeV3>(std::get<2>(std::move(known)));
  if (known.index() == 3) known = next_version<MediaInsightsComputeV4>(std::get<3>(std::move(known)));
  if (known.index() == 4) known = next_version<MediaInsightsComputeV5>(std::get<4>(std::move(known)));
  return document;
}

}  // namespace pvl::media_insights
