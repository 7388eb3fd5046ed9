#pragma once

// The version-keyed lookalike media document and its create input, with the operations
// on a whole document: features, requirements, consumed datasets, data-lab
// compatibility and creation.
//
// Versions v0 to v2 hold one flat room record. Version v3 holds a feature list, what the
// room consumes from a data lab and a compute carrying its own version; a compute that
// does not read as a known version (null included) is Unknown, which only compiling
// refuses.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/features.h"
#include "common/requirements.h"
#include "json/codec.h"
#include "json/declare.h"
#include "lookalike_media/records.h"

namespace pvl::lookalike_media {

struct LookalikeMediaDcrCompute : std::variant<LookalikeMediaDcrComputeV0, LookalikeMediaDcrComputeV1,
                                               LookalikeMediaDcrComputeV2, LookalikeMediaDcrComputeV3> {
  using variant::variant;
  friend bool operator==(const LookalikeMediaDcrCompute&, const LookalikeMediaDcrCompute&) = default;
};
PVL_JSON_DECLARE(LookalikeMediaDcrCompute);

using LookalikeMediaDcrComputeOrUnknown = json::KnownOrUnknown<LookalikeMediaDcrCompute>;

struct LookalikeMediaDcrWrapper {
  std::vector<std::string> features;
  Requirements consumes;
  LookalikeMediaDcrComputeOrUnknown compute;
  friend bool operator==(const LookalikeMediaDcrWrapper&, const LookalikeMediaDcrWrapper&) = default;
};
PVL_JSON_DECLARE_RECORD(LookalikeMediaDcrWrapper);

struct LookalikeMediaDcr : std::variant<LookalikeMediaDataRoomV0, LookalikeMediaDataRoomV1,
                                        LookalikeMediaDataRoomV2, LookalikeMediaDcrWrapper> {
  enum Version : std::size_t { kV0 = 0, kV1 = 1, kV2 = 2, kV3 = 3 };
  using variant::variant;
  friend bool operator==(const LookalikeMediaDcr&, const LookalikeMediaDcr&) = default;
};
PVL_JSON_DECLARE(LookalikeMediaDcr);

struct CreateLookalikeMediaDcrCompute
    : std::variant<CreateLookalikeMediaDcrComputeV0, CreateLookalikeMediaDcrComputeV1,
                   CreateLookalikeMediaDcrComputeV2, CreateLookalikeMediaDcrComputeV3> {
  using variant::variant;
};
PVL_JSON_DECLARE(CreateLookalikeMediaDcrCompute);

struct CreateLookalikeMediaDcr : std::variant<LookalikeMediaDataRoomV0, LookalikeMediaDataRoomV1,
                                              LookalikeMediaDataRoomV2, CreateLookalikeMediaDcrCompute> {
  using variant::variant;
};
PVL_JSON_DECLARE(CreateLookalikeMediaDcr);

// A whole input (text, or bytes holding UTF-8 JSON): the document, then only whitespace.
LookalikeMediaDcr read_lookalike_media_dcr(std::string_view input);
std::string write_lookalike_media_dcr(const LookalikeMediaDcr& document);

// v3: the stored list; v0 to v2: "GENERATE_INSIGHTS_COMPUTATION" alone.
std::vector<std::string> lookalike_media_dcr_features(const LookalikeMediaDcr& document);
// v3: the stored `consumes`; v0 to v2: the fixed requirements over the room's matching
// identifier format and hashing.
Requirements lookalike_media_dcr_requirements(const LookalikeMediaDcr& document);
Requirements legacy_lookalike_requirements(FormatType format, std::optional<HashingAlgorithm> hashing);

// The names of the DATASET flags of each list, in list order.
struct ConsumedDatasets {
  std::vector<std::string> optional;
  std::vector<std::string> required;
};
ConsumedDatasets lookalike_media_dcr_consumed_datasets(const LookalikeMediaDcr& document);
std::string write_consumed_datasets(const ConsumedDatasets& datasets);

// Whether a data lab that provides `provides` can feed the room: everything the data
// lab requires is mentioned by the room, and everything the room requires is provided.
bool lookalike_requirements_satisfied(const Requirements& provides, const LookalikeMediaDcr& document);
// The body of the compatibility function: the data lab is read first, then the document.
bool is_data_lab_compatible_with_lookalike_media_dcr(std::string_view data_lab, std::string_view document);

// The newest document for a create input; v0 to v2 pass through unchanged.
LookalikeMediaDcr create_lookalike_media_dcr(CreateLookalikeMediaDcr&& input);
// The body of the create function: the input text to the created document's JSON.
std::string create_lookalike_media_data_room_from_json(std::string_view input);

}  // namespace pvl::lookalike_media
