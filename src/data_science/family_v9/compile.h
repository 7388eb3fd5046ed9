#pragma once

// The entry points of the versions of node format V9 that the version dispatch calls,
// declared once over the version number.
//
// Compile, commit compile and both verifications are those of the v4 family over the
// version's profile row and the node compiler of node format V9. Compiles throw
// pvl::CompileError (complete message, no prefix); the verifications throw
// pvl::data_science::VerificationError.

#include <vector>

#include "data_science/family_v9/context.h"
#include "data_science/family_v9/documents.h"
#include "wire/messages/commit.h"
#include "wire/messages/data_room.h"

namespace pvl::data_science::family_v9 {

template <unsigned Version>
RoomCompileResultOf<Version> compile_data_science_data_room(RoomOf<Version> room);

// The same compile for the dispatch, which keeps the room only as the text that
// `write_back` makes of it: the room's nodes are shared with the context instead of
// copied, the data room comes encoded, and the room is not returned.
template <unsigned Version>
v4::FamilyRoomCompileParts<ContextOf<Version>> compile_data_science_data_room_parts(
    RoomOf<Version> room, v4::RoomWriter<RoomOf<Version>> write_back, std::size_t text_size_hint);

// Takes the context over and returns it extended by the commit; on failure the context
// is lost, so a caller that still needs it passes a copy. With CommitsAs::Encoded only
// the encoded commit is returned (configuration_commit holds no modifications).
template <unsigned Version>
CommitCompileResultOf<Version> compile_data_science_commit(
    CommitOf<Version> commit, ContextOf<Version> context, v4::CommitsAs commits_as = v4::CommitsAs::Messages);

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

}  // namespace pvl::data_science::family_v9
