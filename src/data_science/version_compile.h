#pragma once

// The entry points of every data-science version that the version dispatch calls,
// declared once over the version number, and what they return.
//
// Compile, commit compile and both verifications are those of family_v4/family.h over
// the version's row (profiles.h) and the node compiler of the row's node format (V2:
// family_v4/node_compiler_v2.cc, V6: node_v6/node_compiler_v6.cc, V9:
// family_v9/node_compiler.cc). A room compiles into one DataRoom and, for an interactive
// room, one ConfigurationCommit per commit, plus the commit compile context against which
// later commits of the same room compile. Verification recompiles and compares.
//
// Failures: compiles throw pvl::CompileError (complete message, no prefix). The
// verifications throw pvl::data_science::VerificationError, whose two kinds render as
// "encoding to encoded type failed: " + compile error, or as the mismatch text
// "Expected: <given> but got: <recompiled>".

#include <cstddef>
#include <vector>

#include "data_science/family_v4/context.h"
#include "data_science/family_v4/results.h"
#include "data_science/version_documents.h"
#include "wire/messages/commit.h"
#include "wire/messages/data_room.h"

namespace pvl::data_science {

// The commit compile context of a version and the records of its compiles.
template <unsigned Version>
using ContextOf = family_v4::FamilyCommitCompileContext<CommitOf<Version>, NodeOf<Version>>;
template <unsigned Version>
using AppliedCommitOf = family_v4::FamilyAppliedCommit<CommitOf<Version>>;
template <unsigned Version>
using RoomCompileResultOf = family_v4::FamilyRoomCompileResult<RoomOf<Version>, ContextOf<Version>>;
template <unsigned Version>
using CommitCompileResultOf = family_v4::FamilyCommitCompileResult<CommitOf<Version>, ContextOf<Version>>;

template <unsigned Version>
RoomCompileResultOf<Version> compile_data_science_data_room(RoomOf<Version> room);

// The same compile for the dispatch, which keeps the room only as the text that
// `write_back` makes of it: the room's nodes are shared with the context instead of
// copied, the data room comes encoded, and the room is not returned.
template <unsigned Version>
family_v4::FamilyRoomCompileParts<ContextOf<Version>> compile_data_science_data_room_parts(
    RoomOf<Version> room, family_v4::RoomWriter<RoomOf<Version>> write_back, std::size_t text_size_hint);

// Takes the context over and returns it extended by the commit; on failure the context
// is lost, so a caller that still needs it passes a copy. With CommitsAs::Encoded only
// the encoded commit is returned (configuration_commit holds no modifications).
template <unsigned Version>
CommitCompileResultOf<Version> compile_data_science_commit(
    CommitOf<Version> commit, ContextOf<Version> context,
    family_v4::CommitsAs commits_as = family_v4::CommitsAs::Messages);

// Recompiles `commit` against `context` (which is then dropped) and compares with
// `expected`; returns the high-level commit when they are equal.
template <unsigned Version>
CommitOf<Version> verify_data_science_commit(const wire::ConfigurationCommit& expected,
                                             CommitOf<Version> commit, ContextOf<Version> context);

// Recompiles `room` and compares with the given data room and commits; returns the room
// when they are equal.
template <unsigned Version>
RoomOf<Version> verify_data_science_data_room(const wire::DataRoom& data_room,
                                              const std::vector<wire::ConfigurationCommit>& commits,
                                              RoomOf<Version> room);

}  // namespace pvl::data_science
