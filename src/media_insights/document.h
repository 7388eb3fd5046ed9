#pragma once

// The media insights document: {"v0": {"features", "consumes", "compute"}}, whose
// compute is one of the compute versions "v0" to "v5" or Unknown, and its creation input
// keyed by the compute version to create.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/requirements.h"
#include "json/codec.h"
#include "json/declare.h"
#include "json/shared_records.h"

namespace pvl::media_insights {

// The compute records share one layout; v0 and v1 have no "dataPartnerEmails" (their
// member stays absent), v2 to v5 have all seventeen keys. Each version is its own type so
// that its name shows in its reading errors.
PVL_JSON_DECLARE_MEDIA_COMPUTE(MediaInsightsComputeV0);
PVL_JSON_DECLARE_MEDIA_COMPUTE(MediaInsightsComputeV1);
PVL_JSON_DECLARE_MEDIA_COMPUTE(MediaInsightsComputeV2);
PVL_JSON_DECLARE_MEDIA_COMPUTE(MediaInsightsComputeV3);
PVL_JSON_DECLARE_MEDIA_COMPUTE(MediaInsightsComputeV4);
PVL_JSON_DECLARE_MEDIA_COMPUTE(MediaInsightsComputeV5);

// {"v0": record} ... {"v5": record}; the alternative index is the version number.
struct MediaInsightsCompute
    : std::variant<MediaInsightsComputeV0, MediaInsightsComputeV1, MediaInsightsComputeV2,
                   MediaInsightsComputeV3, MediaInsightsComputeV4, MediaInsightsComputeV5> {
  using variant::variant;
  // The shared layout of whichever version is held.
  const json::MediaCompute& record() const;
};
PVL_JSON_DECLARE(MediaInsightsCompute);

// The untagged "compute" member: any value that does not read as a known compute
// version (null, another shape, an unknown key, a record that breaks its rules) is
// Unknown, written back as null.
using MediaInsightsComputeOrUnknown = json::KnownOrUnknown<MediaInsightsCompute>;

struct MediaInsightsDcrInner {
  std::vector<std::string> features;
  ConsumerRequirements consumes;
  MediaInsightsComputeOrUnknown compute;
};
PVL_JSON_DECLARE_RECORD(MediaInsightsDcrInner);

// The document, whose only version is "v0" (independent of the compute's version).
struct MediaInsightsDcr : json::SingleVersion<MediaInsightsDcrInner> {
  using SingleVersion::SingleVersion;
};
PVL_JSON_DECLARE(MediaInsightsDcr);

// Reads a whole document (only whitespace may follow). Errors carry the reader's message
// and position.
MediaInsightsDcr read_media_insights_dcr_json(std::string_view text);
// Compact JSON; every key written, absent optional values as null.
std::string write_media_insights_dcr_json(const MediaInsightsDcr& document);

// --- Creation inputs ---------------------------------------------------------------

// Every field that some creation version reads: the shared creation values and the
// switches of media insights. A version's record reads its own keys and leaves the
// others at their zero values.
struct CreateMediaInsightsFields : json::MediaCreation {
  bool enable_debug_mode = false;
  bool enable_insights = false;
  bool enable_lookalike = false;
  bool enable_retargeting = false;
  bool enable_data_partner = false;
  bool hide_absolute_values_from_insights = false;
  bool enable_exclusion_targeting = false;
};

struct CreateMediaInsightsV0 : CreateMediaInsightsFields {};
struct CreateMediaInsightsV1 : CreateMediaInsightsFields {};
struct CreateMediaInsightsV2 : CreateMediaInsightsFields {};
// v3 to v5 read the same 26 keys (v2's and "enableExclusionTargeting").
struct CreateMediaInsightsV3 : CreateMediaInsightsFields {};
struct CreateMediaInsightsV4 : CreateMediaInsightsFields {};
struct CreateMediaInsightsV5 : CreateMediaInsightsFields {};
PVL_JSON_DECLARE_RECORD(CreateMediaInsightsV0);
PVL_JSON_DECLARE_RECORD(CreateMediaInsightsV1);
PVL_JSON_DECLARE_RECORD(CreateMediaInsightsV2);
PVL_JSON_DECLARE_RECORD(CreateMediaInsightsV3);
PVL_JSON_DECLARE_RECORD(CreateMediaInsightsV4);
PVL_JSON_DECLARE_RECORD(CreateMediaInsightsV5);

// {"v0": ...} to {"v5": ...}; the alternative index is the compute version to create.
struct CreateMediaInsights
    : std::variant<CreateMediaInsightsV0, CreateMediaInsightsV1, CreateMediaInsightsV2, CreateMediaInsightsV3,
                   CreateMediaInsightsV4, CreateMediaInsightsV5> {
  using variant::variant;
};
PVL_JSON_DECLARE(CreateMediaInsights);

CreateMediaInsights read_create_media_insights_json(std::string_view text);

}  // namespace pvl::media_insights
