// Data-science rooms: compile a room or a commit, upgrade, verify.
#include <string>
#include <utility>

#include "data_science/dispatch.h"
#include "data_science/documents.h"
#include "module/classes.h"
#include "module/functions.h"

namespace pvl::module {

namespace {

constexpr std::string_view kDecodeInput = "Failed to decode input: ";
constexpr std::string_view kCompile = "Failed to compile: ";
constexpr std::string_view kVerify = "Failed to verify: ";

// Reads a whole document from `input`; a failure is "Failed to decode input: " followed
// by the bracketed form of the reader's error.
template <typename Read>
auto read_input(Read&& read) {
  try {
    return read();
  } catch (const Error& error) {
    raise_domain_error(kDecodeInput, error.bracketed());
  }
}

}  // namespace

PVL_FUNCTION(kCompileDataScienceCommit, compile_data_science_commit, "input", "context") {
  return PVL_CALL(kCompileDataScienceCommit, [](Arguments& a) {
    const std::string input = a.text(0);
    data_science::CommitCompileContext context = a.commit_context(1);
    data_science::DataScienceCommit commit =
        read_input([&] { return data_science::read_data_science_commit_json(input); });
    data_science::CommitCompileOutput out = with_prefix(kCompile, [&] {
      return data_science::compile_versioned_data_science_commit(std::move(commit), std::move(context));
    });
    return wrap_commit_output(std::move(out));
  });
}

PVL_FUNCTION(kCompileDataScienceDataRoom, compile_data_science_data_room, "input") {
  return PVL_CALL(kCompileDataScienceDataRoom, [](Arguments& a) {
    // The text is read where the str keeps it, without a copy; its size sizes the buffer
    // of the room written back.
    const std::string_view text = a.text_view(0);
    const std::size_t text_size = text.size();
    data_science::DataScienceDataRoom room =
        read_input([&] { return data_science::read_data_science_data_room_json(text); });
    data_science::DataRoomCompileOutput out = with_prefix(kCompile, [&] {
      return data_science::compile_versioned_data_science_data_room(std::move(room), text_size);
    });
    return wrap_data_room_output(std::move(out));
  });
}

// Until the last step of the upgrade chain is built, a room that reaches a version
// without its step is refused as not available yet, under the prefix of the input.
PVL_FUNCTION(kUpgradeDataScienceDataRoomToLatest, upgrade_data_science_data_room_to_latest, "input") {
  return PVL_CALL(kUpgradeDataScienceDataRoomToLatest, [](Arguments& a) {
    const std::string input = a.text(0);
    data_science::DataScienceDataRoom room =
        read_input([&] { return data_science::read_data_science_data_room_json(input); });
    data_science::DataScienceDataRoom upgraded = with_prefix(kDecodeInput, [&] {
      return data_science::upgrade_versioned_data_science_data_room(std::move(room));
    });
    return to_str(data_science::write_data_science_data_room_json(upgraded));
  });
}

PVL_FUNCTION(kVerifyConfigurationCommit, verify_configuration_commit, "low_level", "high_level", "context") {
  return PVL_CALL(kVerifyConfigurationCommit, [](Arguments& a) {
    const std::string low_level = a.byte_sequence(0);
    const std::string high_level = a.byte_sequence(1);
    data_science::CommitCompileContext context = a.commit_context(2);
    data_science::DataScienceCommit commit = with_prefix(kVerify, [&] {
      return data_science::verify_versioned_configuration_commit(low_level, high_level, std::move(context));
    });
    return to_str(data_science::write_data_science_commit_json(commit));
  });
}

PVL_FUNCTION(kVerifyDataRoom, verify_data_room, "low_level_data_room", "low_level_commits", "high_level") {
  return PVL_CALL(kVerifyDataRoom, [](Arguments& a) {
    const std::string data_room = a.byte_sequence(0);
    const std::vector<std::string> commits = a.byte_sequences(1);
    const std::string high_level = a.byte_sequence(2);
    data_science::DataScienceDataRoom room = with_prefix(
        kVerify, [&] { return data_science::verify_versioned_data_room(data_room, commits, high_level); });
    return to_str(data_science::write_data_science_data_room_json(room));
  });
}

}  // namespace pvl::module
