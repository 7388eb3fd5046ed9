#include <cstddef>
#include <cstdint>
#include <string>

#include "common/compile_error.h"
#include "data_science/node_v6/node_v6.h"

namespace pvl::data_science::node_v6 {

// The endpoints of the export connectors are built here and nowhere else. Bucket and
// region are user input that ends up in the host part of a URL; a character that ends
// or splits the host ('/', '?', '#', '@', ':', '\'), or whitespace or a control
// character that a URL parser strips or stops at, would let a room send a party's data
// to another host. Every other character is left to the provider to accept or refuse:
// legacy AWS bucket names hold capitals and '_'.

namespace {

bool is_host_breaking_ascii(unsigned char c) {
  switch (c) {
    case '/':
    case '?':
    case '#':
    case '@':
    case ':':
    case '\\':
    case ' ':
      return true;
    default:
      return c < 0x20 || c == 0x7f;
  }
}

// C1 control characters and the whitespace of Unicode outside ASCII.
bool is_host_breaking_code_point(std::uint32_t cp) {
  if (cp >= 0x80 && cp <= 0x9f) return true;
  if (cp >= 0x2000 && cp <= 0x200a) return true;
  return cp == 0xa0 || cp == 0x1680 || cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f ||
         cp == 0x3000 || cp == 0xfeff;
}

// The texts are valid UTF-8 (the JSON reader checks them); a stray byte that starts no
// sequence is taken as a code point of its own and passes.
bool breaks_host(std::string_view value) {
  std::size_t i = 0;
  while (i < value.size()) {
    const auto lead = static_cast<unsigned char>(value[i]);
    if (lead < 0x80) {
      if (is_host_breaking_ascii(lead)) return true;
      ++i;
      continue;
    }
    const std::size_t length = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1;
    if (length == 1 || i + length > value.size()) {
      ++i;
      continue;
    }
    std::uint32_t cp = lead & (0x7f >> length);
    for (std::size_t k = 1; k < length; ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(value[i + k]) & 0x3f);
    }
    if (is_host_breaking_code_point(cp)) return true;
    i += length;
  }
  return false;
}

void check_name(std::string_view value, std::string_view what) {
  if (!breaks_host(value)) return;
  std::string message = "Invalid ";
  message.append(what).append(" '").append(value).append(
      "': '/', '?', '#', '@', ':', '\\', whitespace and control characters are not allowed");
  throw CompileError(std::move(message));
}

}  // namespace

std::string aws_s3_endpoint(std::string_view bucket, std::string_view region) {
  check_name(bucket, "bucket name");
  check_name(region, "region");
  std::string endpoint = "https://";
  endpoint.append(bucket).append(".s3.").append(region).append(".amazonaws.com");
  return endpoint;
}

std::string gcs_endpoint(std::string_view bucket) {
  check_name(bucket, "bucket name");
  std::string endpoint = "https://";
  endpoint.append(bucket).append(".storage.googleapis.com");
  return endpoint;
}

}  // namespace pvl::data_science::node_v6
