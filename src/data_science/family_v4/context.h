#pragma once

// The commit compile context of family_v4: the shared context of data-science rooms
// over each version's commit and node records.

#include "data_science/family_v4/node_v2.h"
#include "data_science/shared_context.h"

namespace pvl::data_science::family_v4 {

template <class Commit>
using FamilyAppliedCommit = AppliedCommitRecord<Commit>;

template <class Node>
using NodesById = SharedNodesById<Node>;

template <class Commit, class Node>
using FamilyCommitCompileContext = SharedCommitCompileContext<Commit, Node>;

using NodesV2ById = NodesById<NodeV2>;

}  // namespace pvl::data_science::family_v4
