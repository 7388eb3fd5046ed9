/*
 * Routes compile, verify and upgrade requests for data rooms and commits to the code of their
 * version. The documents and the commit context are variants whose position is the version index;
 * a runtime index is turned into a compile-time constant, which picks the alternative and the
 * matching entry points. Compiling a room yields the context that its later commits need, and each
 * commit returns an extended one. Verification first decodes the low-level bytes, then the JSON,
 * and reports decoding failures as VerificationError. Upgrades move a room forward one version at
 * a time.
 */
#include "data_science/dispatch.h"

#include <array>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/compile_error.h"
#include "data_science/upgrade.h"
#include "data_science/version_compile.h"
#include "data_science/verification_error.h"
#include "wire/messages/commit.h"
#include "wire/messages/data_room.h"

namespace pvl::data_science {

namespace {

// The entry points of the version at `Index` (0 for "v4"), by version number.
template <std::size_t Index>
struct Version {
  // Index 0 gives 4 and index 12 gives 16.
  static constexpr unsigned kNumber = kFirstVersion + Index;
  static constexpr auto compile_room = &compile_data_science_data_room_parts<kNumber>;
  static constexpr auto compile_commit = &compile_data_science_commit<kNumber>;
  static constexpr auto verify_room = &verify_data_science_data_room<kNumber>;
  static constexpr auto verify_commit = &verify_data_science_commit<kNumber>;
};
// Every version has an alternative in CommitCompileContext.
static_assert(std::variant_size_v<decltype(CommitCompileContext::value)> == kVersionCount);

// The room of the next version; each step is a conversion of records that cannot fail.
DataScienceDataRoom upgrade_step(DataScienceDataRoom room);

// The alternative at `Index`, moved out of a document.
template <std::size_t Index, class Envelope>
auto take(Envelope&& document) {
  // The cast reaches the std::variant base as an rvalue, so std::get yields a movable alternative
  // and `auto` returns it by value. `Index` must be the active alternative, or std::get throws.
  return std::get<Index>(static_cast<typename std::decay_t<Envelope>::variant&&>(document));
}

// Calls `f(std::integral_constant<std::size_t, I>)` for the version I == index.
template <class F, std::size_t... I>
void with_version(std::size_t index, F&& f, std::index_sequence<I...>) {
  ((index == I ? (f(std::integral_constant<std::size_t, I>{}), true) : false) || ...);
}
// The fold tries the indices in order and stops at the match: for index 2, positions 0 and 1 give
// false, position 2 calls `f`, and the rest are skipped. An index of kVersionCount or more calls
// nothing and reports nothing, so results set inside `f` keep their initial values.
template <class F>
void with_version(std::size_t index, F&& f) {
  with_version(index, std::forward<F>(f), std::make_index_sequence<kVersionCount>{});
}

// The room's text as the output keeps it, written into a buffer of the hinted size (a
// room's text is about the size of the text it was read from). The text lives as long
// as the output: a buffer with more than an eighth to spare (a missed hint, or one that
// grew) is replaced by one of the text's size.
template <std::size_t I>
std::string written_room(const std::variant_alternative_t<I, DataScienceDataRoom::variant>& room,
                         std::size_t size_hint) {
  std::string text = write_data_science_data_room_json_of<I>(room, size_hint);
  // For a text of 1000 bytes the limit is 125 spare bytes: a capacity of 1200 is shrunk, one of
  // 1100 is kept.
  if (text.capacity() - text.size() > text.size() / 8) text.shrink_to_fit();
  return text;
}

// Shared by room and commit verification, so a bad commit encoding gives the same error in both.
wire::ConfigurationCommit decode_configuration_commit_item(std::string_view bytes) {
  try {
    return wire::decode_length_delimited<wire::ConfigurationCommit>(bytes);
  } catch (const Error& error) {
    throw VerificationError::text("failed to decode ConfigurationCommit: " + error.message());
  }
}

// Runs a version's verifier; a compile failure that escapes it is reported as such.
template <class Verify>
auto verified(Verify&& verify) {
  // The first handler lets a VerificationError through unchanged, so it is not wrapped a second
  // time; exceptions of other types also pass.
  try {
    return verify();
  } catch (const VerificationError&) {
    throw;
  } catch (const CompileError& error) {
    throw VerificationError::compile_failure(error);
  }
}

}  // namespace

DataRoomCompileOutput compile_versioned_data_science_data_room(DataScienceDataRoom room,
                                                               std::size_t text_size_hint) {
  DataRoomCompileOutput out;
  // The lambda is instantiated for every version though it runs for one, so its body must compile
  // for all of them. The type of `version` carries the index.
  with_version(room.index(), [&](auto version) {
    constexpr std::size_t I = decltype(version)::value;
    // The writer goes in as a callback because the room is moved into the compile step, which
    // produces the JSON text along with the encoded parts.
    auto result = Version<I>::compile_room(take<I>(std::move(room)), &written_room<I>, text_size_hint);
    out.data_room = std::move(result.data_room);
    out.high_level = std::move(result.high_level);
    out.commits = std::move(result.commits);
    out.context.value.template emplace<I>(std::move(result.commit_context));
  });
  return out;
}

CommitCompileOutput compile_versioned_data_science_commit(DataScienceCommit commit,
                                                          CommitCompileContext context) {
  CommitCompileOutput out;
  // Must come before the commit is moved out below.
  out.high_level = write_data_science_commit_json(commit);
  if (commit.index() != context.version_index()) throw CompileError("Incompatible compile context");
  with_version(commit.index(), [&](auto version) {
    constexpr std::size_t I = decltype(version)::value;
    auto result = Version<I>::compile_commit(
        take<I>(std::move(commit)), std::get<I>(std::move(context.value)), family_v4::CommitsAs::Encoded);
    out.commit = std::move(result.encoded_commit);
    out.context.value.template emplace<I>(std::move(result.commit_context));
  });
  return out;
}

// Decodes the room, then the commits in order, then the JSON; the first failure decides the error.
// The version comes from the JSON text alone.
DataScienceDataRoom verify_versioned_data_room(std::string_view low_level_data_room,
                                               std::span<const std::string> low_level_commits,
                                               std::string_view high_level) {
  wire::DataRoom data_room;
  try {
    data_room = wire::decode_length_delimited<wire::DataRoom>(low_level_data_room);
  } catch (const Error& error) {
    throw VerificationError::text("failed to decode DataRoom: " + error.message());
  }
  std::vector<wire::ConfigurationCommit> commits;
  commits.reserve(low_level_commits.size());
  for (const std::string& item : low_level_commits) commits.push_back(decode_configuration_commit_item(item));
  DataScienceDataRoom room;
  try {
    room = read_data_science_data_room_json(high_level);
  } catch (const Error& error) {
    throw VerificationError::text("Failed to decode input: " + error.plain());
  }
  const std::size_t index = room.index();
  DataScienceDataRoom out;
  with_version(index, [&](auto version) {
    constexpr std::size_t I = decltype(version)::value;
    // The position is given explicitly, so the verified room comes back in the same version as the
    // one read.
    out = DataScienceDataRoom(std::in_place_index<I>, verified([&] {
                                return Version<I>::verify_room(data_room, commits, take<I>(std::move(room)));
                              }));
  });
  return out;
}

DataScienceCommit verify_versioned_configuration_commit(std::string_view low_level,
                                                        std::string_view high_level,
                                                        CommitCompileContext context) {
  const wire::ConfigurationCommit given = decode_configuration_commit_item(low_level);
  DataScienceCommit commit;
  try {
    commit = read_data_science_commit_json(high_level);
  } catch (const Error& error) {
    throw VerificationError::text("Failed to decode input header: " + error.plain());
  }
  // Guards the std::get on the context below, as in compilation, but fails with a
  // VerificationError.
  if (commit.index() != context.version_index()) throw VerificationError::text("Incompatible commit version");
  const std::size_t index = context.version_index();
  DataScienceCommit out;
  with_version(index, [&](auto version) {
    constexpr std::size_t I = decltype(version)::value;
    out = DataScienceCommit(std::in_place_index<I>, verified([&] {
                              return Version<I>::verify_commit(given, take<I>(std::move(commit)),
                                                               std::get<I>(std::move(context.value)));
                            }));
  });
  return out;
}

namespace {

// Moves a room up by one position, for example from index 0 (v4) to index 1 (v5).
DataScienceDataRoom upgrade_step(DataScienceDataRoom room) {
  DataScienceDataRoom out;
  with_version(room.index(), [&](auto version) {
    constexpr std::size_t I = decltype(version)::value;
    // Must be a compile-time branch: for the last version, position I + 1 does not exist and the
    // upgrade call would not compile.
    if constexpr (I + 1 < kVersionCount) {
      constexpr unsigned kNumber = Version<I>::kNumber;
      out = DataScienceDataRoom(std::in_place_index<I + 1>,
                                upgrade_data_science_data_room<kNumber>(take<I>(std::move(room))));
    } else {
      out = std::move(room);  // the latest version
    }
  });
  return out;
}

}  // namespace

// Never downgrades: a room at index 5 with target 3 comes back unchanged, while index 1 with
// target 3 takes two steps. The second condition ends the loop at the latest version when `target`
// lies beyond it; without it the step would return the same room forever.
DataScienceDataRoom upgrade_data_science_data_room_to_version(DataScienceDataRoom room, std::size_t target) {
  while (room.index() < target && room.index() + 1 < kVersionCount) room = upgrade_step(std::move(room));
  return room;
}

DataScienceDataRoom upgrade_versioned_data_science_data_room(DataScienceDataRoom room) {
  // Positions start at 0, so the latest of the 13 versions is at index 12.
  return upgrade_data_science_data_room_to_version(std::move(room), kVersionCount - 1);
}

}  // namespace pvl::data_science
