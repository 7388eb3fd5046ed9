/*
 * Words a found value for error messages: scalars show their content through the message helpers,
 * while arrays and objects give only their kind, so none of their members reach a message.
 */
#include "json/value.h"

#include "json/messages.h"

namespace pvl::json {

std::string describe(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Bool:
      return describe_bool(value.as_bool());
    case Value::Kind::U64:
      return describe_number({.kind = Number::Kind::U64, .u = value.as_u64()});
    case Value::Kind::I64:
      return describe_number({.kind = Number::Kind::I64, .i = value.as_i64()});
    case Value::Kind::F64:
      return describe_number({.kind = Number::Kind::F64, .f = value.as_f64()});
    case Value::Kind::String:
      return describe_string(value.as_string());
    case Value::Kind::Array:
      return "sequence";
    case Value::Kind::Object:
      return "map";
  }
  // Each enumerator returns above, so a valid kind never gets here.
  return "";
}

}  // namespace pvl::json
