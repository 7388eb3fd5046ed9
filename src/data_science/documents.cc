/*
 * Reads and writes rooms and commits as a JSON object with the version as its single key. Both
 * directions share kVersionKeys, so its order has to match the variants' alternatives: alternative
 * 2 is written under "v6", and "v6" reads back as alternative 2. The writers all end in
 * write_versioned, which gets the index either from the variant or from a template argument.
 */
#include "data_science/documents.h"

#include <cstddef>
#include <string>
#include <variant>

#include "json/codec.h"
#include "json/enumeration.h"
#include "json/envelope.h"

namespace pvl::data_science {

namespace {

// `index` must be below kVersionCount, as the key lookup does not check it.
template <class Record>
std::string write_versioned(std::size_t index, const Record& record, std::size_t size_hint = 0) {
  json::Writer writer;
  writer.buffer().reserve(size_hint);
  json::ObjectWriter object(writer);
  json::write(object.key(kVersionKeys[index]), record);
  // Closed before the text is taken, so that the result holds the whole document.
  object.close();
  return writer.take();
}

template <class Envelope>
std::string write_envelope(const Envelope& document) {
  // The index and the visited record come from the same variant, so key and record always agree.
  return std::visit([&](const auto& record) { return write_versioned(document.index(), record); },
                    static_cast<const typename Envelope::variant&>(document));
}

}  // namespace

template <std::size_t Index>
std::string write_data_science_data_room_json_of(
    const std::variant_alternative_t<Index, DataScienceDataRoom::variant>& room, std::size_t size_hint) {
  return write_versioned(Index, room, size_hint);
}

// Every version's room writer, instantiated here where the records' codecs are.
#define PVL_ROOM_WRITER(Index)                                      \
  template std::string write_data_science_data_room_json_of<Index>( \
      const std::variant_alternative_t<Index, DataScienceDataRoom::variant>&, std::size_t);
// A new version stops the build here until its instantiation is added.
static_assert(kVersionCount == 13, "one instantiation per version below");
PVL_ROOM_WRITER(0)
PVL_ROOM_WRITER(1)
PVL_ROOM_WRITER(2)
PVL_ROOM_WRITER(3)
PVL_ROOM_WRITER(4)
PVL_ROOM_WRITER(5)
PVL_ROOM_WRITER(6)
PVL_ROOM_WRITER(7)
PVL_ROOM_WRITER(8)
PVL_ROOM_WRITER(9)
PVL_ROOM_WRITER(10)
PVL_ROOM_WRITER(11)
PVL_ROOM_WRITER(12)
#undef PVL_ROOM_WRITER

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
