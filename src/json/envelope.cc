/*
 * Drives one Reader through a single-member object in a fixed order: key lookup, the caller's
 * callback for the content, object close, end of input.
 */
#include "json/envelope.h"

namespace pvl::json {

void read_version_keyed_text(std::string_view input, std::span<const std::string_view> keys,
                             void (*read)(Reader& reader, std::size_t index, void* context), void* context) {
  Reader reader(input);
  std::size_t index = 0;
  if (!read_enum_head(reader, keys, index)) throw unit_variant_instead_of(VariantKind::Newtype);
  read(reader, index, context);
  finish_enum_object(reader);
  reader.end();
}

}  // namespace pvl::json
