/*
 * Reads the basic JSON values, arrays and objects, either from a text through Reader or from a
 * parsed Value. The Reader functions first peek past white space, report the end of input, and
 * reject a wrong kind of value before consuming it. Their number errors get a position from the
 * reader, while the Value overloads have none to give. Arrays and objects run their callbacks
 * inside guard_container, which adds a position to errors that lack one and balances the open()
 * made by the caller.
 */
#include "json/codec.h"

namespace pvl::json {
namespace {

// The number at the reader, or an invalid-type error for another value.
Number number_or_invalid_type(Reader& reader, std::string_view expected) {
  // Only a minus sign or a digit starts a number, so text such as "+1" or ".5" is reported as an
  // invalid type.
  const int c = reader.peek_ws();
  if (c == Reader::kEnd) throw reader.at_byte(kEofValue);
  if (c == '-' || (c >= '0' && c <= '9')) return reader.number();
  throw reader.invalid_type_here(expected);
}

}  // namespace

bool read_bool(Reader& reader) {
  const int c = reader.peek_ws();
  if (c == Reader::kEnd) throw reader.at_byte(kEofValue);
  if (c == 't' || c == 'f') {
    reader.bump();
    // The first letter is already consumed, so only the rest of the word is checked.
    reader.expect_ident(c == 't' ? "rue" : "alse");
    return c == 't';
  }
  throw reader.invalid_type_here("a boolean");
}

bool read_bool(const Value& value) {
  if (value.kind() != Value::Kind::Bool) throw invalid_type(describe(value), "a boolean");
  return value.as_bool();
}

void read_string(Reader& reader, std::string& out) {
  const int c = reader.peek_ws();
  if (c == Reader::kEnd) throw reader.at_byte(kEofValue);
  if (c != '"') throw reader.invalid_type_here("a string");
  reader.bump();
  std::string scratch;
  // The result may be a view into `scratch`, so it has to be moved or copied out before this
  // function returns.
  const std::string_view text = reader.string_body(scratch);
  // A text with escapes was built in `scratch`, whose buffer grew geometrically: it is
  // kept only when it is nearly full, so that stored texts hold no spare capacity.
  if (text.data() == scratch.data() && scratch.capacity() - scratch.size() <= scratch.size() / 8 + 16) {
    // For a text of 800 bytes the limit is 800 / 8 + 16 = 116 spare bytes: a capacity of 900 is
    // kept, one of 1600 is copied to a tighter buffer.
    out = std::move(scratch);
  } else {
    out.assign(text);
  }
}

void read_string(const Value& value, std::string& out) {
  if (value.kind() != Value::Kind::String) throw invalid_type(describe(value), "a string");
  out = value.as_string();
}

// Tells two failures apart. With a `max` of 255, 200 is returned, 300 and -1 are invalid values
// because they are integers out of range, and 1.5 is an invalid type.
std::uint64_t read_unsigned(Reader& reader, std::uint64_t max, std::string_view expected) {
  const Number n = number_or_invalid_type(reader, expected);
  if (n.kind == Number::Kind::U64 && n.u <= max) return n.u;
  if (n.kind == Number::Kind::F64) throw reader.positioned(invalid_type(describe_number(n), expected));
  throw reader.positioned(invalid_value(describe_number(n), expected));
}

std::uint64_t read_unsigned(const Value& value, std::uint64_t max, std::string_view expected) {
  if (value.kind() == Value::Kind::U64 && value.as_u64() <= max) return value.as_u64();
  if (value.kind() == Value::Kind::U64 || value.kind() == Value::Kind::I64) {
    throw invalid_value(describe(value), expected);
  }
  // Reached by fractions as well as by values that are not numbers.
  throw invalid_type(describe(value), expected);
}

// Non-negative numbers are compared with `max` and negative ones with `min`. For the range -128 to
// 127, 127 and -128 are returned, while 128 and -129 are invalid values.
std::int64_t read_signed(Reader& reader, std::int64_t min, std::int64_t max, std::string_view expected) {
  const Number n = number_or_invalid_type(reader, expected);
  if (n.kind == Number::Kind::U64 && n.u <= static_cast<std::uint64_t>(max))
    return static_cast<std::int64_t>(n.u);
  if (n.kind == Number::Kind::I64 && n.i >= min) return n.i;
  if (n.kind == Number::Kind::F64) throw reader.positioned(invalid_type(describe_number(n), expected));
  throw reader.positioned(invalid_value(describe_number(n), expected));
}

std::int64_t read_signed(const Value& value, std::int64_t min, std::int64_t max, std::string_view expected) {
  if (value.kind() == Value::Kind::U64 && value.as_u64() <= static_cast<std::uint64_t>(max)) {
    return static_cast<std::int64_t>(value.as_u64());
  }
  if (value.kind() == Value::Kind::I64 && value.as_i64() >= min) return value.as_i64();
  if (value.kind() == Value::Kind::U64 || value.kind() == Value::Kind::I64) {
    throw invalid_value(describe(value), expected);
  }
  throw invalid_type(describe(value), expected);
}

double read_f64(Reader& reader) {
  const Number n = number_or_invalid_type(reader, "f64");
  switch (n.kind) {
    case Number::Kind::U64:
      // Integers are accepted and rounded to the nearest double: above 2^53 not every integer
      // fits, so 9007199254740993 becomes 9007199254740992.
      return static_cast<double>(n.u);
    case Number::Kind::I64:
      return static_cast<double>(n.i);
    case Number::Kind::F64:
      return n.f;
  }
  // Reached only if the kind is none of the cases above.
  return 0;
}

double read_f64(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::U64:
      return static_cast<double>(value.as_u64());
    case Value::Kind::I64:
      return static_cast<double>(value.as_i64());
    case Value::Kind::F64:
      return value.as_f64();
    default:
      throw invalid_type(describe(value), "f64");
  }
}

float read_f32(Reader& reader) {
  const Number n = number_or_invalid_type(reader, "f32");
  switch (n.kind) {
    case Number::Kind::U64:
      // Converted straight to float, which is exact only up to 2^24: 16777217 becomes 16777216.
      return static_cast<float>(n.u);
    case Number::Kind::I64:
      return static_cast<float>(n.i);
    case Number::Kind::F64:
      // A fraction was already rounded to double and is rounded a second time here.
      return static_cast<float>(n.f);
  }
  return 0;
}

float read_f32(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::U64:
      return static_cast<float>(value.as_u64());
    case Value::Kind::I64:
      return static_cast<float>(value.as_i64());
    case Value::Kind::F64:
      return static_cast<float>(value.as_f64());
    default:
      throw invalid_type(describe(value), "f32");
  }
}

namespace {

// Runs `body` inside an open array or object. An error without a position is placed
// after the container has been settled; either way the container is closed.
template <bool Array>
void guard_container(Reader& reader, void (*body)(Reader&, void*), void* context) {
  try {
    body(reader, context);
  } catch (const Error& error) {
    // A line other than 0 means the error already has a position. It passes on unchanged, without
    // settling or closing the container.
    if (error.line() != 0) throw;
    if constexpr (Array) {
      reader.settle_array();
    } else {
      reader.settle_object();
    }
    reader.close();
    // Positioned only now, so the error reports where the reader stands after settling the
    // container.
    throw reader.positioned(error);
  }
  // Closing comes before the end of the container is read, and matches the open() done before the
  // guard was entered.
  reader.close();
  if constexpr (Array) {
    reader.end_array();
  } else {
    reader.end_object();
  }
}

}  // namespace

void guard_array(Reader& reader, void (*body)(Reader&, void*), void* context) {
  guard_container<true>(reader, body, context);
}

void guard_object(Reader& reader, void (*body)(Reader&, void*), void* context) {
  guard_container<false>(reader, body, context);
}

void read_array(Reader& reader, std::string_view expected, void (*element)(Reader&, void*), void* context) {
  const int c = reader.peek_ws();
  if (c == Reader::kEnd) throw reader.at_byte(kEofValue);
  if (c != '[') throw reader.invalid_type_here(expected);
  reader.open();
  // The lambda captures `element` and `context`, so it goes through the overload that takes a
  // callable rather than a plain function pointer.
  guard_array(reader, [&](Reader& r) {
    bool first = true;
    while (r.next_element(first)) element(r, context);
  });
}

// Calls `member` for each key in text order, repeated keys included, so detecting duplicates is up
// to `member`. It must also consume the value, because the next key is looked for right after it
// returns.
void read_object(Reader& reader, std::string_view expected,
                 void (*member)(Reader&, std::string_view key, void*), void* context) {
  const int c = reader.peek_ws();
  if (c == Reader::kEnd) throw reader.at_byte(kEofValue);
  if (c != '{') throw reader.invalid_type_here(expected);
  reader.open();
  guard_object(reader, [&](Reader& r) {
    bool first = true;
    std::string scratch;
    while (r.next_key(first)) {
      // Steps over the opening quote, as string_body starts behind it.
      r.bump();
      // Copied because the view may point into `scratch`, which the next key reuses.
      const std::string key(r.string_body(scratch));
      r.colon();
      member(r, key, context);
    }
  });
}

}  // namespace pvl::json
