#include "common/shared_map.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

namespace pvl::common_shared_map_test {
namespace {

using Map = SharedMap<std::string, int>;

std::vector<std::pair<std::string, int>> entries(const Map& map) {
  std::vector<std::pair<std::string, int>> out;
  map.for_each([&](const std::string& key, int value) { out.emplace_back(key, value); });
  return out;
}

std::vector<std::pair<std::string, int>> entries(const std::map<std::string, int>& map) {
  return {map.begin(), map.end()};
}

// Random inserts, replacements and copies against std::map: every copy keeps exactly
// the entries it had when it was taken, whatever happens to the others later.
TEST(SharedMap, CopiesBehaveAsDeepCopies) {
  std::mt19937 random(7);
  Map map;
  std::map<std::string, int> model;
  std::vector<std::pair<Map, std::map<std::string, int>>> copies;
  for (int step = 0; step < 3000; ++step) {
    const std::string key = std::to_string(random() % 700);
    const int value = static_cast<int>(random() % 1000);
    if (random() % 3 == 0) {
      EXPECT_EQ(map.emplace(key, value), model.emplace(key, value).second) << key;
    } else {
      map.insert_or_assign(key, value);
      model.insert_or_assign(key, value);
    }
    if (step % 97 == 0) copies.emplace_back(map, model);
    if (step % 89 == 0) {
      // A branch changed after the copy: the original must not see it.
      Map branch = map;
      std::map<std::string, int> branch_model = model;
      for (int k = 0; k < 20; ++k) {
        const std::string branch_key = std::to_string(random() % 900);
        branch.insert_or_assign(branch_key, -k);
        branch_model.insert_or_assign(branch_key, -k);
      }
      copies.emplace_back(std::move(branch), std::move(branch_model));
    }
  }
  EXPECT_EQ(entries(map), entries(model));
  EXPECT_EQ(map.size(), model.size());
  for (const auto& [copy, expected] : copies) {
    EXPECT_EQ(entries(copy), entries(expected));
    EXPECT_EQ(copy.size(), expected.size());
    for (const auto& [key, value] : expected) EXPECT_EQ(copy.at(key), value);
  }
  EXPECT_FALSE(map.contains("absent"));
  EXPECT_EQ(map.find(std::string_view("absent")), nullptr);
  EXPECT_THROW((void)map.at("absent"), InternalFault);
}

// 100,000 keys in ascending order: lookups stay logarithmic and releasing the map does
// not recurse deeper than the tree is high (a linked chain would overflow the stack).
TEST(SharedMap, AscendingKeysStayBalanced) {
  SharedMap<std::size_t, std::size_t> map;
  for (std::size_t i = 0; i < 100000; ++i) map.insert_or_assign(i, i * 2);
  EXPECT_EQ(map.size(), 100000u);
  EXPECT_LE(map.levels(), 25);  // 1.45 log2(100002) is 24.1
  SharedMap<std::size_t, std::size_t> copy = map;
  for (std::size_t i = 0; i < 1000; ++i) copy.insert_or_assign(100000 - i * 7, i);
  EXPECT_LE(copy.levels(), 25);
  EXPECT_EQ(map.at(99993u), 199986u);
  EXPECT_EQ(copy.at(99993u), 1u);
  EXPECT_EQ(map.at(99999u), 199998u);
  std::size_t expected = 0;
  bool ordered = true;
  map.for_each([&](std::size_t key, std::size_t) { ordered = ordered && key == expected++; });
  EXPECT_TRUE(ordered);
}

// The floor of a key (the greatest key not above it) against std::map, in a map and in
// a copy changed after it was taken.
TEST(SharedMap, FloorFindsTheGreatestKeyNotAbove) {
  std::mt19937 random(11);
  SharedMap<int, int> map;
  std::map<int, int> model;
  const auto check = [&random](const SharedMap<int, int>& m, const std::map<int, int>& expected) {
    for (int probe = -2; probe < 1100; probe += 1 + static_cast<int>(random() % 5)) {
      const auto [key, value] = m.find_floor_shared(probe);
      auto above = expected.upper_bound(probe);
      if (above == expected.begin()) {
        EXPECT_EQ(key, nullptr) << probe;
        EXPECT_EQ(value, nullptr) << probe;
        continue;
      }
      --above;
      ASSERT_NE(key, nullptr) << probe;
      EXPECT_EQ(*key, above->first) << probe;
      EXPECT_EQ(*value, above->second) << probe;
    }
  };
  check(map, model);
  for (int step = 0; step < 500; ++step) {
    const int key = static_cast<int>(random() % 1000);
    map.insert_or_assign(key, step);
    model.insert_or_assign(key, step);
  }
  SharedMap<int, int> copy = map;
  const std::map<int, int> copied = model;
  for (int step = 0; step < 200; ++step) {
    const int key = static_cast<int>(random() % 1000);
    map.insert_or_assign(key, -step);
    model.insert_or_assign(key, -step);
  }
  check(map, model);
  check(copy, copied);
}

TEST(SharedMap, EqualityComparesEntries) {
  Map a, b;
  a.insert_or_assign("x", 1);
  a.insert_or_assign("y", 2);
  b.insert_or_assign("y", 2);
  b.insert_or_assign("x", 1);
  EXPECT_EQ(a, b);
  b.insert_or_assign("x", 3);
  EXPECT_FALSE(a == b);
  Map c = a;
  c.insert_or_assign("z", 0);
  EXPECT_FALSE(a == c);
  EXPECT_EQ(a.size(), 2u);
}

// The key is read before the value is moved, as with std::map.
TEST(SharedMap, KeyTakenBeforeTheValueMoves) {
  struct Named {
    std::string id;
    bool operator==(const Named&) const = default;
  };
  SharedMap<std::string, Named> map;
  Named node{"n1"};
  EXPECT_TRUE(map.emplace(node.id, std::move(node)));
  Named other{"n2"};
  map.insert_or_assign(other.id, std::move(other));
  EXPECT_EQ(map.at("n1").id, "n1");
  EXPECT_EQ(map.at("n2").id, "n2");
}

TEST(SharedList, SetAndAppendLeaveCopiesAlone) {
  SharedList<std::string> list;
  for (const char* text : {"a", "b", "c"}) list.push_back(text);
  const SharedList<std::string> before = list;
  list.set(1, "B");
  list.push_back("d");
  EXPECT_EQ(std::vector<std::string>(list.begin(), list.end()),
            (std::vector<std::string>{"a", "B", "c", "d"}));
  EXPECT_EQ(std::vector<std::string>(before.begin(), before.end()),
            (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(list.back(), "d");
  EXPECT_EQ(*list.shared(0), "a");
  EXPECT_THROW(list.set(4, "x"), InternalFault);
  EXPECT_FALSE(before == list);
}

// Appends to copies taken at random points, against vectors: every copy keeps exactly the
// entries it had, whichever copy grows later, and two copies that grow apart from a
// shared prefix compare by their entries.
TEST(SharedAppendList, CopiesBehaveAsDeepCopies) {
  std::mt19937 random(11);
  std::vector<std::pair<SharedAppendList<std::string>, std::vector<std::string>>> versions(1);
  for (int step = 0; step < 3000; ++step) {
    auto [list, expected] = versions[random() % versions.size()];
    std::string value(1, 'v');
    value += std::to_string(random() % 50);
    list.push_back(value);
    expected.push_back(value);
    versions.emplace_back(std::move(list), std::move(expected));
  }
  for (const auto& [list, expected] : versions) {
    ASSERT_EQ(list.size(), expected.size());
    EXPECT_EQ(list.to_vector(), expected);
    std::vector<std::string> walked;
    list.for_each([&](const std::string& value) { walked.push_back(value); });
    EXPECT_EQ(walked, expected);
  }
  for (std::size_t i = 0; i < 200; ++i) {
    const auto& [a, a_entries] = versions[random() % versions.size()];
    const auto& [b, b_entries] = versions[random() % versions.size()];
    EXPECT_EQ(a == b, a_entries == b_entries);
  }
  EXPECT_EQ(SharedAppendList<std::string>::of(std::vector<std::string>{"x", "y"}),
            (SharedAppendList<std::string>{"x", "y"}));
  EXPECT_FALSE((SharedAppendList<std::string>{"x", "y"}) == (SharedAppendList<std::string>{"y", "x"}));
}

// A list of millions of entries is released cell by cell, not by a recursion as deep as
// the list is long, also when a copy shares all but its last entries.
TEST(SharedAppendList, LongListsAreReleasedWithoutDeepRecursion) {
  auto list = std::make_unique<SharedAppendList<int>>();
  for (int i = 0; i < 2000000; ++i) list->push_back(i);
  auto copy = std::make_unique<SharedAppendList<int>>(*list);
  copy->push_back(-1);
  list.reset();
  EXPECT_EQ(copy->size(), 2000001u);
  copy.reset();
}

}  // namespace
}  // namespace pvl::common_shared_map_test
