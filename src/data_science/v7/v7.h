#pragma once

// Data-science rooms of version v7: the entry points that the version dispatch calls.
//
// A v7 room is a v6 room whose table leaves are validated by validation v4. Compile,
// commit compile and both verifications are those of the v4 family over the v7 profile.
// The upgrade turns a v7 room into a v8 room without compiling anything.
//
// Failures: compiles throw pvl::CompileError (complete message, no prefix); the
// verifications throw pvl::data_science::VerificationError.

#include <vector>

#include "data_science/v7/context.h"
#include "data_science/v7/documents.h"
#include "data_science/v8/documents.h"
#include "wire/messages/commit.h"
#include "wire/messages/data_room.h"

namespace pvl::data_science::v7 {

DataScienceDataRoomCompileResultV7 compile_data_science_data_room_v7(DataScienceDataRoomV7 room);

// The same compile for the dispatch, which keeps the room only as the text that
// `write_back` makes of it: the room's nodes are shared with the context instead of
// copied, the data room comes encoded, and the room is not returned.
v4::FamilyRoomCompileParts<CommitCompileContextV7> compile_data_science_data_room_parts_v7(
    DataScienceDataRoomV7 room, v4::RoomWriter<DataScienceDataRoomV7> write_back, std::size_t text_size_hint);

// Takes the context over and returns it extended by the commit; on failure the context
// is lost, so a caller that still needs it passes a copy. With CommitsAs::Encoded only
// the encoded commit is returned (configuration_commit holds no modifications).
DataScienceCommitCompileResultV7 compile_data_science_commit_v7(
    DataScienceCommitV7 commit, CommitCompileContextV7 context,
    v4::CommitsAs commits_as = v4::CommitsAs::Messages);

// Recompiles `commit` against `context` (which is then dropped) and compares with
// `expected`; returns the high-level commit when they are equal.
DataScienceCommitV7 verify_data_science_commit_v7(const wire::ConfigurationCommit& expected,
                                                  DataScienceCommitV7 commit, CommitCompileContextV7 context);

// Recompiles `room` and compares with the given data room and commits; returns the
// room when they are equal.
DataScienceDataRoomV7 verify_data_science_data_room_v7(const wire::DataRoom& data_room,
                                                       const std::vector<wire::ConfigurationCommit>& commits,
                                                       DataScienceDataRoomV7 room);

// The v8 room with the same contents, enableForceSparkValidation false. Cannot fail.
v8::DataScienceDataRoomV8 upgrade_data_science_data_room_v7_to_v8(DataScienceDataRoomV7 room);

}  // namespace pvl::data_science::v7
