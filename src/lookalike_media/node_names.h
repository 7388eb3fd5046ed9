#pragma once

#include <string_view>

namespace pvl::lookalike_media {

// The lookalike media node that holds a data-lab data type: "MATCHING_DATA" ->
// "matching", "SEGMENTS_DATA" -> "segments", "DEMOGRAPHICS_DATA" -> "demographics",
// "EMBEDDINGS_DATA" -> "embeddings"; any other text -> "Unknown".
std::string_view node_name_from_data_lab_data_type(std::string_view data_type);

}  // namespace pvl::lookalike_media
