#pragma once

// What the v4 compiles return.

#include <vector>

#include "data_science/v4/context.h"
#include "data_science/v4/documents.h"
#include "wire/messages/commit.h"
#include "wire/messages/data_room.h"

namespace pvl::data_science::v4 {

struct DataScienceDataRoomCompileResultV4 {
  wire::DataRoom data_room;
  std::vector<wire::ConfigurationCommit> commits;  // one per commit, in order; empty for a static room
  DataScienceDataRoomV4 high_level;                // the room received
  CommitCompileContextV4 commit_context;           // after the last commit
};

struct DataScienceCommitCompileResultV4 {
  DataScienceCommitV4 commit;  // the commit received
  wire::ConfigurationCommit configuration_commit;
  CommitCompileContextV4 commit_context;  // the context extended by the commit
};

}  // namespace pvl::data_science::v4
