#pragma once

// Data-science rooms of version v6: the entry points that the version dispatch calls.
//
// A v6 room holds nodes of node format V6 (the V2 kinds plus preview, import connector,
// export connector and dataset sink) and the flag enableAirlock, which compiles to
// nothing; its table leaves are validated by validation v3. Compile, commit compile and
// both verifications are those of the v4 family over the v6 profile. The upgrade turns a
// v6 room into a v7 room without compiling anything.
//
// Failures: compiles throw pvl::CompileError (complete message, no prefix); the
// verifications throw pvl::data_science::VerificationError.

#include <vector>

#include "data_science/v6/context.h"
#include "data_science/v6/documents.h"
#include "data_science/v7/documents.h"
#include "wire/messages/commit.h"
#include "wire/messages/data_room.h"

namespace pvl::data_science::v6 {

DataScienceDataRoomCompileResultV6 compile_data_science_data_room_v6(DataScienceDataRoomV6 room);

// The same compile for the dispatch, which keeps the room only as the text that
// `write_back` makes of it: the room's nodes are shared with the context instead of
// copied, the data room comes encoded, and the room is not returned.
v4::FamilyRoomCompileParts<CommitCompileContextV6> compile_data_science_data_room_parts_v6(
    DataScienceDataRoomV6 room, v4::RoomWriter<DataScienceDataRoomV6> write_back, std::size_t text_size_hint);

// Takes the context over and returns it extended by the commit; on failure the context
// is lost, so a caller that still needs it passes a copy. With CommitsAs::Encoded only
// the encoded commit is returned (configuration_commit holds no modifications).
DataScienceCommitCompileResultV6 compile_data_science_commit_v6(
    DataScienceCommitV6 commit, CommitCompileContextV6 context,
    v4::CommitsAs commits_as = v4::CommitsAs::Messages);

// Recompiles `commit` against `context` (which is then dropped) and compares with
// `expected`; returns the high-level commit when they are equal.
DataScienceCommitV6 verify_data_science_commit_v6(const wire::ConfigurationCommit& expected,
                                                  DataScienceCommitV6 commit, CommitCompileContextV6 context);

// Recompiles `room` and compares with the given data room and commits; returns the
// room when they are equal.
DataScienceDataRoomV6 verify_data_science_data_room_v6(const wire::DataRoom& data_room,
                                                       const std::vector<wire::ConfigurationCommit>& commits,
                                                       DataScienceDataRoomV6 room);

// The v7 room with the same contents. Cannot fail.
v7::DataScienceDataRoomV7 upgrade_data_science_data_room_v6_to_v7(DataScienceDataRoomV6 room);

}  // namespace pvl::data_science::v6
