#pragma once

// The decoding side of the engine: a bounds-checked cursor over the whole input, keys,
// skipping of undeclared fields, and the failure that travels up while the (message, field)
// path is collected. Only the engine and the package sources include this header.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "wire/wire.h"

namespace pvl::wire {

namespace detail {

// Thrown inside a decode; decode_top turns it into a ProtobufDecodeError. Each field reader
// that lets it pass appends its (message, field) pair.
struct DecodeFailure {
  std::string description;
  std::vector<PathEntry> path;
};

[[noreturn]] void fail(std::string description);
[[noreturn]] void fail_wire_type(WireType actual, WireType expected);
bool is_utf8(std::string_view text);

}  // namespace detail

struct Key {
  std::uint32_t number;
  WireType wire_type;
};

class Reader {
 public:
  Reader(const unsigned char* begin, const unsigned char* end) : pos_(begin), end_(end) {}

  const unsigned char* pos() const { return pos_; }
  std::size_t remaining() const { return static_cast<std::size_t>(end_ - pos_); }

  // A base-128 varint of at most 10 bytes whose tenth byte is 0 or 1.
  std::uint64_t varint();
  // A key, with the tests on its value, wire type and field number.
  Key key();
  // A varint byte count, tested against the whole remaining input, and that many bytes.
  std::string_view length_delimited();
  // A varint byte count tested against the whole remaining input; the cursor stays after
  // the count. Returns the end of the counted region.
  const unsigned char* region();
  std::uint32_t fixed32();
  std::uint64_t fixed64();
  // Skips a field that the message does not declare. Groups are skipped iteratively with
  // the budget falling by one per level, so input depth never becomes native recursion.
  void skip(std::uint32_t number, WireType wire_type, int budget);

 private:
  void skip_value(WireType wire_type);

  const unsigned char* pos_;
  const unsigned char* end_;
};

}  // namespace pvl::wire
