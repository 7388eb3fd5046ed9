/*
 * Pins the identifiers derived for companion nodes and the permissions granted on them. Single
 * names are checked through a table of functions, lists through their order and duplicates, and
 * permissions through a reduced form that keeps just the kind and the node id. Which roles hold
 * each permission is checked separately, since it depends on the RoleWidth passed in.
 */
#include "common/node_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pvl::common_node_names_test {
namespace {

TEST(DerivedNodeNames, SuffixesAreAppendedUnchanged) {
  const struct {
    // The derivation functions share one signature, which lets a plain function pointer select the
    // one under test in each row.
    std::string (*derive)(std::string_view);
    std::string id, name;
  } cases[] = {
      {validation_node_name, "seg", "seg_validation"},
      {validation_check_node_name, "seg", "seg_validation_check"},
      {validation_log_node_name, "seg", "seg_validation_log"},
      {validation_report_node_name, "seg", "seg_validation_report"},
      {validation_env_report_node_name, "seg", "seg_validation_env_report"},
      {log_node_name, "py", "py_log"},
      {timer_report_node_name, "py", "py_timer_report"},
      {validation_report_node_name, "", "_validation_report"},
      {validation_env_report_node_name, "", "_validation_env_report"},
      {validation_node_name, "x_validation", "x_validation_validation"},
      {log_node_name, " A b/", " A b/_log"},
      {validation_node_name, std::string("a\0b", 3), std::string("a\0b_validation", 14)},
  };
  // The rows include an empty id, an id that already ends in the suffix and one with a null
  // character. That last pair is built with explicit lengths, since a plain literal would stop at
  // the null: 3 characters plus the 11 of "_validation" make 14.
  for (const auto& c : cases) EXPECT_EQ(c.derive(c.id), c.name) << c.id;
}

TEST(DerivedNodeNames, ListsKeepOrderAndDuplicates) {
  const std::vector<std::string> datasets = {"users", "seg", "users"};
  // The vector starts with an entry to show that the call appends to the caller's list and does
  // not replace it.
  std::vector<DatasetValidationNode> pairs = {{"earlier", "earlier_validation"}};
  validation_node_names(datasets, pairs);
  const std::vector<DatasetValidationNode> expected_pairs = {{"earlier", "earlier_validation"},
                                                             {"users", "users_validation"},
                                                             {"seg", "seg_validation"},
                                                             {"users", "users_validation"}};
  EXPECT_EQ(pairs, expected_pairs);
  EXPECT_EQ(
      validation_check_node_names(datasets),
      (std::vector<std::string>{"users_validation_check", "seg_validation_check", "users_validation_check"}));

  // An empty input must leave the earlier results in place, so the same expected list applies
  // again.
  validation_node_names({}, pairs);
  EXPECT_EQ(pairs, expected_pairs);
  EXPECT_TRUE(validation_check_node_names({}).empty());
}

// (kind index in Permission, node id) of each entry.
std::vector<std::pair<std::size_t, std::string>> shape(std::span<const RolePermission> entries) {
  // Roles are dropped here, so two lists with equal shapes may still grant to different roles.
  std::vector<std::pair<std::size_t, std::string>> out;
  for (const RolePermission& entry : entries) {
    const auto& p = entry.permission.permission;
    if (const auto* execute = std::get_if<wire::ExecuteComputePermission>(&p)) {
      out.emplace_back(p.index(), execute->compute_node_id);
    } else if (const auto* retrieve = std::get_if<wire::RetrieveComputeResultPermission>(&p)) {
      out.emplace_back(p.index(), retrieve->compute_node_id);
    } else {
      // Other kinds keep their index with an empty id, so an unexpected permission makes the
      // comparison fail and does not vanish from the list.
      out.emplace_back(p.index(), "");
    }
  }
  return out;
}

// Positions of the two alternatives inside the permission variant. Inserting an alternative ahead
// of them shifts these numbers.
constexpr std::size_t kExecute = 1;
constexpr std::size_t kRetrieve = 12;

TEST(DerivedNodeNames, PermissionsOnCompanionNodes) {
  const auto validation = validation_log_permissions("seg", RoleWidth::Six);
  EXPECT_EQ(shape(validation),
            (std::vector<std::pair<std::size_t, std::string>>{{kExecute, "seg_validation"},
                                                              {kRetrieve, "seg_validation"},
                                                              {kExecute, "seg_validation_log"},
                                                              {kRetrieve, "seg_validation_log"}}));
  const auto logs = log_and_timer_report_permissions("py", RoleWidth::Four);
  EXPECT_EQ(shape(logs), (std::vector<std::pair<std::size_t, std::string>>{{kExecute, "py_log"},
                                                                           {kRetrieve, "py_log"},
                                                                           {kExecute, "py_timer_report"},
                                                                           {kRetrieve, "py_timer_report"}}));
  const struct {
    RoleWidth width;
    bool data_partner;
  } widths[] = {{RoleWidth::Four, false}, {RoleWidth::Five, true}, {RoleWidth::Six, true}};
  // The width decides only whether DataPartner is included: Four leaves it out, Five and Six add
  // it. ModelQuality is absent at each width, and the other four roles are present at each.
  for (const auto& w : widths) {
    for (const auto& entries :
         {log_and_timer_report_permissions("n", w.width), validation_log_permissions("n", w.width)}) {
      for (const RolePermission& entry : entries) {
        for (Role role : {Role::Publisher, Role::Advertiser, Role::Observer, Role::Agency}) {
          EXPECT_TRUE(entry.roles.contains(role));
        }
        EXPECT_EQ(entry.roles.contains(Role::DataPartner), w.data_partner);
        EXPECT_FALSE(entry.roles.contains(Role::ModelQuality));
      }
    }
  }
}

TEST(DerivedNodeNames, PermissionListsConcatenateInIdentifierOrder) {
  // The ids are deliberately not in alphabetical order, so a sorted result would be caught.
  const std::vector<std::string> ids = {"b", "a"};
  const auto logs = log_and_timer_report_permissions(ids, RoleWidth::Five);
  // Two ids with four entries each give 8. This has to stop the test on failure, because first(4)
  // and last(4) need at least four elements.
  ASSERT_EQ(logs.size(), 8u);
  EXPECT_EQ(shape(std::span(logs).first(4)), shape(log_and_timer_report_permissions("b", RoleWidth::Five)));
  EXPECT_EQ(shape(std::span(logs).last(4)), shape(log_and_timer_report_permissions("a", RoleWidth::Five)));
  const auto validation = validation_log_permissions(ids, RoleWidth::Six);
  ASSERT_EQ(validation.size(), 8u);
  // Index 4 is the first entry of the second id, right after the four entries of "b".
  EXPECT_EQ(shape(validation)[4], (std::pair<std::size_t, std::string>{kExecute, "a_validation"}));
  // The empty vector is given its type so that the call selects the overload taking a list.
  EXPECT_TRUE(validation_log_permissions(std::vector<std::string>{}, RoleWidth::Six).empty());
}

}  // namespace
}  // namespace pvl::common_node_names_test
