/*
 * Binds the v6 document types, the v6 profile and the node compiler into one traits type and
 * passes it to the v4 family templates, which do the compiling and comparing. The compiles give
 * their room or commit away, while the verifications keep theirs to return it.
 */
#include "data_science/v6/v6.h"

#include <utility>

#include "data_science/family_v4/family.h"
#include "data_science/family_v4/profile.h"
#include "data_science/node_v6/node_v6.h"

namespace pvl::data_science::v6 {

namespace {

// Used only as a template argument: its members are types and statics, so no object of it is
// needed.
struct V6 {
  // A reference, so the family reads the shared profile object itself and not a copy.
  static constexpr const v4::DataScienceProfile& profile = v4::kV6;
  using Configuration = DataScienceDataRoomConfigurationV6;
  using Room = DataScienceDataRoomV6;
  using Interactive = InteractiveDataScienceDataRoomV6;
  using Commit = DataScienceCommitV6;
  using Context = CommitCompileContextV6;
  using AppliedCommit = AppliedCommitV6;
  using Node = node_v6::NodeV6;
  using Directory = node_v6::NodeDirectoryV6;
  static void compile_node(const node_v6::NodeV6& node, v4::Elements& elements,
                           const v4::NodeCompileEnvironment& env) {
    node_v6::compile_node_v6(node, elements, env);
  }
};

}  // namespace

DataScienceDataRoomCompileResultV6 compile_data_science_data_room_v6(DataScienceDataRoomV6 room) {
  return v4::family::compile_room_result<V6>(std::move(room));
}

v4::FamilyRoomCompileParts<CommitCompileContextV6> compile_data_science_data_room_parts_v6(
    DataScienceDataRoomV6 room, v4::RoomWriter<DataScienceDataRoomV6> write_back,
    std::size_t text_size_hint) {
  return v4::family::compile_room_parts<V6>(std::move(room), write_back, text_size_hint);
}

DataScienceCommitCompileResultV6 compile_data_science_commit_v6(DataScienceCommitV6 commit,
                                                                CommitCompileContextV6 context,
                                                                v4::CommitsAs commits_as) {
  return v4::family::compile_commit_result<V6>(std::move(commit), std::move(context), commits_as);
}

DataScienceCommitV6 verify_data_science_commit_v6(const wire::ConfigurationCommit& expected,
                                                  DataScienceCommitV6 commit,
                                                  CommitCompileContextV6 context) {
  // `commit` is not moved because it is returned below; `context` is, since nothing reads it
  // afterwards. A mismatch throws, so the return is reached only for an equal commit.
  v4::family::verify_commit<V6>(expected, commit, std::move(context));
  return commit;
}

DataScienceDataRoomV6 verify_data_science_data_room_v6(const wire::DataRoom& data_room,
                                                       const std::vector<wire::ConfigurationCommit>& commits,
                                                       DataScienceDataRoomV6 room) {
  // Passed without a move, as the caller gets this room back once the comparison has succeeded.
  v4::family::verify_room<V6>(data_room, commits, room);
  return room;
}

}  // namespace pvl::data_science::v6
