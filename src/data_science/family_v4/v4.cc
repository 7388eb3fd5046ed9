/*
 * Binds the shared family templates to version v4. The traits struct supplies the types, the
 * profile and the node compiler, and the entry points forward to the templates with it. Rooms,
 * commits and contexts arrive by value, so each entry point can either move them on or keep them
 * to return afterwards.
 */
#include "data_science/family_v4/v4.h"

#include <utility>

#include "data_science/family_v4/family.h"
#include "data_science/family_v4/node_compiler.h"
#include "data_science/family_v4/node_ids.h"

namespace pvl::data_science::v4 {

namespace {

struct V4 {
  // A reference to the one profile object, not a copy of it.
  static constexpr const DataScienceProfile& profile = kV4;
  using Configuration = DataScienceDataRoomConfigurationV4;
  using Room = DataScienceDataRoomV4;
  using Interactive = InteractiveDataScienceDataRoomV4;
  using Commit = DataScienceCommitV4;
  using Context = CommitCompileContextV4;
  using AppliedCommit = AppliedCommitV4;
  using Node = NodeV2;
  using Directory = NodeDirectoryV2;
  static void compile_node(const NodeV2& node, Elements& elements, const NodeCompileEnvironment& env) {
    compile_node_v2(node, elements, env);
  }
};

}  // namespace

// Compiles a single node outside a room compile. The directory is a local built over `nodes` and
// serves just this call; environment members not named here, such as `force_spark` and
// `element_ids`, keep their defaults.
void compile_data_science_nodes_v4(const NodeV2& node, std::vector<wire::ConfigurationElement>& elements,
                                   const WorkerProtocols& protocols, const NodesV2ById& nodes) {
  const NodeDirectoryV2 directory(nodes);
  compile_node_v2(node, elements,
                  NodeCompileEnvironment{.profile = kV4, .protocols = protocols, .directory = directory});
}

DataScienceDataRoomCompileResultV4 compile_data_science_data_room_v4(DataScienceDataRoomV4 room) {
  // The room is passed without a move because it is still needed whole: it goes into the result as
  // `high_level` below. Moving it here would leave nothing to return.
  family::CompiledRoom<V4> compiled = family::compile_room<V4>(room);
  return DataScienceDataRoomCompileResultV4{.data_room = std::move(compiled.data_room),
                                            .commits = std::move(compiled.commits),
                                            .high_level = std::move(room),
                                            .commit_context = std::move(compiled.context)};
}

FamilyRoomCompileParts<CommitCompileContextV4> compile_data_science_data_room_parts_v4(
    DataScienceDataRoomV4 room, RoomWriter<DataScienceDataRoomV4> write_back, std::size_t text_size_hint) {
  // Here the room can be given away, since the result holds only its text.
  return family::compile_room_parts<V4>(std::move(room), write_back, text_size_hint);
}

DataScienceCommitCompileResultV4 compile_data_science_commit_v4(DataScienceCommitV4 commit,
                                                                CommitCompileContextV4 context,
                                                                CommitsAs commits_as) {
  return family::compile_commit_result<V4>(std::move(commit), std::move(context), commits_as);
}

DataScienceCommitV4 verify_data_science_commit_v4(const wire::ConfigurationCommit& expected,
                                                  DataScienceCommitV4 commit,
                                                  CommitCompileContextV4 context) {
  // The commit is lent and the context given away: the commit is returned afterwards, the context
  // is not used again. A mismatch or a failed compile leaves by exception, so the return is
  // reached only when the two are equal.
  family::verify_commit<V4>(expected, commit, std::move(context));
  return commit;
}

DataScienceDataRoomV4 verify_data_science_data_room_v4(const wire::DataRoom& data_room,
                                                       const std::vector<wire::ConfigurationCommit>& commits,
                                                       DataScienceDataRoomV4 room) {
  // A static room compiles to no commits, so its `commits` list must be empty to match.
  family::verify_room<V4>(data_room, commits, room);
  return room;
}

}  // namespace pvl::data_science::v4
