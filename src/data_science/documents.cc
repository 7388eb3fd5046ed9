#include "data_science/documents.h"

#include "json/codec.h"
#include "json/enumeration.h"
#include "json/envelope.h"

namespace pvl::data_science {

namespace {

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
  return json::read_envelope<DataScienceDataRoom>(input, kVersionKeys);
}

DataScienceCommit read_data_science_commit_json(std::string_view input) {
  return json::read_envelope<DataScienceCommit>(input, kVersionKeys);
}

std::string write_data_science_data_room_json(const DataScienceDataRoom& room) {
  return write_envelope(room);
}

std::string write_data_science_commit_json(const DataScienceCommit& commit) {
  return write_envelope(commit);
}

}  // namespace pvl::data_science
