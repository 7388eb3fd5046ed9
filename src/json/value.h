#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace pvl::json {

// One JSON value held in memory: null, boolean, unsigned integer (a number without sign,
// fraction or exponent that fits 64 bits), signed integer (a negative integer that fits
// 64 bits), 64-bit float (every other number, -0 included), string, array, or object
// with its members in input order and repeated keys kept. Untagged and tagged choices
// buffer their value into one of these and then read it, possibly more than once.
class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };
  using Array = std::vector<Value>;
  using Member = std::pair<std::string, Value>;
  using Object = std::vector<Member>;

  Value() = default;
  static Value boolean(bool value) { return Value(std::in_place_index<1>, value); }
  static Value u64(std::uint64_t value) { return Value(std::in_place_index<2>, value); }
  static Value i64(std::int64_t value) { return Value(std::in_place_index<3>, value); }
  static Value f64(double value) { return Value(std::in_place_index<4>, value); }
  static Value string(std::string value) { return Value(std::in_place_index<5>, std::move(value)); }
  static Value array(Array items = {}) { return Value(std::in_place_index<6>, std::move(items)); }
  static Value object(Object members = {}) { return Value(std::in_place_index<7>, std::move(members)); }

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool as_bool() const { return std::get<1>(data_); }
  std::uint64_t as_u64() const { return std::get<2>(data_); }
  std::int64_t as_i64() const { return std::get<3>(data_); }
  double as_f64() const { return std::get<4>(data_); }
  const std::string& as_string() const { return std::get<5>(data_); }
  const Array& as_array() const { return std::get<6>(data_); }
  Array& as_array() { return std::get<6>(data_); }
  const Object& as_object() const { return std::get<7>(data_); }
  Object& as_object() { return std::get<7>(data_); }

  friend bool operator==(const Value&, const Value&) = default;

 private:
  using Data =
      std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object>;
  template <std::size_t I, class A>
  Value(std::in_place_index_t<I> index, A&& content) : data_(index, std::forward<A>(content)) {}
  Data data_;
};

// The description of a found value in "invalid type" and "invalid value" messages:
// "null", "boolean `true`", "integer `-1`", "floating point `1.5`", "string \"abc\"",
// "sequence", "map".
std::string describe(const Value& value);

}  // namespace pvl::json
