#pragma once

// The commit compile context of v4: the state of a room between commit compiles. It is
// a value that owns copies of everything it holds; copying it copies it whole.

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
struct AppliedCommitV4 {
  DataScienceCommitV4 commit;                      // the high-level commit, unchanged
  wire::ConfigurationCommit configuration_commit;  // what it compiled to
  ParticipantsByUser participants_by_user;         // the participants right after it
  std::string history_pin;                         // 32 bytes: the state after it
  friend bool operator==(const AppliedCommitV4&, const AppliedCommitV4&) = default;
};

using NodesV2ById = std::map<std::string, NodeV2, std::less<>>;

struct CommitCompileContextV4 {
  // The room's current participants, in order; commits append new users and grant
  // analyst permissions at the end of existing users' lists.
  std::vector<Participant> participants;
  std::vector<AppliedCommitV4> applied_commits;  // oldest first
  NodesV2ById nodes;                             // the configuration's nodes and every committed node
  WorkerProtocols enclave_specifications;        // worker protocol by specification id
  ParticipantsByUser initial_participants;       // the initial configuration's participants
  bool enable_development = false;
  bool interactive = false;
  friend bool operator==(const CommitCompileContextV4&, const CommitCompileContextV4&) = default;
};

}  // namespace pvl::data_science::v4
