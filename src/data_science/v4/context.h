#pragma once

// The commit compile context of the v4 family: the state of a room between commit
// compiles. It is a value that owns copies of everything it holds; copying it copies it
// whole. Each version of the family instantiates it with its own commit and node records.

#include <map>
#include <string>
#include <vector>

#include "data_science/enclave_specifications.h"
#include "data_science/participants.h"
#include "data_science/v4/documents.h"
#include "data_science/v4/node_v2.h"
#include "wire/messages/commit.h"

namespace pvl::data_science::v4 {

// One compiled commit.
template <class Commit>
struct FamilyAppliedCommit {
  Commit commit;                                   // the high-level commit, unchanged
  wire::ConfigurationCommit configuration_commit;  // what it compiled to
  ParticipantsByUser participants_by_user;         // the participants right after it
  std::string history_pin;                         // 32 bytes: the state after it
  friend bool operator==(const FamilyAppliedCommit&, const FamilyAppliedCommit&) = default;
};

template <class Node>
using NodesById = std::map<std::string, Node, std::less<>>;

template <class Commit, class Node>
struct FamilyCommitCompileContext {
  // The room's current participants, in order; commits append new users and grant
  // analyst permissions at the end of existing users' lists.
  std::vector<Participant> participants;
  std::vector<FamilyAppliedCommit<Commit>> applied_commits;  // oldest first
  NodesById<Node> nodes;                    // the configuration's nodes and every committed node
  WorkerProtocols enclave_specifications;   // worker protocol by specification id
  ParticipantsByUser initial_participants;  // the initial configuration's participants
  bool enable_development = false;
  bool interactive = false;
  friend bool operator==(const FamilyCommitCompileContext&, const FamilyCommitCompileContext&) = default;
};

using AppliedCommitV4 = FamilyAppliedCommit<DataScienceCommitV4>;
using NodesV2ById = NodesById<NodeV2>;
using CommitCompileContextV4 = FamilyCommitCompileContext<DataScienceCommitV4, NodeV2>;

}  // namespace pvl::data_science::v4
