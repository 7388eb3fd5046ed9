#include "data_science/version_compile.h"

#include <utility>

#include "data_science/family_v4/family.h"
#include "data_science/family_v4/node_compiler.h"
#include "data_science/family_v4/node_ids.h"
#include "data_science/family_v9/node_compiler.h"
#include "data_science/node_v6/node_v6.h"

namespace pvl::data_science {

namespace {

// The node compiler of each node format, the view of the room's nodes it reads, and
// the specification of its Snowflake imports (only node format V9 has them).
template <family_v4::NodeFormat Format>
struct NodeCompiler;
// The primary template has no definition, so a version whose row names a node format without a
// specialization fails to build rather than picking a wrong node compiler.
template <>
struct NodeCompiler<family_v4::NodeFormat::V2> {
  using Directory = family_v4::NodeDirectoryV2;
  static constexpr auto compile_node = &family_v4::compile_node_v2;
  // Null for each node of this format, meaning no import specification. The function exists so
  // that the family code can ask the same question of any node format.
  static const std::string* snowflake_import_specification(const family_v4::NodeV2&) { return nullptr; }
};
template <>
struct NodeCompiler<family_v4::NodeFormat::V6> {
  using Directory = node_v6::NodeDirectoryV6;
  static constexpr auto compile_node = &node_v6::compile_node_v6;
  static const std::string* snowflake_import_specification(const node_v6::NodeV6&) { return nullptr; }
};
// Here both members are pointers to functions of family_v9, while the other formats supply the
// second one as a static function. A call through the traits is written the same way in both
// cases.
template <>
struct NodeCompiler<family_v4::NodeFormat::V9> {
  using Directory = family_v9::NodeDirectoryV9;
  static constexpr auto compile_node = &family_v9::compile_node_v9;
  static constexpr auto snowflake_import_specification = &family_v9::snowflake_import_specification;
};

// What family_v4/family.h compiles a version with: its row, its records and the node
// compiler of its node format.
template <unsigned Version>
struct Traits : NodeCompiler<profile_of<Version>.node_format> {
  // A reference to the row itself, not a copy, so the base class and this member read the same
  // profile.
  static constexpr const family_v4::DataScienceProfile& profile = profile_of<Version>;
  using Configuration = ConfigurationOf<Version>;
  using Room = RoomOf<Version>;
  using Interactive = InteractiveOf<Version>;
  using Commit = CommitOf<Version>;
  using Context = ContextOf<Version>;
  using AppliedCommit = AppliedCommitOf<Version>;
  using Node = NodeOf<Version>;
};

}  // namespace

template <unsigned Version>
RoomCompileResultOf<Version> compile_data_science_data_room(RoomOf<Version> room) {
  // The room is moved, so its nodes and texts are not copied on the way into the family.
  return family_v4::family::compile_room_result<Traits<Version>>(std::move(room));
}

template <unsigned Version>
family_v4::FamilyRoomCompileParts<ContextOf<Version>> compile_data_science_data_room_parts(
    RoomOf<Version> room, family_v4::RoomWriter<RoomOf<Version>> write_back, std::size_t text_size_hint) {
  // `write_back` and `text_size_hint` pass through unchecked; only the room is given away.
  return family_v4::family::compile_room_parts<Traits<Version>>(std::move(room), write_back, text_size_hint);
}

template <unsigned Version>
CommitCompileResultOf<Version> compile_data_science_commit(CommitOf<Version> commit,
                                                           ContextOf<Version> context,
                                                           family_v4::CommitsAs commits_as) {
  return family_v4::family::compile_commit_result<Traits<Version>>(std::move(commit), std::move(context),
                                                                   commits_as);
}

template <unsigned Version>
CommitOf<Version> verify_data_science_commit(const wire::ConfigurationCommit& expected,
                                             CommitOf<Version> commit, ContextOf<Version> context) {
  // The context is given up here, but `commit` is lent, since it must still be whole when it is
  // returned. Inequality leaves by exception, never through the return value.
  family_v4::family::verify_commit<Traits<Version>>(expected, commit, std::move(context));
  return commit;
}

template <unsigned Version>
RoomOf<Version> verify_data_science_data_room(const wire::DataRoom& data_room,
                                              const std::vector<wire::ConfigurationCommit>& commits,
                                              RoomOf<Version> room) {
  family_v4::family::verify_room<Traits<Version>>(data_room, commits, room);
  return room;
}

// Callers see only the declarations in the header, so each version needs its explicit
// instantiations here, where the template bodies are visible. The signatures must repeat the
// declarations exactly, but without default arguments.
#define PVL_DATA_SCIENCE_ENTRY_POINTS(N)                                                            \
  template RoomCompileResultOf<N> compile_data_science_data_room<N>(RoomOf<N>);                     \
  template family_v4::FamilyRoomCompileParts<ContextOf<N>> compile_data_science_data_room_parts<N>( \
      RoomOf<N>, family_v4::RoomWriter<RoomOf<N>>, std::size_t);                                    \
  template CommitCompileResultOf<N> compile_data_science_commit<N>(CommitOf<N>, ContextOf<N>,       \
                                                                   family_v4::CommitsAs);           \
  template CommitOf<N> verify_data_science_commit<N>(const wire::ConfigurationCommit&, CommitOf<N>, \
                                                     ContextOf<N>);                                 \
  template RoomOf<N> verify_data_science_data_room<N>(                                              \
      const wire::DataRoom&, const std::vector<wire::ConfigurationCommit>&, RoomOf<N>);

// A new version needs a line in this list as well as its line in the document headers; without it,
// calls for that version compile but do not link.
PVL_DATA_SCIENCE_ENTRY_POINTS(4)
PVL_DATA_SCIENCE_ENTRY_POINTS(5)
PVL_DATA_SCIENCE_ENTRY_POINTS(6)
PVL_DATA_SCIENCE_ENTRY_POINTS(7)
PVL_DATA_SCIENCE_ENTRY_POINTS(8)
PVL_DATA_SCIENCE_ENTRY_POINTS(9)
PVL_DATA_SCIENCE_ENTRY_POINTS(10)
PVL_DATA_SCIENCE_ENTRY_POINTS(11)
PVL_DATA_SCIENCE_ENTRY_POINTS(12)
PVL_DATA_SCIENCE_ENTRY_POINTS(13)
PVL_DATA_SCIENCE_ENTRY_POINTS(14)
PVL_DATA_SCIENCE_ENTRY_POINTS(15)
PVL_DATA_SCIENCE_ENTRY_POINTS(16)

}  // namespace pvl::data_science
