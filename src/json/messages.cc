/*
 * Builds the texts of JSON reading errors in two layers: the describe functions turn a value into
 * a phrase, and the error builders splice such phrases unchanged between fixed words. The builders
 * return the Error instead of throwing it, so the throw stays with the caller. No state is kept
 * between calls.
 */
#include "json/messages.h"

#include "common/debug_quote.h"
#include "json/float_layout.h"

namespace pvl::json {

std::string describe_number(const Number& number) {
  std::string out;
  switch (number.kind) {
    case Number::Kind::U64:
      // Each case opens the backtick that the shared line after the switch closes, so 5 becomes
      // "integer `5`".
      out = "integer `" + std::to_string(number.u);
      break;
    case Number::Kind::I64:
      out = "integer `" + std::to_string(number.i);
      break;
    case Number::Kind::F64:
      out = "floating point `";
      // Appends to the prefix already in `out`, so the prefix must be set first; 1e16 gives
      // "floating point `1e16`".
      append_f64(out, number.f);
      break;
  }
  out += '`';
  return out;
}

std::string describe_string(std::string_view text) {
  std::string out = "string ";
  append_debug_quoted(out, text);
  return out;
}

std::string describe_bool(bool value) {
  return value ? "boolean `true`" : "boolean `false`";
}

Error invalid_type(std::string_view description, std::string_view expected) {
  std::string message = "invalid type: ";
  message += description;
  message += ", expected ";
  message += expected;
  return Error(std::move(message));
}

Error invalid_value(std::string_view description, std::string_view expected) {
  std::string message = "invalid value: ";
  message += description;
  message += ", expected ";
  message += expected;
  return Error(std::move(message));
}

Error invalid_length(std::size_t length, std::string_view expected) {
  std::string message = "invalid length " + std::to_string(length) + ", expected ";
  message += expected;
  return Error(std::move(message));
}

std::string elements_in_sequence(std::size_t count) {
  // Only exactly 1 takes the singular; 0 gives "0 elements in sequence".
  return std::to_string(count) + (count == 1 ? " element in sequence" : " elements in sequence");
}

std::string struct_with_elements(std::string_view name, std::size_t count) {
  std::string out = "struct ";
  out += name;
  out += " with " + std::to_string(count) + (count == 1 ? " element" : " elements");
  return out;
}

Error missing_field(std::string_view key) {
  std::string message = "missing field `";
  message += key;
  message += '`';
  return Error(std::move(message));
}

Error duplicate_field(std::string_view key) {
  std::string message = "duplicate field `";
  message += key;
  message += '`';
  return Error(std::move(message));
}

Error unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  std::string message = "unknown variant `";
  // The name goes in as it is, without the quoting that describe_string applies.
  message += name;
  message += "`, expected ";
  // Appends straight to `message`, so calls must follow the order of the text.
  const auto quoted = [&](std::string_view item) {
    message += '`';
    message += item;
    message += '`';
  };
  if (names.size() == 1) {
    quoted(names[0]);
  } else if (names.size() == 2) {
    quoted(names[0]);
    message += " or ";
    quoted(names[1]);
  } else {
    // Three names a, b, c end as "expected one of `a`, `b`, `c`", with no "or" before the last.
    message += "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) message += ", ";
      quoted(names[i]);
    }
  }
  return Error(std::move(message));
}

}  // namespace pvl::json
