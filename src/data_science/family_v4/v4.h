#pragma once

// Data-science rooms of version v4: the entry points that the version dispatch calls.
//
// A v4 room compiles into one DataRoom and, for an interactive room, one
// ConfigurationCommit per commit, plus the commit compile context against which later
// commits of the same room compile. Verification recompiles and compares. The upgrade
// turns a v4 room into a v5 room without compiling anything.
//
// Failures: compiles throw pvl::CompileError (complete message, no prefix). The
// verifications throw pvl::data_science::VerificationError, whose two kinds render as
// "encoding to encoded type failed: " + compile error, or as the mismatch text
// "Expected: <given> but got: <recompiled>".

#include <vector>

#include "data_science/family_v4/context.h"
#include "data_science/family_v4/documents.h"
#include "data_science/family_v4/profile.h"
#include "data_science/family_v4/results.h"
#include "data_science/v5/documents.h"
#include "wire/messages/commit.h"
#include "wire/messages/data_room.h"

namespace pvl::data_science::v4 {

// Appends the elements of one node of a v4 room. `nodes` holds every node of the room,
// the compiled one included; `protocols` every declared enclave specification.
void compile_data_science_nodes_v4(const NodeV2& node, std::vector<wire::ConfigurationElement>& elements,
                                   const WorkerProtocols& protocols, const NodesV2ById& nodes);

DataScienceDataRoomCompileResultV4 compile_data_science_data_room_v4(DataScienceDataRoomV4 room);

// The same compile for the dispatch, which keeps the room only as the text that
// `write_back` makes of it: the room's nodes are shared with the context instead of
// copied, the data room comes encoded, and the room is not returned.
FamilyRoomCompileParts<CommitCompileContextV4> compile_data_science_data_room_parts_v4(
    DataScienceDataRoomV4 room, RoomWriter<DataScienceDataRoomV4> write_back, std::size_t text_size_hint);

// Takes the context over and returns it extended by the commit; on failure the context
// is lost, so a caller that still needs it passes a copy. With CommitsAs::Encoded only
// the encoded commit is returned (configuration_commit holds no modifications).
DataScienceCommitCompileResultV4 compile_data_science_commit_v4(DataScienceCommitV4 commit,
                                                                CommitCompileContextV4 context,
                                                                CommitsAs commits_as = CommitsAs::Messages);

// Recompiles `commit` against `context` (which is then dropped) and compares with
// `expected`; returns the high-level commit when they are equal.
DataScienceCommitV4 verify_data_science_commit_v4(const wire::ConfigurationCommit& expected,
                                                  DataScienceCommitV4 commit, CommitCompileContextV4 context);

// Recompiles `room` and compares with the given data room and commits; returns the
// room when they are equal.
DataScienceDataRoomV4 verify_data_science_data_room_v4(const wire::DataRoom& data_room,
                                                       const std::vector<wire::ConfigurationCommit>& commits,
                                                       DataScienceDataRoomV4 room);

// The v5 room with the same contents; the new flag enableAllowEmptyFilesInValidation
// is false. Cannot fail.
v5::DataScienceDataRoomV5 upgrade_data_science_data_room_v4_to_v5(DataScienceDataRoomV4 room);

}  // namespace pvl::data_science::v4
