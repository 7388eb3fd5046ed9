#pragma once

// The version-keyed data-science documents: a room or a single commit as a JSON object
// with one member whose key is the version, "v4" to "v16", and whose value is the
// room or commit in that version's form. The version index (0 for "v4" to 12 for
// "v16") is the alternative's position, which every dispatch selects its row by.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "data_science/version_documents.h"
#include "json/declare.h"

namespace pvl::data_science {

inline constexpr std::size_t kVersionCount = 13;
inline constexpr std::array<std::string_view, kVersionCount> kVersionKeys = {
    "v4", "v5", "v6", "v7", "v8", "v9", "v10", "v11", "v12", "v13", "v14", "v15", "v16"};

// One alternative per version, in version order.
struct DataScienceDataRoom
    : std::variant<RoomOf<4>, RoomOf<5>, RoomOf<6>, RoomOf<7>, RoomOf<8>, RoomOf<9>, RoomOf<10>, RoomOf<11>,
                   RoomOf<12>, RoomOf<13>, RoomOf<14>, RoomOf<15>, RoomOf<16>> {
  using variant::variant;
  friend bool operator==(const DataScienceDataRoom&, const DataScienceDataRoom&) = default;
};

struct DataScienceCommit
    : std::variant<CommitOf<4>, CommitOf<5>, CommitOf<6>, CommitOf<7>, CommitOf<8>, CommitOf<9>, CommitOf<10>,
                   CommitOf<11>, CommitOf<12>, CommitOf<13>, CommitOf<14>, CommitOf<15>, CommitOf<16>> {
  using variant::variant;
  friend bool operator==(const DataScienceCommit&, const DataScienceCommit&) = default;
};

static_assert(std::variant_size_v<DataScienceDataRoom::variant> == kVersionCount);
static_assert(kVersionCount == kLastVersion - kFirstVersion + 1);
static_assert(std::variant_size_v<DataScienceCommit::variant> == kVersionCount);

// Read a whole document from JSON text or from bytes holding UTF-8 JSON (the same rules
// and messages): the envelope, the version's record, then only whitespace. Failures are
// pvl::Error with the reader's position, except "invalid type: unit variant, expected
// newtype variant" for a bare version key (or a bare room kind as the version's value),
// which has none.
DataScienceDataRoom read_data_science_data_room_json(std::string_view input);
DataScienceCommit read_data_science_commit_json(std::string_view input);

// Compact JSON: {"<version>":<record>}, keys in declaration order. Cannot fail.
std::string write_data_science_data_room_json(const DataScienceDataRoom& room);
std::string write_data_science_commit_json(const DataScienceCommit& commit);
// The text that write_data_science_data_room_json writes for a room of version `Index`,
// from the version's record alone, into a buffer of at least `size_hint` bytes.
template <std::size_t Index>
std::string write_data_science_data_room_json_of(
    const std::variant_alternative_t<Index, DataScienceDataRoom::variant>& room, std::size_t size_hint);

}  // namespace pvl::data_science
