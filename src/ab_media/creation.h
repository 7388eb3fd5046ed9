#pragma once

// Creating an AB media document from a creation input {"v0": record} to {"v7": record}:
// the input's switches become feature names and data requirements, and its seventeen
// compute values become the compute record of the same version.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ab_media/document.h"

namespace pvl::ab_media {

// The creation input of every version: the seventeen compute values (the two rate
// limits are filled in by the creation when the input leaves them unset) and the room's
// switches. v0 and v1 have 26 members, v2 to v7 add `enableDropInvalidRows` (27
// members); the record names its version in error texts.
struct CreateAbMedia : json::MediaCreation {
  std::size_t version = 0;
  bool enable_debug_mode = false;
  bool enable_insights = false;
  bool enable_lookalike_audiences = false;
  bool enable_remarketing = false;
  bool enable_data_partner = false;
  bool enable_hide_absolute_values_from_insights = false;
  bool enable_rule_based_audiences = false;
  bool enable_drop_invalid_rows = true;
};

// Reads one whole creation input (only whitespace may follow).
CreateAbMedia read_create_ab_media_json(std::string_view input);

// The new document, its compute of the input's version.
AbMediaDcr create_ab_media_dcr(CreateAbMedia input);

// The JSON text of the document created from `input`.
std::string create_ab_media_dcr_json(std::string_view input);

}  // namespace pvl::ab_media
