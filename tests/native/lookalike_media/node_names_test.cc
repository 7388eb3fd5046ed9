/*
 * Checks that four exact data type strings map to their node names and that other input falls back
 * to "Unknown".
 */
#include <gtest/gtest.h>

#include "lookalike_media/node_names.h"

namespace pvl::lookalike_media_node_names_test {
namespace {

TEST(LookalikeNodeNames, FromDataLabDataType) {
  EXPECT_EQ(lookalike_media::node_name_from_data_lab_data_type("MATCHING_DATA"), "matching");
  EXPECT_EQ(lookalike_media::node_name_from_data_lab_data_type("SEGMENTS_DATA"), "segments");
  EXPECT_EQ(lookalike_media::node_name_from_data_lab_data_type("DEMOGRAPHICS_DATA"), "demographics");
  EXPECT_EQ(lookalike_media::node_name_from_data_lab_data_type("EMBEDDINGS_DATA"), "embeddings");
  // Matching is case sensitive, and the fallback is an ordinary return value, so a caller has to
  // compare with "Unknown" to notice an unrecognised type.
  for (const char* other : {"USERS_DATA", "matching_data", ""}) {
    EXPECT_EQ(lookalike_media::node_name_from_data_lab_data_type(other), "Unknown");
  }
}

}  // namespace
}  // namespace pvl::lookalike_media_node_names_test
