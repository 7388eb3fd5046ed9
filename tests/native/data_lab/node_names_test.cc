/*
 * Checks that a data lab node id takes its plain or its mdcr spelling by the boolean passed, and
 * that one exact string in a list turns the mdcr names on.
 */
#include <gtest/gtest.h>

#include "data_lab/node_names.h"

namespace pvl::data_lab_node_names_test {
namespace {

TEST(DataLabNodeNames, NodeIds) {
  using data_lab::DataLabNode;
  const struct {
    DataLabNode node;
    const char* plain;
    // Three names just lose their dataset_ prefix here; Users becomes matching and Statistics
    // keeps its plain name.
    const char* mdcr;
  } cases[] = {
      {DataLabNode::Users, "dataset_users", "matching"},
      {DataLabNode::Segments, "dataset_segments", "segments"},
      {DataLabNode::Demographics, "dataset_demographics", "demographics"},
      {DataLabNode::Embeddings, "dataset_embeddings", "embeddings"},
      {DataLabNode::Statistics, "publisher_data_statistics", "publisher_data_statistics"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(data_lab::data_lab_node_id(c.node, false), c.plain);
    EXPECT_EQ(data_lab::data_lab_node_id(c.node, true), c.mdcr);
  }
  EXPECT_TRUE(data_lab::uses_mdcr_node_names({"X", "MDCR_DATA_NODE_NAMES"}));
  // Case and a trailing space both count.
  EXPECT_FALSE(data_lab::uses_mdcr_node_names({"mdcr_data_node_names", "MDCR_DATA_NODE_NAMES "}));
}

}  // namespace
}  // namespace pvl::data_lab_node_names_test
