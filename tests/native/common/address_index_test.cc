#include "common/address_index.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace pvl::common_address_index_test {
namespace {

// Membership and the count of distinct addresses match a std::set of the same list: empty
// lists, the empty address, repeated addresses, and lists large enough to collide.
TEST(AddressIndex, AgreesWithAnOrderedSet) {
  std::vector<std::vector<std::string>> lists = {{}, {""}, {"a@x", "a@x", ""}, {"a@x", "b@x", "a@x", "c@x"}};
  std::vector<std::string> large;
  for (int i = 0; i < 5000; ++i) large.push_back("user" + std::to_string(i % 3700) + "@example.com");
  lists.push_back(large);
  for (const auto& list : lists) {
    const AddressIndex index(list);
    const std::set<std::string> model(list.begin(), list.end());
    EXPECT_EQ(index.size(), model.size());
    for (const std::string& address : list) EXPECT_TRUE(index.contains(address)) << address;
    for (const std::string probe : {"", "a@x", "z@x", "user3700@example.com", "user0@example.co"}) {
      EXPECT_EQ(index.contains(probe), model.contains(probe)) << probe << " in a list of " << list.size();
    }
  }
}

}  // namespace
}  // namespace pvl::common_address_index_test
