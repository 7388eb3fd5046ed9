#pragma once

// Data-science rooms of version v8: the entry points that the version dispatch calls.
//
// A v8 room is a v7 room with the flag enableForceSparkValidation; its table leaves are
// validated by validation v6, and the flag makes the validation of the configuration's
// own table leaves run on Spark (nodes that commits add are compiled with it off).
// Compile, commit compile and both verifications are those of the v4 family over the v8
// profile.
//
// Failures: compiles throw pvl::CompileError (complete message, no prefix); the
// verifications throw pvl::data_science::VerificationError.

#include <vector>

#include "data_science/v8/context.h"
#include "data_science/v8/documents.h"
#include "wire/messages/commit.h"
#include "wire/messages/data_room.h"

namespace pvl::data_science::v8 {

DataScienceDataRoomCompileResultV8 compile_data_science_data_room_v8(DataScienceDataRoomV8 room);

// The same compile for the dispatch, which keeps the room only as the text that
// `write_back` makes of it: the room's nodes are shared with the context instead of
// copied, the data room comes encoded, and the room is not returned.
v4::FamilyRoomCompileParts<CommitCompileContextV8> compile_data_science_data_room_parts_v8(
    DataScienceDataRoomV8 room, v4::RoomWriter<DataScienceDataRoomV8> write_back, std::size_t text_size_hint);

// Takes the context over and returns it extended by the commit; on failure the context
// is lost, so a caller that still needs it passes a copy. With CommitsAs::Encoded only
// the encoded commit is returned (configuration_commit holds no modifications).
DataScienceCommitCompileResultV8 compile_data_science_commit_v8(
    DataScienceCommitV8 commit, CommitCompileContextV8 context,
    v4::CommitsAs commits_as = v4::CommitsAs::Messages);

// Recompiles `commit` against `context` (which is then dropped) and compares with
// `expected`; returns the high-level commit when they are equal.
DataScienceCommitV8 verify_data_science_commit_v8(const wire::ConfigurationCommit& expected,
                                                  DataScienceCommitV8 commit, CommitCompileContextV8 context);

// Recompiles `room` and compares with the given data room and commits; returns the
// room when they are equal.
DataScienceDataRoomV8 verify_data_science_data_room_v8(const wire::DataRoom& data_room,
                                                       const std::vector<wire::ConfigurationCommit>& commits,
                                                       DataScienceDataRoomV8 room);

}  // namespace pvl::data_science::v8
