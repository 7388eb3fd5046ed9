#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error.h"
#include "json/declare.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"

namespace pvl::json {

// The codec of a type: reading from text, reading from a buffered value, writing.
// Declared types (json/declare.h) are found through their json_read / json_write
// functions; the generic types below have their own specialisations.
template <class T, class Enable = void>
struct Codec {
  static void read(Reader& reader, T& out) { json_read(reader, out); }
  static void read(const Value& value, T& out) { json_read(value, out); }
  static void write(Writer& writer, const T& value) { json_write(writer, value); }
};

template <class T>
void read(Reader& reader, T& out) {
  Codec<T>::read(reader, out);
}
template <class T>
void read(const Value& value, T& out) {
  Codec<T>::read(value, out);
}
template <class T>
void write(Writer& writer, const T& value) {
  Codec<T>::write(writer, value);
}

// Scalar readers, usable directly by records whose field needs another expected text
// (for example "usize" for a column position).
bool read_bool(Reader& reader);
bool read_bool(const Value& value);
void read_string(Reader& reader, std::string& out);
void read_string(const Value& value, std::string& out);
std::uint64_t read_unsigned(Reader& reader, std::uint64_t max, std::string_view expected);
std::uint64_t read_unsigned(const Value& value, std::uint64_t max, std::string_view expected);
std::int64_t read_signed(Reader& reader, std::int64_t min, std::int64_t max, std::string_view expected);
std::int64_t read_signed(const Value& value, std::int64_t min, std::int64_t max, std::string_view expected);
// Any number; integers convert to the nearest float of the width, floats are narrowed.
double read_f64(Reader& reader);
double read_f64(const Value& value);
float read_f32(Reader& reader);
float read_f32(const Value& value);

// Structure of arrays and objects read from text. `element` reads one element (or one
// member value after its key and colon). A failure without a position inside is placed
// where the reader stands after the closing bracket would have been consumed.
void read_array(Reader& reader, std::string_view expected, void (*element)(Reader&, void*), void* context);
void read_object(Reader& reader, std::string_view expected,
                 void (*member)(Reader&, std::string_view key, void*), void* context);
// Runs `body` inside an array or object whose opening bracket was consumed by
// Reader::open, with the closing checks and the placement rule above.
void guard_array(Reader& reader, void (*body)(Reader&, void*), void* context);
void guard_object(Reader& reader, void (*body)(Reader&, void*), void* context);

template <class F>
void guard_array(Reader& reader, F&& body) {
  guard_array(
      reader, [](Reader& r, void* c) { (*static_cast<F*>(c))(r); }, &body);
}
template <class F>
void guard_object(Reader& reader, F&& body) {
  guard_object(
      reader, [](Reader& r, void* c) { (*static_cast<F*>(c))(r); }, &body);
}

template <>
struct Codec<bool> {
  static void read(Reader& reader, bool& out) { out = read_bool(reader); }
  static void read(const Value& value, bool& out) { out = read_bool(value); }
  static void write(Writer& writer, bool value) { writer.boolean(value); }
};

template <>
struct Codec<std::string> {
  static void read(Reader& reader, std::string& out) { read_string(reader, out); }
  static void read(const Value& value, std::string& out) { read_string(value, out); }
  static void write(Writer& writer, const std::string& value) { writer.string(value); }
};

template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
}

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static_assert(!integer_name<T>().empty(), "integer type without a JSON name");
  static void read(Reader& reader, T& out) {
    if constexpr (std::is_unsigned_v<T>) {
      out = static_cast<T>(read_unsigned(reader, std::numeric_limits<T>::max(), integer_name<T>()));
    } else {
      out = static_cast<T>(read_signed(reader, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                       integer_name<T>()));
    }
  }
  static void read(const Value& value, T& out) {
    if constexpr (std::is_unsigned_v<T>) {
      out = static_cast<T>(read_unsigned(value, std::numeric_limits<T>::max(), integer_name<T>()));
    } else {
      out = static_cast<T>(read_signed(value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                       integer_name<T>()));
    }
  }
  static void write(Writer& writer, T value) {
    if constexpr (std::is_unsigned_v<T>) {
      writer.u64(value);
    } else {
      writer.i64(value);
    }
  }
};

// An unsigned integer of the platform's address width held as 64 bits: the errors name
// "usize" instead of "u64". Used through json::required_via.
struct UsizeCodec {
  static constexpr std::string_view kName = "usize";
  static void read(Reader& reader, std::uint64_t& out) {
    out = read_unsigned(reader, std::numeric_limits<std::uint64_t>::max(), kName);
  }
  static void read(const Value& value, std::uint64_t& out) {
    out = read_unsigned(value, std::numeric_limits<std::uint64_t>::max(), kName);
  }
  static void write(Writer& writer, std::uint64_t value) { writer.u64(value); }
};

template <>
struct Codec<double> {
  static void read(Reader& reader, double& out) { out = read_f64(reader); }
  static void read(const Value& value, double& out) { out = read_f64(value); }
  static void write(Writer& writer, double value) { writer.f64(value); }
};

template <>
struct Codec<float> {
  static void read(Reader& reader, float& out) { out = read_f32(reader); }
  static void read(const Value& value, float& out) { out = read_f32(value); }
  static void write(Writer& writer, float value) { writer.f32(value); }
};

// null is none; anything else is read as T. Absent values are written as null.
template <class T>
struct Codec<std::optional<T>> {
  static void read(Reader& reader, std::optional<T>& out) {
    if (reader.peek_ws() == 'n') {
      reader.bump();
      reader.expect_ident("ull");
      out.reset();
      return;
    }
    json::read(reader, out.emplace());
  }
  static void read(const Value& value, std::optional<T>& out) {
    if (value.is_null()) {
      out.reset();
      return;
    }
    json::read(value, out.emplace());
  }
  static void write(Writer& writer, const std::optional<T>& value) {
    if (value.has_value()) {
      json::write(writer, *value);
    } else {
      writer.null();
    }
  }
};

// Lists: a JSON array, "a sequence" in errors. From a buffered value the storage
// reserved in advance is capped at 1 MiB.
template <class T>
struct Codec<std::vector<T>> {
  static void read(Reader& reader, std::vector<T>& out) {
    out.clear();
    read_array(
        reader, "a sequence",
        [](Reader& r, void* c) {
          auto& list = *static_cast<std::vector<T>*>(c);
          json::read(r, list.emplace_back());
        },
        &out);
  }
  static void read(const Value& value, std::vector<T>& out) {
    if (value.kind() != Value::Kind::Array) throw invalid_type(describe(value), "a sequence");
    const auto& items = value.as_array();
    out.clear();
    out.reserve(std::min(items.size(), (std::size_t{1} << 20) / sizeof(T)));
    for (const auto& item : items) json::read(item, out.emplace_back());
  }
  static void write(Writer& writer, const std::vector<T>& value) {
    writer.raw('[');
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i > 0) writer.raw(',');
      json::write(writer, value[i]);
    }
    writer.raw(']');
  }
};

// Maps with text keys: a JSON object, "a map" in errors; a repeated key keeps its last
// value; written in ascending key order.
template <class T>
struct Codec<std::map<std::string, T>> {
  static void read(Reader& reader, std::map<std::string, T>& out) {
    out.clear();
    read_object(
        reader, "a map",
        [](Reader& r, std::string_view key, void* c) {
          auto& map = *static_cast<std::map<std::string, T>*>(c);
          T item{};
          json::read(r, item);
          map.insert_or_assign(std::string(key), std::move(item));
        },
        &out);
  }
  static void read(const Value& value, std::map<std::string, T>& out) {
    if (value.kind() != Value::Kind::Object) throw invalid_type(describe(value), "a map");
    out.clear();
    for (const auto& [key, item] : value.as_object()) {
      T decoded{};
      json::read(item, decoded);
      out.insert_or_assign(key, std::move(decoded));
    }
  }
  static void write(Writer& writer, const std::map<std::string, T>& value) {
    ObjectWriter object(writer);
    for (const auto& [key, item] : value) json::write(object.key(key), item);
    object.close();
  }
};

// A generic JSON value, read whole and written with sorted object keys.
template <>
struct Codec<Value> {
  static void read(Reader& reader, Value& out) { out = reader.value(); }
  static void read(const Value& value, Value& out) { out = value; }
  static void write(Writer& writer, const Value& value) { writer.value(value); }
};

// An untagged choice between a known value and Unknown. The value is buffered and read
// as T; any failure of that read (null, another kind, an unknown version key, a record
// that does not read) gives Unknown and no error. Unknown is written as null.
template <class T>
struct KnownOrUnknown {
  std::optional<T> known;

  bool is_unknown() const { return !known.has_value(); }
  friend bool operator==(const KnownOrUnknown&, const KnownOrUnknown&) = default;
};

template <class T>
struct Codec<KnownOrUnknown<T>> {
  static void read(Reader& reader, KnownOrUnknown<T>& out) { read(reader.value(), out); }
  static void read(const Value& value, KnownOrUnknown<T>& out) {
    try {
      T known{};
      json::read(value, known);
      out.known = std::move(known);
    } catch (const Error&) {
      out.known.reset();
    }
  }
  static void write(Writer& writer, const KnownOrUnknown<T>& value) {
    if (value.known.has_value()) {
      json::write(writer, *value.known);
    } else {
      writer.null();
    }
  }
};

}  // namespace pvl::json
