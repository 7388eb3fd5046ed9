/*
 * Maps each data-lab dataset to its node identifier in one of two naming schemes, the choice
 * resting on whether a flag list holds one particular flag.
 */
#include "data_lab/node_names.h"

#include <algorithm>

namespace pvl::data_lab {

bool uses_mdcr_node_names(const std::vector<std::string>& flags) {
  return std::find(flags.begin(), flags.end(), kMdcrDataNodeNamesFlag) != flags.end();
}

std::string_view data_lab_node_id(DataLabNode node, bool mdcr_names) {
  switch (node) {
    case DataLabNode::Users: return mdcr_names ? "matching" : "dataset_users";
    case DataLabNode::Segments: return mdcr_names ? "segments" : "dataset_segments";
    case DataLabNode::Demographics: return mdcr_names ? "demographics" : "dataset_demographics";
    case DataLabNode::Embeddings: return mdcr_names ? "embeddings" : "dataset_embeddings";
    case DataLabNode::Statistics: return "publisher_data_statistics";
  }
  // Reached only when `node` holds a value that is no enumerator, such as a cast 0.
  return "publisher_data_statistics";
}

}  // namespace pvl::data_lab
