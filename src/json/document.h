#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "json/codec.h"

namespace pvl::json {

// Reads one whole document: the value, then only whitespace. Failures are pvl::Error
// with the message and the position (line from 1, byte column) where reading stopped.
template <class T>
T from_text(std::string_view text) {
  Reader reader(text);
  T value{};
  try {
    json::read(reader, value);
  } catch (const Error& error) {
    if (error.line() != 0) throw;
    throw reader.positioned(error);
  }
  reader.end();
  return value;
}

// Writes one value as compact JSON text.
template <class T>
std::string to_text(const T& value) {
  Writer writer;
  json::write(writer, value);
  return writer.take();
}

}  // namespace pvl::json
