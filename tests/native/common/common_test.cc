/*
 * Compares the assets embedded in the program with their files on disk, and checks the quoting of
 * text and the printed forms of Error. The asset tests read files at run time, so the directories
 * named by PVL_SPLICED_DIR and PVL_SOURCE_DIR have to be present when the tests run.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "common/assets.h"
#include "common/debug_quote.h"
#include "common/error.h"

namespace pvl::common_common_test {
namespace {

// Binary mode keeps line endings as they are. A file that cannot be opened gives an empty string,
// which then shows up as a mismatch with any asset that has content.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A script that splices shared fragments is embedded spliced: its text as the build splices it
// (written below PVL_SPLICED_DIR); every other asset exactly as its file holds it.
std::string source_text(std::string_view name) {
  // Failing to open this file is the normal case for an asset without splicing, and leads to the
  // source tree below.
  std::ifstream spliced(std::string(PVL_SPLICED_DIR) + "/" + std::string(name), std::ios::binary);
  if (spliced) return std::string(std::istreambuf_iterator<char>(spliced), std::istreambuf_iterator<char>());
  return read_file(std::string(PVL_SOURCE_DIR) + "/assets/" + std::string(name));
}

TEST(Assets, EmbeddedBytesEqualTheFilesUnderAssets) {
  // Without this check an empty index would let the loop pass with nothing compared.
  ASSERT_FALSE(assets::all().empty());
  for (const auto& asset : assets::all()) {
    EXPECT_EQ(asset.bytes, source_text(asset.name)) << asset.name;
  }
  // The length is given because the text begins with a zero byte.
  EXPECT_EQ(assets::get("test/binary.bin"), std::string("\0\1\xff\xfe binary\n", 12));
}

TEST(Assets, IndexIsSortedAndUnknownNamesFault) {
  const auto all = assets::all();
  // Strictly less, so a duplicate name fails as well as a wrong order.
  for (std::size_t i = 1; i < all.size(); ++i) EXPECT_LT(all[i - 1].name, all[i].name);
  EXPECT_THROW(assets::get("test/missing.txt"), InternalFault);
}

TEST(DebugQuote, EscapesQuotesBackslashesAndControls) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\t\r\n", "\"\\t\\r\\n\""},
      {std::string("\0", 1), "\"\\0\""},
      {"\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},
      {"\xc2\x85", "\"\\u{85}\""},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"'", "\"'\""},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quoted(c.in), c.out) << c.in;
}

TEST(ErrorForms, PlainAndBracketed) {
  const Error positioned("EOF while parsing a value", 1, 0);
  EXPECT_EQ(positioned.plain(), "EOF while parsing a value at line 1 column 0");
  // The bracketed form quotes the message again, so quotes inside it gain backslashes, while the
  // plain form copies it unchanged.
  EXPECT_EQ(positioned.bracketed(), "Error(\"EOF while parsing a value\", line: 1, column: 0)");
  const Error quoted("unknown variant `v99`, expected \"x\"", 3, 14);
  EXPECT_EQ(quoted.bracketed(), "Error(\"unknown variant `v99`, expected \\\"x\\\"\", line: 3, column: 14)");
  const Error writing("key must be a string");
  EXPECT_EQ(writing.plain(), "key must be a string");
  // The position becomes part of the new message text.
  EXPECT_EQ(prefixed("Failed: ", positioned).message(), "Failed: EOF while parsing a value at line 1 column 0");
}

}  // namespace
}  // namespace pvl::common_common_test
