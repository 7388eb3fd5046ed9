// Two renderings shown around their first difference: short ones whole, long ones as a
// bounded region on each side of the first differing byte, cut at character boundaries,
// with the bytes left out counted.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "wire/difference.h"
#include "wire_test_util.h"

namespace pvl::wire::wire_difference_test {
namespace {

bool valid_utf8(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (length == 0 || i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

std::string rendered(const ConfigurationCommit& commit, RenderStyle style) {
  return style == RenderStyle::Compact ? render_compact(commit) : render_pretty(commit);
}

// Checks one side against its whole rendering and the offset of the first difference.
void check_side(const ShownSide& side, const std::string& whole, std::size_t difference, const char* which) {
  SCOPED_TRACE(which);
  if (whole.size() <= kShownWhole) {
    EXPECT_EQ(side.text, whole);
    EXPECT_EQ(side.before, 0u);
    EXPECT_EQ(side.after, 0u);
    return;
  }
  ASSERT_EQ(side.before + side.text.size() + side.after, whole.size());
  EXPECT_EQ(side.text, whole.substr(side.before, side.text.size()));
  EXPECT_LE(side.text.size(), kShownWhole);
  EXPECT_TRUE(valid_utf8(side.text));
  // The region holds the differing byte (or ends where the rendering does) with about
  // kShownContext bytes on each side, less where the rendering ends first.
  const std::size_t end = side.before + side.text.size();
  EXPECT_LE(side.before, difference);
  EXPECT_GE(difference - side.before, std::min(difference, kShownContext - 4));
  if (difference < whole.size()) {
    EXPECT_GT(end, difference);
    EXPECT_GE(end - difference, std::min(whole.size() - difference, kShownContext - 4));
  } else {
    EXPECT_EQ(end, whole.size());
  }
}

void check(const ConfigurationCommit& a, const ConfigurationCommit& b, RenderStyle style) {
  const std::string first = rendered(a, style);
  const std::string second = rendered(b, style);
  ASSERT_NE(first, second);
  const std::size_t common = std::min(first.size(), second.size());
  const std::size_t difference =
      static_cast<std::size_t>(std::mismatch(first.begin(), first.begin() + common, second.begin()).first -
                               first.begin());
  const ShownDifference shown = show_difference(a, b, style);
  check_side(shown.first, first, difference, "first");
  check_side(shown.second, second, difference, "second");
  std::string one;
  append_shown(one, shown.first);
  std::string two;
  append_shown(two, shown.second);
  EXPECT_NE(one, two);
  EXPECT_LE(one.size() + two.size(), 2 * kShownWhole + 120);
}

ConfigurationCommit named(const std::string& name) {
  ConfigurationCommit commit;
  commit.id.assign(1, 'c');  // (assigning a literal here trips a false -Wrestrict of GCC 12)
  commit.name = name;
  return commit;
}

TEST(ShownDifference, ShortRenderingsShowWhole) {
  const ConfigurationCommit a = named("a");
  const ConfigurationCommit b = named("b");
  const ShownDifference shown = show_difference(a, b, RenderStyle::Compact);
  EXPECT_EQ(shown.first.text, render_compact(a));
  EXPECT_EQ(shown.second.text, render_compact(b));
  std::string text;
  append_shown(text, shown.first);
  EXPECT_EQ(text, render_compact(a));
  check(a, b, RenderStyle::Pretty);
  // Exactly the bound still shows whole.
  ConfigurationCommit bound = named("");
  bound.name.assign(kShownWhole - render_compact(bound).size(), 'x');
  ASSERT_EQ(render_compact(bound).size(), kShownWhole);
  check(bound, a, RenderStyle::Compact);
}

// Long names differing at places around the chunks' and the regions' edges, in one
// byte, in a character's continuation byte, or in length; one side short, the other long.
TEST(ShownDifference, LongRenderingsShowTheRegionOfTheFirstDifference) {
  const std::size_t length = 2 * kShownWhole + 123;
  const std::string empty = render_compact(named(""));
  const std::string prefix = empty.substr(0, empty.find("name: \"") + 7);
  std::vector<std::size_t> places = {0, 1, 100, kShownContext - 1, kShownContext, kShownContext + 5};
  for (const std::size_t place : {length / 2, length - 2, length - 1}) places.push_back(place);
  for (const std::size_t chunk : {8192u, 16384u, 65536u}) {
    for (const std::size_t offset : {chunk - 1, chunk, chunk + 1}) places.push_back(offset - prefix.size());
  }
  for (const std::size_t place : places) {
    SCOPED_TRACE(place);
    ConfigurationCommit a = named(std::string(length, 'x'));
    ConfigurationCommit b = a;
    b.name[place] = 'y';
    check(a, b, RenderStyle::Compact);
    check(b, a, RenderStyle::Compact);
  }
  for (const std::string unit : {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x99\x82"}) {
    std::string text;
    while (text.size() < length) text += unit;
    const std::size_t characters = text.size() / unit.size();
    for (const std::size_t character : {std::size_t{0}, characters / 2, characters - 1}) {
      ConfigurationCommit a = named(text);
      ConfigurationCommit b = a;
      b.name[character * unit.size() + unit.size() - 1] ^= 0x01;  // another character of the same lead
      check(a, b, RenderStyle::Compact);
    }
  }
  const ConfigurationCommit longer = named(std::string(length, 'x'));
  check(longer, named(std::string(length + 1, 'x')), RenderStyle::Compact);
  check(longer, named(std::string(length - kShownWhole, 'x')), RenderStyle::Compact);
  check(named("short"), longer, RenderStyle::Compact);
  check(longer, named("short"), RenderStyle::Pretty);
  // A message puts its labels before the sides.
  const ShownDifference shown = show_difference(longer, named("short"), RenderStyle::Compact);
  std::string sides[2];
  append_shown(sides[0], shown.first);
  append_shown(sides[1], shown.second);
  EXPECT_EQ(describe_difference("A: ", longer, " B: ", named("short"), RenderStyle::Compact),
            "A: " + sides[0] + " B: " + sides[1]);
}

// A byte list's pretty rendering, a line per byte, is many times the bytes: the region
// still shows the last byte that differs.
TEST(ShownDifference, PrettyBytesShowTheirLastByte) {
  ConfigurationCommit a = named("n");
  a.data_room_id.assign(50000, '\x07');
  ConfigurationCommit b = a;
  b.data_room_id.back() = '\xfe';
  check(a, b, RenderStyle::Pretty);
  const ShownDifference shown = show_difference(a, b, RenderStyle::Pretty);
  EXPECT_NE(shown.second.text.find("\n        254,\n    ],"), std::string::npos);
  EXPECT_EQ(shown.first.text.find("254"), std::string::npos);
  EXPECT_GT(shown.first.before, 0u);
  EXPECT_EQ(shown.first.before, shown.second.before);
}

}  // namespace
}  // namespace pvl::wire::wire_difference_test
