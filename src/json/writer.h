#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pvl::json {

class Value;

// Compact JSON output into one growing buffer: no whitespace anywhere; strings escape
// only the quotation mark, the backslash and the bytes 0x00 to 0x1F (\b \t \n \f \r
// by name, the others as \u00xx in lower case); integers in plain decimal; floats in
// the project's layout, null when not finite. Writing never fails.
class Writer {
 public:
  std::string& buffer() { return out_; }
  std::string take() { return std::move(out_); }

  void null() { out_ += "null"; }
  void boolean(bool value) { out_ += value ? "true" : "false"; }
  void u64(std::uint64_t value);
  void i64(std::int64_t value);
  void f64(double value);
  void f32(float value);
  void string(std::string_view text);
  void raw(char c) { out_ += c; }
  // An object member's head: a comma unless `first`, the key as a string, and the colon.
  void key(std::string_view key, bool first);
  // The same for a key that needs no escape (a declared name; see plain_text).
  void plain_key(std::string_view key, bool first);
  // A generic value; object members in ascending byte order of their keys (a key given
  // twice is written once, with its last value). Iterative, whatever the depth.
  void value(const Value& value);

 private:
  // Appends [first, last): the pointer-and-count append, cheaper than the iterator-range
  // one, which goes through the general replace.
  void append(const char* first, const char* last) {
    out_.append(first, static_cast<std::size_t>(last - first));
  }

  std::string out_;
};

// Whether `text` is written as is between quotes: no quotation mark, backslash or byte
// below 0x20. Descriptions of records and enumerations refuse, when they are built as
// constants, a declared name that is not.
constexpr bool plain_text(std::string_view text) {
  for (const char c : text) {
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  return true;
}

// One object being written: `{` on construction, `}` on `close`, a comma before every
// member but the first.
class ObjectWriter {
 public:
  explicit ObjectWriter(Writer& writer) : writer_(writer) { writer_.raw('{'); }
  // Writes the separator, the key and the colon; the caller writes the value next.
  Writer& key(std::string_view key) {
    writer_.key(key, first_);
    first_ = false;
    return writer_;
  }
  // The same for a key known to need no escape: a record's or an enumeration's declared
  // name, which their descriptions check when they are built.
  Writer& plain_key(std::string_view key) {
    writer_.plain_key(key, first_);
    first_ = false;
    return writer_;
  }
  void close() { writer_.raw('}'); }
  Writer& writer() { return writer_; }

 private:
  Writer& writer_;
  bool first_ = true;
};

}  // namespace pvl::json
