#pragma once

// The commit compile context of v6 and what the v6 compiles return: the v4 family's
// records over the v6 commit and node format V6.

#include "data_science/family_v4/context.h"
#include "data_science/family_v4/results.h"
#include "data_science/node_v6/node_v6.h"
#include "data_science/v6/documents.h"

namespace pvl::data_science::v6 {

using AppliedCommitV6 = v4::FamilyAppliedCommit<DataScienceCommitV6>;
using CommitCompileContextV6 = v4::FamilyCommitCompileContext<DataScienceCommitV6, node_v6::NodeV6>;
using DataScienceDataRoomCompileResultV6 =
    v4::FamilyRoomCompileResult<DataScienceDataRoomV6, CommitCompileContextV6>;
using DataScienceCommitCompileResultV6 =
    v4::FamilyCommitCompileResult<DataScienceCommitV6, CommitCompileContextV6>;

}  // namespace pvl::data_science::v6
