/*
 * Renders an Error as text in two forms and builds prefixed errors on top of the plain one.
 */
#include "common/error.h"

#include "common/debug_quote.h"

namespace pvl {

std::string Error::plain() const {
  if (line_ == 0) return message_;
  std::string out = message_;
  out += " at line ";
  out += std::to_string(line_);
  out += " column ";
  out += std::to_string(column_);
  return out;
}

std::string Error::bracketed() const {
  std::string out = "Error(";
  append_debug_quoted(out, message_);
  out += ", line: ";
  out += std::to_string(line_);
  out += ", column: ";
  out += std::to_string(column_);
  out += ")";
  return out;
}

Error prefixed(std::string_view prefix, const Error& error) {
  std::string message(prefix);
  message += error.plain();
  return Error(std::move(message));
}

}  // namespace pvl
