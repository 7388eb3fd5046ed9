#pragma once

// The commit compile context of v7 and what the v7 compiles return: the v4 family's
// records over the v7 commit and node format V6.

#include "data_science/family_v4/context.h"
#include "data_science/family_v4/results.h"
#include "data_science/node_v6/node_v6.h"
#include "data_science/v7/documents.h"

namespace pvl::data_science::v7 {

using AppliedCommitV7 = v4::FamilyAppliedCommit<DataScienceCommitV7>;
using CommitCompileContextV7 = v4::FamilyCommitCompileContext<DataScienceCommitV7, node_v6::NodeV6>;
using DataScienceDataRoomCompileResultV7 =
    v4::FamilyRoomCompileResult<DataScienceDataRoomV7, CommitCompileContextV7>;
using DataScienceCommitCompileResultV7 =
    v4::FamilyCommitCompileResult<DataScienceCommitV7, CommitCompileContextV7>;

}  // namespace pvl::data_science::v7
