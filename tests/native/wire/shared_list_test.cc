// Shared repeated fields: messages that share one list encode exactly as if each held its
// own copy, and a change to one holder never reaches another or a stale encoding.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wire_test_util.h"

namespace pvl::wire::wire_shared_list_test {
namespace {

using testing::to_hex;

Permission execute(const std::string& node) {
  return Permission{.permission = ExecuteComputePermission{node}};
}

// The same permissions written field by field, without the engine: key 2 of UserPermission,
// the framed Permission, key 1 of ExecuteComputePermission, the framed node id.
std::string by_hand(const std::string& email, const std::vector<std::string>& nodes) {
  std::string out = "\x0a" + std::string(1, static_cast<char>(email.size())) + email;
  for (const std::string& node : nodes) {
    const auto inner = static_cast<char>(node.size() + 2);
    out += std::string("\x12") + static_cast<char>(inner + 2) + "\x0a" + inner + "\x0a" +
           static_cast<char>(node.size()) + node;
  }
  return out;
}

TEST(SharedList, HoldersOfOneListEncodeAsOwnCopies) {
  const SharedList<Permission> shared(std::vector<Permission>{execute("a"), execute("bc")});
  UserPermission first{.email = "x@y", .permissions = shared, .authentication_method_id = ""};
  UserPermission second{.email = "z@y", .permissions = shared, .authentication_method_id = ""};
  EXPECT_TRUE(first.permissions.shares_with(second.permissions));
  EXPECT_EQ(to_hex(encode(first)), to_hex(by_hand("x@y", {"a", "bc"})));
  EXPECT_EQ(to_hex(encode(second)), to_hex(by_hand("z@y", {"a", "bc"})));
  // A room of many holders: every element written whole, sizes exact.
  DataRoomConfiguration configuration;
  for (int i = 0; i < 50; ++i) {
    configuration.elements.push_back(ConfigurationElement{.id = std::to_string(i), .element = first});
  }
  const std::string room = encode(configuration);
  EXPECT_EQ(room.size(), encoded_size(configuration));
  EXPECT_EQ(decode<DataRoomConfiguration>(room), configuration);
}

TEST(SharedList, ChangingOneHolderLeavesTheOthersAndDropsTheOldEncoding) {
  UserPermission first{.email = "x@y", .permissions = {execute("a")}, .authentication_method_id = ""};
  const std::string before = encode(first);  // the list's encoding is now stored
  UserPermission second = first;
  second.permissions.push_back(execute("b"));
  EXPECT_FALSE(first.permissions.shares_with(second.permissions));
  EXPECT_EQ(first.permissions.size(), 1u);
  EXPECT_EQ(encode(first), before);
  EXPECT_EQ(to_hex(encode(second)), to_hex(by_hand("x@y", {"a", "b"})));
  // The sole holder changes its list in place: the next encoding is made afresh.
  std::get<ExecuteComputePermission>(first.permissions.mutable_items()[0].permission).compute_node_id = "q";
  EXPECT_EQ(to_hex(encode(first)), to_hex(by_hand("x@y", {"q"})));
  first.permissions.mutable_items().clear();
  EXPECT_EQ(to_hex(encode(first)), to_hex(by_hand("x@y", {})));
  EXPECT_TRUE(first.permissions.empty());
}

TEST(SharedList, DecodedListsCompareByValue) {
  UserPermission first{
      .email = "x@y", .permissions = {execute("a"), execute("b")}, .authentication_method_id = ""};
  const auto decoded = decode<UserPermission>(encode(first));
  EXPECT_FALSE(decoded.permissions.shares_with(first.permissions));
  EXPECT_EQ(decoded, first);
  UserPermission empty;
  EXPECT_EQ(encode(empty), "");
  EXPECT_NE(empty, first);
}

}  // namespace
}  // namespace pvl::wire::wire_shared_list_test
