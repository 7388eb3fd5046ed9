#pragma once

// The commit compile context of the versions of node format V9 and what their compiles
// return: the records of the room and commit compiles, over each version's commit.

#include "data_science/family_v4/context.h"
#include "data_science/family_v4/results.h"
#include "data_science/family_v9/documents.h"
#include "data_science/node_v9/node_v9.h"

namespace pvl::data_science::family_v9 {

template <unsigned Version>
using ContextOf = v4::FamilyCommitCompileContext<CommitOf<Version>, node_v9::NodeV9>;
template <unsigned Version>
using AppliedCommitOf = v4::FamilyAppliedCommit<CommitOf<Version>>;
template <unsigned Version>
using RoomCompileResultOf = v4::FamilyRoomCompileResult<RoomOf<Version>, ContextOf<Version>>;
template <unsigned Version>
using CommitCompileResultOf = v4::FamilyCommitCompileResult<CommitOf<Version>, ContextOf<Version>>;

using CommitCompileContextV9 = ContextOf<9>;

}  // namespace pvl::data_science::family_v9
