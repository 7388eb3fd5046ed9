#pragma once

// Reading a whole version-keyed document ({"v4": {...}}): the key names the version, the
// value is that version's content. read_envelope reads one held as a std::variant (or a
// struct deriving from one) whose alternative i is the record of `versions[i]`;
// read_version_keyed_text lets the caller read the content. Include this only in the .cc
// file that reads such a document.

#include <cstddef>
#include <span>
#include <string_view>

#include "json/enumeration.h"

namespace pvl::json {

// A string names a version but carries no record and is refused with "invalid type: unit
// variant, expected newtype variant" and no position; an object's key is looked up in
// `keys` and `read` takes the content of the version at that index; the object closes
// right after that member; only whitespace follows the document.
void read_version_keyed_text(std::string_view input, std::span<const std::string_view> keys,
                             void (*read)(Reader& reader, std::size_t index, void* context), void* context);

template <class Read>
void read_version_keyed_text(std::string_view input, std::span<const std::string_view> keys, Read&& read) {
  read_version_keyed_text(
      input, keys,
      [](Reader& reader, std::size_t index, void* context) { (*static_cast<Read*>(context))(reader, index); },
      &read);
}

// The content of each version is read by its record's own reader.
template <class Envelope>
Envelope read_envelope(std::string_view input, std::span<const std::string_view> versions) {
  Envelope out;
  read_version_keyed_text(input, versions, [&](Reader& reader, std::size_t index) {
    variant_of<Envelope>& held = out;
    detail::with_alternative(held, index, [&](auto& record) { json::read(reader, record); });
  });
  return out;
}

}  // namespace pvl::json
