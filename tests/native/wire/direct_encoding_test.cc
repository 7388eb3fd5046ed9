// Encodings written straight from their parts must equal the engine's encoding of the
// message they stand for, byte for byte, at every length boundary of their varints.

#include <gtest/gtest.h>

#include <string>

#include "wire/messages/worker_configs.h"
#include "wire/wire.h"

namespace pvl::wire::wire_direct_encoding_test {
namespace {

TEST(WireDirectEncoding, StaticContentEqualsTheMessageEncoding) {
  // Lengths around the one-, two- and three-byte varints of the content and of the
  // enclosing bodies (a body is a few bytes longer than its content).
  for (std::size_t size : {0, 1, 2, 120, 123, 124, 125, 126, 127, 128, 129, 200, 16377, 16380, 16381, 16383,
                           16384, 16385, 70000}) {
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 131 + 7) % 256);
    StaticContentConfiguration message;
    message.source = StaticContentData{content};
    const std::string expected = encode_length_delimited(message);
    EXPECT_EQ(encode_static_content_configuration_length_delimited(std::string_view(content)), expected)
        << "content of " << size << " bytes";
    const StaticContentConfiguration decoded = decode_length_delimited<StaticContentConfiguration>(expected);
    EXPECT_TRUE(decoded == message) << "content of " << size << " bytes";
  }
}

}  // namespace
}  // namespace pvl::wire::wire_direct_encoding_test
