/*
 * Maps a data type to its node name by exact, case-sensitive comparison; the returned views refer
 * to string literals and never dangle.
 */
#include "lookalike_media/node_names.h"

namespace pvl::lookalike_media {

std::string_view node_name_from_data_lab_data_type(std::string_view data_type) {
  if (data_type == "MATCHING_DATA") return "matching";
  if (data_type == "SEGMENTS_DATA") return "segments";
  if (data_type == "DEMOGRAPHICS_DATA") return "demographics";
  if (data_type == "EMBEDDINGS_DATA") return "embeddings";
  return "Unknown";
}

}  // namespace pvl::lookalike_media
