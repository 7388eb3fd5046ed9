#pragma once

// Reading a whole version-keyed document ({"v4": {...}}) held as a std::variant (or a
// struct deriving from one) whose alternative i is the record of `versions[i]`. Include
// this only in the .cc file that reads such a document.

#include <span>
#include <string_view>

#include "json/enumeration.h"

namespace pvl::json {

// A string names a version but carries no record and is refused without a position; an
// object's key selects the version, whose record is read by its own reader; the object
// closes right after that member; only whitespace follows the document.
template <class Envelope>
Envelope read_envelope(std::string_view input, std::span<const std::string_view> versions) {
  Reader reader(input);
  std::size_t index = 0;
  if (!read_enum_head(reader, versions, index)) throw unit_variant_instead_of(VariantKind::Newtype);
  Envelope out;
  variant_of<Envelope>& held = out;
  detail::with_alternative(held, index, [&](auto& record) { json::read(reader, record); });
  finish_enum_object(reader);
  reader.end();
  return out;
}

}  // namespace pvl::json
