#pragma once

// "datalab_config.json": where the statistics script finds each validated dataset inside
// its container. Keys "dataset_users", "dataset_segments", "dataset_demographics",
// "dataset_embeddings" in this order, each {"path": text}.

#include <optional>
#include <string>

namespace pvl::data_lab {

struct DataLabConfigFile {
  std::string dataset_users;
  std::optional<std::string> dataset_segments;
  std::optional<std::string> dataset_demographics;
  std::optional<std::string> dataset_embeddings;
};

// Compact JSON; an absent dataset keeps its key with the value null (compute v3 on).
std::string write_data_lab_config_json(const DataLabConfigFile& file);

// Compact JSON; an absent dataset's key is left out (compute v0 to v2).
std::string write_data_lab_config_json_without_absent(const DataLabConfigFile& file);

}  // namespace pvl::data_lab
