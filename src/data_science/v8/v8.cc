/*
 * Binds the v8 records to the compile and verify templates of the v4 family. The V8 struct names
 * the profile, the record types and the node compiler, and each entry point instantiates one
 * family template with it. Documents and contexts come in by value: the compiles move them on into
 * the family, while the verifications keep hold of the document so that they can return it.
 */
#include "data_science/v8/v8.h"

#include <utility>

#include "data_science/family_v4/family.h"
#include "data_science/family_v4/profile.h"
#include "data_science/node_v6/node_v6.h"

namespace pvl::data_science::v8 {

namespace {

// Holds only types and static members, so it serves as a template argument and carries no state.
struct V8 {
  static constexpr const v4::DataScienceProfile& profile = v4::kV8;
  using Configuration = DataScienceDataRoomConfigurationV8;
  using Room = DataScienceDataRoomV8;
  using Interactive = InteractiveDataScienceDataRoomV8;
  using Commit = DataScienceCommitV8;
  using Context = CommitCompileContextV8;
  using AppliedCommit = AppliedCommitV8;
  using Node = node_v6::NodeV6;
  using Directory = node_v6::NodeDirectoryV6;
  static void compile_node(const node_v6::NodeV6& node, v4::Elements& elements,
                           const v4::NodeCompileEnvironment& env) {
    // Results leave through `elements`, the one argument that is not const.
    node_v6::compile_node_v6(node, elements, env);
  }
};

}  // namespace

DataScienceDataRoomCompileResultV8 compile_data_science_data_room_v8(DataScienceDataRoomV8 room) {
  return v4::family::compile_room_result<V8>(std::move(room));
}

v4::FamilyRoomCompileParts<CommitCompileContextV8> compile_data_science_data_room_parts_v8(
    DataScienceDataRoomV8 room, v4::RoomWriter<DataScienceDataRoomV8> write_back,
    std::size_t text_size_hint) {
  return v4::family::compile_room_parts<V8>(std::move(room), write_back, text_size_hint);
}

DataScienceCommitCompileResultV8 compile_data_science_commit_v8(DataScienceCommitV8 commit,
                                                                CommitCompileContextV8 context,
                                                                v4::CommitsAs commits_as) {
  return v4::family::compile_commit_result<V8>(std::move(commit), std::move(context), commits_as);
}

DataScienceCommitV8 verify_data_science_commit_v8(const wire::ConfigurationCommit& expected,
                                                  DataScienceCommitV8 commit,
                                                  CommitCompileContextV8 context) {
  // `commit` is passed without a move because it is returned below. A mismatch throws, so the
  // return is reached only when the recompiled commit equals `expected`.
  v4::family::verify_commit<V8>(expected, commit, std::move(context));
  return commit;
}

DataScienceDataRoomV8 verify_data_science_data_room_v8(const wire::DataRoom& data_room,
                                                       const std::vector<wire::ConfigurationCommit>& commits,
                                                       DataScienceDataRoomV8 room) {
  v4::family::verify_room<V8>(data_room, commits, room);
  return room;
}

}  // namespace pvl::data_science::v8
