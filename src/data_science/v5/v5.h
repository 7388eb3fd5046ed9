#pragma once

// Data-science rooms of version v5: the entry points that the version dispatch calls.
//
// A v5 room is a v4 room with one more configuration flag,
// enableAllowEmptyFilesInValidation, which compiles to nothing; its table leaves are
// validated by validation v3. Compile, commit compile and both verifications are those
// of the v4 family over the v5 profile. The upgrade turns a v5 room into a v6 room
// without compiling anything.
//
// Failures: compiles throw pvl::CompileError (complete message, no prefix); the
// verifications throw pvl::data_science::VerificationError.

#include <vector>

#include "data_science/v5/context.h"
#include "data_science/v5/documents.h"
#include "data_science/v6/documents.h"
#include "wire/messages/commit.h"
#include "wire/messages/data_room.h"

namespace pvl::data_science::v5 {

DataScienceDataRoomCompileResultV5 compile_data_science_data_room_v5(DataScienceDataRoomV5 room);

// The same compile for the dispatch, which keeps the room only as the text that
// `write_back` makes of it: the room's nodes are shared with the context instead of
// copied, the data room comes encoded, and the room is not returned.
v4::FamilyRoomCompileParts<CommitCompileContextV5> compile_data_science_data_room_parts_v5(
    DataScienceDataRoomV5 room, v4::RoomWriter<DataScienceDataRoomV5> write_back, std::size_t text_size_hint);

// Takes the context over and returns it extended by the commit; on failure the context
// is lost, so a caller that still needs it passes a copy. With CommitsAs::Encoded only
// the encoded commit is returned (configuration_commit holds no modifications).
DataScienceCommitCompileResultV5 compile_data_science_commit_v5(
    DataScienceCommitV5 commit, CommitCompileContextV5 context,
    v4::CommitsAs commits_as = v4::CommitsAs::Messages);

// Recompiles `commit` against `context` (which is then dropped) and compares with
// `expected`; returns the high-level commit when they are equal.
DataScienceCommitV5 verify_data_science_commit_v5(const wire::ConfigurationCommit& expected,
                                                  DataScienceCommitV5 commit, CommitCompileContextV5 context);

// Recompiles `room` and compares with the given data room and commits; returns the
// room when they are equal.
DataScienceDataRoomV5 verify_data_science_data_room_v5(const wire::DataRoom& data_room,
                                                       const std::vector<wire::ConfigurationCommit>& commits,
                                                       DataScienceDataRoomV5 room);

// The v6 room with the same contents: every node in node format V6; the flags
// enableAllowEmptyFilesInValidation and enableAirlock false. Cannot fail.
v6::DataScienceDataRoomV6 upgrade_data_science_data_room_v5_to_v6(DataScienceDataRoomV5 room);

}  // namespace pvl::data_science::v5
