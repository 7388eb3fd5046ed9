/*
 * Provides the compile and verify entry points of versions 9 to 16 as templates over the version
 * number, and instantiates them for those eight numbers at the end. Traits turns a number into the
 * version's types and profile row, and the family templates shared with v4 do the work. The node
 * type, the node directory and the node compiler are the same for all eight versions.
 */
#include "data_science/family_v9/compile.h"

#include <utility>

#include "data_science/family_v4/family.h"
#include "data_science/family_v9/node_compiler.h"
#include "data_science/family_v9/profile.h"

namespace pvl::data_science::family_v9 {

namespace {

// The rows of v9 to v16, by version number.
inline constexpr const v4::DataScienceProfile* kRows[] = {&kV9,  &kV10, &kV11, &kV12,
                                                          &kV13, &kV14, &kV15, &kV16};

template <unsigned Version>
struct Traits {
  // Version 9 takes row 0 and version 16 row 7, so the rows must stay in version order without
  // gaps. A number outside that range indexes past the array, which a constant expression does not
  // allow, so its use fails to compile.
  static constexpr const v4::DataScienceProfile& profile = *kRows[Version - 9];
  using Configuration = ConfigurationOf<Version>;
  using Room = RoomOf<Version>;
  using Interactive = InteractiveOf<Version>;
  using Commit = CommitOf<Version>;
  using Context = ContextOf<Version>;
  using AppliedCommit = AppliedCommitOf<Version>;
  using Node = node_v9::NodeV9;
  using Directory = NodeDirectoryV9;
  // The version number is not passed on: the node compiler sees only the node, the elements and
  // the environment, so a difference between versions has to reach it through those.
  static void compile_node(const node_v9::NodeV9& node, v4::Elements& elements,
                           const v4::NodeCompileEnvironment& env) {
    compile_node_v9(node, elements, env);
  }
};

}  // namespace

// The room is moved in and comes back inside the result, so the caller gives up its copy only if
// it moves the argument.
template <unsigned Version>
RoomCompileResultOf<Version> compile_data_science_data_room(RoomOf<Version> room) {
  return v4::family::compile_room_result<Traits<Version>>(std::move(room));
}

// The result carries the room as the text made by `write_back`, not as an object.
template <unsigned Version>
v4::FamilyRoomCompileParts<ContextOf<Version>> compile_data_science_data_room_parts(
    RoomOf<Version> room, v4::RoomWriter<RoomOf<Version>> write_back, std::size_t text_size_hint) {
  return v4::family::compile_room_parts<Traits<Version>>(std::move(room), write_back, text_size_hint);
}

// The context is consumed and returned extended by the commit, so commits of a room are compiled
// in sequence, each with the context that the previous one returned.
template <unsigned Version>
CommitCompileResultOf<Version> compile_data_science_commit(CommitOf<Version> commit,
                                                           ContextOf<Version> context,
                                                           v4::CommitsAs commits_as) {
  return v4::family::compile_commit_result<Traits<Version>>(std::move(commit), std::move(context),
                                                            commits_as);
}

template <unsigned Version>
CommitOf<Version> verify_data_science_commit(const wire::ConfigurationCommit& expected,
                                             CommitOf<Version> commit, ContextOf<Version> context) {
  // The commit is not moved because it is returned below; the context has no further use. Failure
  // is reported by exception, so returning means the comparison succeeded.
  v4::family::verify_commit<Traits<Version>>(expected, commit, std::move(context));
  return commit;
}

template <unsigned Version>
RoomOf<Version> verify_data_science_data_room(const wire::DataRoom& data_room,
                                              const std::vector<wire::ConfigurationCommit>& commits,
                                              RoomOf<Version> room) {
  // Again passed without a move, since the same room is handed back unchanged once the comparison
  // holds.
  v4::family::verify_room<Traits<Version>>(data_room, commits, room);
  return room;
}

// The template bodies are in a source file, so other sources can link only against the versions
// instantiated here. The signatures repeat those of the definitions above and have to be changed
// together with them. A further version needs a line below as well as a row in `kRows`.
#define PVL_DATA_SCIENCE_FAMILY_V9_ENTRY_POINTS(N)                                                      \
  template RoomCompileResultOf<N> compile_data_science_data_room<N>(RoomOf<N>);                         \
  template v4::FamilyRoomCompileParts<ContextOf<N>> compile_data_science_data_room_parts<N>(           \
      RoomOf<N>, v4::RoomWriter<RoomOf<N>>, std::size_t);                                               \
  template CommitCompileResultOf<N> compile_data_science_commit<N>(CommitOf<N>, ContextOf<N>,            \
                                                                   v4::CommitsAs);                       \
  template CommitOf<N> verify_data_science_commit<N>(const wire::ConfigurationCommit&, CommitOf<N>,     \
                                                     ContextOf<N>);                                     \
  template RoomOf<N> verify_data_science_data_room<N>(                                                  \
      const wire::DataRoom&, const std::vector<wire::ConfigurationCommit>&, RoomOf<N>);

// These lines come after the definitions because an explicit instantiation needs the template's
// body to be visible. The macro supplies the final semicolon itself.
PVL_DATA_SCIENCE_FAMILY_V9_ENTRY_POINTS(9)
PVL_DATA_SCIENCE_FAMILY_V9_ENTRY_POINTS(10)
PVL_DATA_SCIENCE_FAMILY_V9_ENTRY_POINTS(11)
PVL_DATA_SCIENCE_FAMILY_V9_ENTRY_POINTS(12)
PVL_DATA_SCIENCE_FAMILY_V9_ENTRY_POINTS(13)
PVL_DATA_SCIENCE_FAMILY_V9_ENTRY_POINTS(14)
PVL_DATA_SCIENCE_FAMILY_V9_ENTRY_POINTS(15)
PVL_DATA_SCIENCE_FAMILY_V9_ENTRY_POINTS(16)

}  // namespace pvl::data_science::family_v9
