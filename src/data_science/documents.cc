#include "data_science/documents.h"

#include "json/codec.h"
#include "json/enumeration.h"

namespace pvl::data_science {

template <std::size_t Index>
void json_read(json::Reader& reader, PendingVersionDocument<Index>& out) {
  out.value = reader.value();
}

template <std::size_t Index>
void json_write(json::Writer& writer, const PendingVersionDocument<Index>& value) {
  writer.value(value.value);
}

namespace {

// Steps of the envelope: a string names a version but carries no record, and is
// refused without a position; an object's first key selects the version, whose record
// is read by its own reader; the object closes right after that member; only
// whitespace follows the document.
template <class Envelope>
Envelope read_envelope(std::string_view input) {
  json::Reader reader(input);
  std::size_t index = 0;
  if (!json::read_enum_head(reader, kVersionKeys, index)) {
    throw json::unit_variant_instead_of(json::VariantKind::Newtype);
  }
  Envelope out;
  typename Envelope::variant& held = out;
  json::detail::with_alternative(held, index, [&](auto& record) { json::read(reader, record); });
  json::finish_enum_object(reader);
  reader.end();
  return out;
}

template <class Envelope>
std::string write_envelope(const Envelope& document) {
  json::Writer writer;
  json::ObjectWriter object(writer);
  json::Writer& inner = object.key(kVersionKeys[document.index()]);
  std::visit([&](const auto& record) { json::write(inner, record); },
             static_cast<const typename Envelope::variant&>(document));
  object.close();
  return writer.take();
}

}  // namespace

DataScienceDataRoom read_data_science_data_room_json(std::string_view input) {
  return read_envelope<DataScienceDataRoom>(input);
}

DataScienceCommit read_data_science_commit_json(std::string_view input) {
  return read_envelope<DataScienceCommit>(input);
}

std::string write_data_science_data_room_json(const DataScienceDataRoom& room) {
  return write_envelope(room);
}

std::string write_data_science_commit_json(const DataScienceCommit& commit) {
  return write_envelope(commit);
}

}  // namespace pvl::data_science
