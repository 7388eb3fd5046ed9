#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pvl::data_lab {

// The five datasets of a data lab. The values start at 1.
enum class DataLabNode : std::uint8_t { Users = 1, Segments = 2, Demographics = 3, Embeddings = 4, Statistics = 5 };

inline constexpr std::string_view kMdcrDataNodeNamesFlag = "MDCR_DATA_NODE_NAMES";

// Whether `flags` holds "MDCR_DATA_NODE_NAMES" (exact, case-sensitive).
bool uses_mdcr_node_names(const std::vector<std::string>& flags);

// The node identifier of a data-lab dataset: "dataset_users" and so on, or the media
// room names ("matching", ...) when `mdcr_names` is set.
std::string_view data_lab_node_id(DataLabNode node, bool mdcr_names);

}  // namespace pvl::data_lab
