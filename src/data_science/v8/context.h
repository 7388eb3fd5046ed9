#pragma once

// The commit compile context of v8 and what the v8 compiles return: the v4 family's
// records over the v8 commit and node format V6.

#include "data_science/family_v4/context.h"
#include "data_science/family_v4/results.h"
#include "data_science/node_v6/node_v6.h"
#include "data_science/v8/documents.h"

namespace pvl::data_science::v8 {

using AppliedCommitV8 = v4::FamilyAppliedCommit<DataScienceCommitV8>;
using CommitCompileContextV8 = v4::FamilyCommitCompileContext<DataScienceCommitV8, node_v6::NodeV6>;
using DataScienceDataRoomCompileResultV8 =
    v4::FamilyRoomCompileResult<DataScienceDataRoomV8, CommitCompileContextV8>;
using DataScienceCommitCompileResultV8 =
    v4::FamilyCommitCompileResult<DataScienceCommitV8, CommitCompileContextV8>;

}  // namespace pvl::data_science::v8
