#pragma once

// The commit compile context of v5 and what the v5 compiles return: the v4 family's
// records over the v5 commit and node format V2.

#include "data_science/family_v4/context.h"
#include "data_science/family_v4/results.h"
#include "data_science/v5/documents.h"

namespace pvl::data_science::v5 {

using AppliedCommitV5 = v4::FamilyAppliedCommit<DataScienceCommitV5>;
using CommitCompileContextV5 = v4::FamilyCommitCompileContext<DataScienceCommitV5, v4::NodeV2>;
using DataScienceDataRoomCompileResultV5 =
    v4::FamilyRoomCompileResult<DataScienceDataRoomV5, CommitCompileContextV5>;
using DataScienceCommitCompileResultV5 =
    v4::FamilyCommitCompileResult<DataScienceCommitV5, CommitCompileContextV5>;

}  // namespace pvl::data_science::v5
