/*
 * Binds the shared compile and verification templates of the v4 family to the v5 types. Each entry
 * point forwards its arguments to a family template instantiated with the V5 struct, which
 * supplies the types, the profile and the node compiler.
 */
#include "data_science/v5/v5.h"

#include <utility>

#include "data_science/family_v4/family.h"
#include "data_science/family_v4/node_compiler.h"
#include "data_science/family_v4/node_ids.h"
#include "data_science/family_v4/profile.h"

namespace pvl::data_science::v5 {

namespace {

// Used as a template argument and holds no state; the family code reaches the v5 types through
// these names.
struct V5 {
  static constexpr const v4::DataScienceProfile& profile = v4::kV5;
  using Configuration = DataScienceDataRoomConfigurationV5;
  using Room = DataScienceDataRoomV5;
  using Interactive = InteractiveDataScienceDataRoomV5;
  using Commit = DataScienceCommitV5;
  using Context = CommitCompileContextV5;
  using AppliedCommit = AppliedCommitV5;
  using Node = v4::NodeV2;
  using Directory = v4::NodeDirectoryV2;
  // v5 keeps node format V2, so nodes go to the V2 dispatch of the family.
  static void compile_node(const v4::NodeV2& node, v4::Elements& elements,
                           const v4::NodeCompileEnvironment& env) {
    v4::compile_node_v2(node, elements, env);
  }
};

}  // namespace

DataScienceDataRoomCompileResultV5 compile_data_science_data_room_v5(DataScienceDataRoomV5 room) {
  return v4::family::compile_room_result<V5>(std::move(room));
}

v4::FamilyRoomCompileParts<CommitCompileContextV5> compile_data_science_data_room_parts_v5(
    DataScienceDataRoomV5 room, v4::RoomWriter<DataScienceDataRoomV5> write_back,
    std::size_t text_size_hint) {
  return v4::family::compile_room_parts<V5>(std::move(room), write_back, text_size_hint);
}

// The context is moved through, not copied, so extending it by a commit does not duplicate the
// room's state.
DataScienceCommitCompileResultV5 compile_data_science_commit_v5(DataScienceCommitV5 commit,
                                                                CommitCompileContextV5 context,
                                                                v4::CommitsAs commits_as) {
  return v4::family::compile_commit_result<V5>(std::move(commit), std::move(context), commits_as);
}

DataScienceCommitV5 verify_data_science_commit_v5(const wire::ConfigurationCommit& expected,
                                                  DataScienceCommitV5 commit,
                                                  CommitCompileContextV5 context) {
  // The commit is passed without a move because it is returned afterwards, while the context is
  // given up. A mismatch throws, so the return is reached only after a successful comparison.
  v4::family::verify_commit<V5>(expected, commit, std::move(context));
  return commit;
}

DataScienceDataRoomV5 verify_data_science_data_room_v5(const wire::DataRoom& data_room,
                                                       const std::vector<wire::ConfigurationCommit>& commits,
                                                       DataScienceDataRoomV5 room) {
  // The room is likewise lent to the check and then returned to the caller.
  v4::family::verify_room<V5>(data_room, commits, room);
  return room;
}

}  // namespace pvl::data_science::v5
