// Quoting of text in diagnostics: which characters are copied and which are escaped.

#include "common/debug_quote.h"

#include <gtest/gtest.h>

#include <string>

#include "common/unicode_tables.h"

namespace pvl::common_debug_quote_test {
namespace {

TEST(DebugQuoteUnicode, EscapesNonPrintableAndGraphemeExtenders) {
  const struct {
    // Labels a failure, since several of the inputs would be invisible in the output.
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"no-break space (Zs)",
       "a\xc2\xa0"
       "b",
       "\"a\\u{a0}b\""},
      {"ideographic space (Zs)", "\xe3\x80\x80", "\"\\u{3000}\""},
      {"soft hyphen (Cf)", "\xc2\xad", "\"\\u{ad}\""},
      {"zero width space (Cf)", "\xe2\x80\x8b", "\"\\u{200b}\""},
      {"zero width joiner (Cf)", "\xe2\x80\x8d", "\"\\u{200d}\""},
      {"line separator (Zl)", "\xe2\x80\xa8", "\"\\u{2028}\""},
      {"paragraph separator (Zp)", "\xe2\x80\xa9", "\"\\u{2029}\""},
      {"private use (Co)", "\xee\x80\x80", "\"\\u{e000}\""},
      {"unassigned (Cn)", "\xcd\xb8", "\"\\u{378}\""},
      {"noncharacter (Cn)", "\xef\xbf\xbf", "\"\\u{ffff}\""},
      {"last code point", "\xf4\x8f\xbf\xbf", "\"\\u{10ffff}\""},
      {"tag character (Cf)", "\xf3\xa0\x80\x81", "\"\\u{e0001}\""},
      {"combining acute (Mn)", "e\xcc\x81", "\"e\\u{301}\""},
      {"enclosing circle (Me)", "\xe2\x83\x9d", "\"\\u{20dd}\""},
      {"variation selector (Mn)", "\xef\xb8\x8f", "\"\\u{fe0f}\""},
      {"Bengali vowel sign AA (Other_Grapheme_Extend)", "\xe0\xa6\xbe", "\"\\u{9be}\""},
      {"zero width non-joiner (Other_Grapheme_Extend)", "\xe2\x80\x8c", "\"\\u{200c}\""},
      {"Devanagari visarga (Mc, printable)", "\xe0\xa4\x83", "\"\xe0\xa4\x83\""},
      {"CJK ideograph", "\xe4\xb8\xad", "\"\xe4\xb8\xad\""},
      {"emoji", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"Greek and Cyrillic letters", "\xce\xb1\xd0\xb6", "\"\xce\xb1\xd0\xb6\""},
      {"space and tilde", " ~", "\" ~\""},
      {"invalid UTF-8", "a\xff", "\"a\\x{ff}\""},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quoted(c.in), c.out) << c.name;
}

TEST(DebugQuoteUnicode, GeneratedTablesAreSortedAndDisjoint) {
  // Which code points are unassigned depends on the Unicode version, so regenerating the tables
  // from another one means revisiting this line and the cases above.
  EXPECT_STREQ(unicode::kUnicodeVersion, "14.0.0");
  const struct {
    const unicode::CodePointRange* table;
    std::size_t count;
  } tables[] = {{unicode::kNotPrintable, unicode::kNotPrintableCount},
                {unicode::kGraphemeExtend, unicode::kGraphemeExtendCount}};
  for (const auto& t : tables) {
    // A nearly empty table would pass the order checks below, so a minimum size is required first.
    ASSERT_GT(t.count, 100u);
    for (std::size_t i = 0; i < t.count; ++i) {
      EXPECT_LE(t.table[i].first, t.table[i].last);
      // The highest code point in Unicode.
      EXPECT_LE(t.table[i].last, 0x10ffffu);
      if (i > 0) {
        // The + 1 demands a gap between ranges, so touching ranges have to be merged: after 5 to
        // 7, a range starting at 8 fails and one starting at 9 passes.
        EXPECT_GT(t.table[i].first, t.table[i - 1].last + 1);
      }
    }
  }
  EXPECT_FALSE(unicode::is_printable(0x7f));
  EXPECT_TRUE(unicode::is_printable(0x20));
  // U+0300 is the first grapheme extender, so this pair tests both sides of the lower edge.
  EXPECT_TRUE(unicode::is_grapheme_extend(0x300));
  EXPECT_FALSE(unicode::is_grapheme_extend(0x2ff));
}

}  // namespace
}  // namespace pvl::common_debug_quote_test
