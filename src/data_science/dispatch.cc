#include "data_science/dispatch.h"

#include <type_traits>
#include <utility>
#include <vector>

#include "common/compile_error.h"
#include "data_science/v4/v4.h"
#include "data_science/verification_error.h"
#include "wire/messages/commit.h"
#include "wire/messages/data_room.h"

namespace pvl::data_science {

namespace {

template <class T>
struct IsPending : std::false_type {};
template <std::size_t Index>
struct IsPending<PendingVersionDocument<Index>> : std::true_type {};

CompileError not_available(std::size_t index) {
  return CompileError("data-science rooms of version " + std::string(kVersionKeys[index]) +
                      " are not available yet: their compiler is not built into the module");
}

// The alternative at `Index`, moved out of a document.
template <std::size_t Index, class Envelope>
auto take(Envelope&& document) {
  return std::get<Index>(static_cast<typename std::decay_t<Envelope>::variant&&>(document));
}

std::vector<std::string> encode_compiled_commits(const std::vector<wire::ConfigurationCommit>& commits) {
  std::vector<std::string> out;
  out.reserve(commits.size());
  for (const wire::ConfigurationCommit& commit : commits) {
    out.push_back(wire::encode_configuration_commit_length_delimited(commit));
  }
  return out;
}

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
  try {
    return verify();
  } catch (const VerificationError&) {
    throw;
  } catch (const CompileError& error) {
    throw VerificationError::compile_failure(error);
  }
}

}  // namespace

DataRoomCompileOutput compile_versioned_data_science_data_room(DataScienceDataRoom room) {
  DataRoomCompileOutput out;
  out.high_level = write_data_science_data_room_json(room);
  switch (room.index()) {
    case 0: {
      v4::DataScienceDataRoomCompileResultV4 result =
          v4::compile_data_science_data_room_v4(take<0>(std::move(room)));
      out.data_room = wire::encode_data_room_length_delimited(result.data_room);
      out.commits = encode_compiled_commits(result.commits);
      out.context.value.emplace<0>(std::move(result.commit_context));
      return out;
    }
    default:
      throw not_available(room.index());
  }
}

CommitCompileOutput compile_versioned_data_science_commit(DataScienceCommit commit,
                                                          CommitCompileContext context) {
  CommitCompileOutput out;
  out.high_level = write_data_science_commit_json(commit);
  if (commit.index() != context.version_index()) throw CompileError("Incompatible compile context");
  switch (commit.index()) {
    case 0: {
      v4::DataScienceCommitCompileResultV4 result = v4::compile_data_science_commit_v4(
          take<0>(std::move(commit)), std::get<0>(std::move(context.value)));
      out.commit = wire::encode_configuration_commit_length_delimited(result.configuration_commit);
      out.context.value.emplace<0>(std::move(result.commit_context));
      return out;
    }
    default:
      throw not_available(commit.index());
  }
}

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
  switch (room.index()) {
    case 0:
      return DataScienceDataRoom(std::in_place_index<0>, verified([&] {
                                   return v4::verify_data_science_data_room_v4(data_room, commits,
                                                                               take<0>(std::move(room)));
                                 }));
    default:
      throw VerificationError::compile_failure(not_available(room.index()));
  }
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
  if (commit.index() != context.version_index()) throw VerificationError::text("Incompatible commit version");
  switch (context.version_index()) {
    case 0:
      return DataScienceCommit(std::in_place_index<0>, verified([&] {
                                 return v4::verify_data_science_commit_v4(
                                     given, take<0>(std::move(commit)),
                                     std::get<0>(std::move(context.value)));
                               }));
    default:
      throw VerificationError::compile_failure(not_available(context.version_index()));
  }
}

namespace {

// One step of the chain: the room of the next version.
DataScienceDataRoom upgrade_one_version(DataScienceDataRoom room) {
  switch (room.index()) {
    case 0:
      return DataScienceDataRoom(std::in_place_index<1>,
                                 v4::upgrade_data_science_data_room_v4_to_v5(take<0>(std::move(room))));
    default:
      throw CompileError("upgrading data-science rooms of version " +
                         std::string(kVersionKeys[room.index()]) +
                         " is not available yet: the step is not built into the module");
  }
}

}  // namespace

DataScienceDataRoom upgrade_versioned_data_science_data_room(DataScienceDataRoom room) {
  while (room.index() + 1 < kVersionCount) room = upgrade_one_version(std::move(room));
  const bool pending =
      std::visit([](const auto& record) { return IsPending<std::decay_t<decltype(record)>>::value; },
                 static_cast<const DataScienceDataRoom::variant&>(room));
  if (pending) throw not_available(room.index());
  return room;
}

}  // namespace pvl::data_science
