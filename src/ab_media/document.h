#pragma once

// The AB media document: {"v0": {"features": [...], "consumes": {...}, "compute": ...}},
// whose compute is null (Unknown) or one of the eight compute versions {"v0": record} to
// {"v7": record}. Every compute version has the same seventeen-member record.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/requirements.h"
#include "json/declare.h"
#include "json/shared_records.h"

namespace pvl::ab_media {

PVL_JSON_DECLARE_MEDIA_COMPUTE(AbMediaComputeV0);
PVL_JSON_DECLARE_MEDIA_COMPUTE(AbMediaComputeV1);
PVL_JSON_DECLARE_MEDIA_COMPUTE(AbMediaComputeV2);
PVL_JSON_DECLARE_MEDIA_COMPUTE(AbMediaComputeV3);
PVL_JSON_DECLARE_MEDIA_COMPUTE(AbMediaComputeV4);
PVL_JSON_DECLARE_MEDIA_COMPUTE(AbMediaComputeV5);
PVL_JSON_DECLARE_MEDIA_COMPUTE(AbMediaComputeV6);
PVL_JSON_DECLARE_MEDIA_COMPUTE(AbMediaComputeV7);

inline constexpr std::size_t kComputeVersionCount = 8;

// The compute versions; the alternative's index is the version number.
struct AbMediaCompute : std::variant<AbMediaComputeV0, AbMediaComputeV1, AbMediaComputeV2, AbMediaComputeV3,
                                     AbMediaComputeV4, AbMediaComputeV5, AbMediaComputeV6, AbMediaComputeV7> {
  using variant::variant;
  const json::MediaCompute& record() const;
  friend bool operator==(const AbMediaCompute&, const AbMediaCompute&) = default;
};
PVL_JSON_DECLARE(AbMediaCompute);

// A known compute, or Unknown, which only null reads as. Any other value that is not one
// valid compute version fails with "data did not match any variant of untagged enum
// AbMediaComputeOrUnknown".
struct AbMediaComputeOrUnknown {
  std::optional<AbMediaCompute> known;
  friend bool operator==(const AbMediaComputeOrUnknown&, const AbMediaComputeOrUnknown&) = default;
};
PVL_JSON_DECLARE(AbMediaComputeOrUnknown);

struct AbMediaDcrInner {
  std::vector<std::string> features;
  ConsumerRequirements consumes;
  AbMediaComputeOrUnknown compute;
  friend bool operator==(const AbMediaDcrInner&, const AbMediaDcrInner&) = default;
};
PVL_JSON_DECLARE_RECORD(AbMediaDcrInner);

// The versioned document; "v0" is its only version.
struct AbMediaDcr : json::SingleVersion<AbMediaDcrInner> {
  using SingleVersion::SingleVersion;
};
PVL_JSON_DECLARE(AbMediaDcr);

// Reads one whole document from text or bytes (only whitespace may follow).
AbMediaDcr read_ab_media_dcr_json(std::string_view input);
std::string write_ab_media_dcr_json(const AbMediaDcr& document);

}  // namespace pvl::ab_media
