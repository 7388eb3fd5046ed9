/*
 * Checks the lookup of feature names in plain string lists, the constructors of node permissions,
 * and the sets of roles. Features are tested singly and in pairs. Permissions are compared by
 * their encoded bytes and by their place in the variant, and role sets by membership and equality.
 */
#include "common/features.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/permissions.h"
#include "wire/messages/data_room.h"

namespace pvl::common_features_test {
namespace {

TEST(Features, SingleTestsCompareWholeElementsExactly) {
  // Position and repetition do not matter, but the whole element has to match. The entry of 18
  // bytes is the 17-letter name plus a zero byte, which a comparison stopping at the zero would
  // accept. ENABLE_LOOKALIKE is a prefix of ENABLE_LOOKALIKE_AUDIENCES, so the pair is tried in
  // both directions.
  const struct {
    std::vector<std::string> features;
    std::string_view name;
    bool expected;
  } cases[] = {
      {{}, kEnableDebugMode, false},
      {{"ENABLE_DEBUG_MODE"}, kEnableDebugMode, true},
      {{"ENABLE_INSIGHTS", "ENABLE_DEBUG_MODE", "ENABLE_DEBUG_MODE"}, kEnableDebugMode, true},
      {{"enable_debug_mode"}, kEnableDebugMode, false},
      {{" ENABLE_DEBUG_MODE"}, kEnableDebugMode, false},
      {{"ENABLE_DEBUG_MODE "}, kEnableDebugMode, false},
      {{"ENABLE_DEBUG_MOD"}, kEnableDebugMode, false},
      {{std::string("ENABLE_DEBUG_MODE\0", 18)}, kEnableDebugMode, false},
      {{"ENABLE_LOOKALIKE_AUDIENCES"}, kEnableLookalike, false},
      {{"ENABLE_LOOKALIKE"}, kEnableLookalikeAudiences, false},
      {{"ENABLE_LOOKALIKE"}, kEnableLookalike, true},
      {{"ENABLE_REMARKETING", "ENABLE_RETARGETING"}, kEnableRetargeting, true},
      {{"ENABLE_REMARKETING"}, kEnableRetargeting, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_feature(c.features, c.name), c.expected)
        << c.name << " in " << c.features.size() << " features";
  }
}

// Lists carry these names as text, so changing the spelling of a constant would turn its feature
// off for lists that use the old name.
TEST(Features, FeatureNames) {
  EXPECT_EQ(kEnableRemarketing, "ENABLE_REMARKETING");
  EXPECT_EQ(kEnableRuleBasedAudiences, "ENABLE_RULE_BASED_AUDIENCES");
  EXPECT_EQ(kEnableRateLimitingOnPublishDataset, "ENABLE_RATE_LIMITING_ON_PUBLISH_DATASET");
  EXPECT_EQ(kEnableDataPartner, "ENABLE_DATA_PARTNER");
  EXPECT_EQ(kEnableAdvertiserAudienceDownload, "ENABLE_ADVERTISER_AUDIENCE_DOWNLOAD");
  EXPECT_EQ(kEnableExclusionTargeting, "ENABLE_EXCLUSION_TARGETING");
  EXPECT_EQ(kEnableModelPerformanceEvaluation, "ENABLE_MODEL_PERFORMANCE_EVALUATION");
}

TEST(Features, CombinedTestsNeedBothNames) {
  const struct {
    std::vector<std::string> features;
    // The two results are independent: ENABLE_LOOKALIKE does not count as
    // ENABLE_LOOKALIKE_AUDIENCES, nor the reverse, and without the model evaluation name both are
    // false.
    bool with_lookalike_audiences, with_lookalike;
  } cases[] = {
      {{}, false, false},
      {{"ENABLE_MODEL_PERFORMANCE_EVALUATION"}, false, false},
      {{"ENABLE_LOOKALIKE", "ENABLE_LOOKALIKE_AUDIENCES"}, false, false},
      {{"ENABLE_MODEL_PERFORMANCE_EVALUATION", "ENABLE_LOOKALIKE"}, false, true},
      {{"ENABLE_LOOKALIKE_AUDIENCES", "X", "ENABLE_MODEL_PERFORMANCE_EVALUATION"}, true, false},
      {{"ENABLE_LOOKALIKE", "ENABLE_LOOKALIKE_AUDIENCES", "ENABLE_MODEL_PERFORMANCE_EVALUATION"}, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_model_evaluation_and_lookalike_audiences(c.features), c.with_lookalike_audiences);
    EXPECT_EQ(has_model_evaluation_and_lookalike(c.features), c.with_lookalike);
  }
}

TEST(Permissions, ConstructorsCopyTheIdentifierIntoTheirKind) {
  const struct {
    wire::Permission permission;
    // In protobuf encoding a tag is the field number times 8 plus the wire type, 2 for nested
    // messages and strings. So 0x0a is field 1, 0x12 is field 2 and 0x62 (98) is field 12. After
    // the tag, 06 is the size of the inner message, made of its own tag 0a, the length 04 and
    // "node". Lengths are passed to std::string because two of the texts contain a zero byte.
    std::string encoded;  // tag of the kind, then the message holding the identifier
  } cases[] = {
      {execute_compute_permission("node"), std::string("\x0a\x06\x0a\x04node", 8)},
      {leaf_crud_permission("node"), std::string("\x12\x06\x0a\x04node", 8)},
      {retrieve_compute_result_permission("node"), std::string("\x62\x06\x0a\x04node", 8)},
      // An empty identifier is carried as it is: the kind is present, its field default.
      {execute_compute_permission(""), std::string("\x0a\x00", 2)},
      {retrieve_compute_result_permission(""), std::string("\x62\x00", 2)},
  };
  for (const auto& c : cases) EXPECT_EQ(wire::encode(c.permission), c.encoded);
  const std::string id("a\0b", 3);
  // The variant index equals the field number in the encoding, here 1, 2 and 12, so an alternative
  // inserted between others would break these lookups. The identifier has a zero byte inside to
  // show that it is copied whole.
  EXPECT_EQ(std::get<1>(execute_compute_permission(id).permission).compute_node_id, id);
  EXPECT_EQ(std::get<2>(leaf_crud_permission(id).permission).leaf_node_id, id);
  EXPECT_EQ(std::get<12>(retrieve_compute_result_permission(id).permission).compute_node_id, id);
}

// The width says which roles exist: Five adds DataPartner to the first four, and Six adds
// ModelQuality. Leaving out ModelQuality therefore removes a role at width Six, while narrower
// sets do not have it to begin with.
TEST(Permissions, RoleSets) {
  const RoleSet four = all_roles_but_model_quality(RoleWidth::Four);
  const RoleSet five = all_roles_but_model_quality(RoleWidth::Five);
  const RoleSet six = all_roles_but_model_quality(RoleWidth::Six);
  for (Role role : {Role::Publisher, Role::Advertiser, Role::Observer, Role::Agency}) {
    EXPECT_TRUE(four.contains(role));
    EXPECT_TRUE(five.contains(role));
    EXPECT_TRUE(six.contains(role));
  }
  EXPECT_FALSE(four.contains(Role::DataPartner));
  EXPECT_TRUE(five.contains(Role::DataPartner));
  EXPECT_TRUE(six.contains(Role::DataPartner));
  EXPECT_FALSE(six.contains(Role::ModelQuality));
  EXPECT_TRUE(RoleSet::all(RoleWidth::Six).contains(Role::ModelQuality));
  EXPECT_FALSE(RoleSet::all(RoleWidth::Five).contains(Role::ModelQuality));
  // Adding a role and removing it again has to give a set equal to a new one, so no trace of the
  // change may remain in the comparison.
  EXPECT_EQ(RoleSet().with(Role::Agency).without(Role::Agency), RoleSet());
  EXPECT_NE(four, five);
}

}  // namespace
}  // namespace pvl::common_features_test
