/*
 * Supplies the v4 family templates with the v7 document types and profile, and forwards each entry
 * point to the matching template. Nodes go through the same compiler as in v6, so a v7 room
 * compiles differently only where the family or that compiler consults the profile.
 */
#include "data_science/v7/v7.h"

#include <utility>

#include "data_science/family_v4/family.h"
#include "data_science/family_v4/profile.h"
#include "data_science/node_v6/node_v6.h"

namespace pvl::data_science::v7 {

namespace {

struct V7 {
  // The one member here that is neither a v7 document type nor shared with v6; pointing it at
  // another version's profile would still compile.
  static constexpr const v4::DataScienceProfile& profile = v4::kV7;
  using Configuration = DataScienceDataRoomConfigurationV7;
  using Room = DataScienceDataRoomV7;
  using Interactive = InteractiveDataScienceDataRoomV7;
  using Commit = DataScienceCommitV7;
  using Context = CommitCompileContextV7;
  using AppliedCommit = AppliedCommitV7;
  using Node = node_v6::NodeV6;
  using Directory = node_v6::NodeDirectoryV6;
  static void compile_node(const node_v6::NodeV6& node, v4::Elements& elements,
                           const v4::NodeCompileEnvironment& env) {
    node_v6::compile_node_v6(node, elements, env);
  }
};

}  // namespace

DataScienceDataRoomCompileResultV7 compile_data_science_data_room_v7(DataScienceDataRoomV7 room) {
  return v4::family::compile_room_result<V7>(std::move(room));
}

v4::FamilyRoomCompileParts<CommitCompileContextV7> compile_data_science_data_room_parts_v7(
    DataScienceDataRoomV7 room, v4::RoomWriter<DataScienceDataRoomV7> write_back,
    std::size_t text_size_hint) {
  // The room is given up here; `write_back` is what turns it into the text that the dispatch
  // keeps.
  return v4::family::compile_room_parts<V7>(std::move(room), write_back, text_size_hint);
}

DataScienceCommitCompileResultV7 compile_data_science_commit_v7(DataScienceCommitV7 commit,
                                                                CommitCompileContextV7 context,
                                                                v4::CommitsAs commits_as) {
  // Both are moved in, so neither the commit nor the context can be used here afterwards, even if
  // the compile throws.
  return v4::family::compile_commit_result<V7>(std::move(commit), std::move(context), commits_as);
}

DataScienceCommitV7 verify_data_science_commit_v7(const wire::ConfigurationCommit& expected,
                                                  DataScienceCommitV7 commit,
                                                  CommitCompileContextV7 context) {
  // Only the context is given up. The commit has to stay whole for the return below, which a
  // mismatch skips by throwing.
  v4::family::verify_commit<V7>(expected, commit, std::move(context));
  return commit;
}

DataScienceDataRoomV7 verify_data_science_data_room_v7(const wire::DataRoom& data_room,
                                                       const std::vector<wire::ConfigurationCommit>& commits,
                                                       DataScienceDataRoomV7 room) {
  v4::family::verify_room<V7>(data_room, commits, room);
  return room;
}

}  // namespace pvl::data_science::v7
