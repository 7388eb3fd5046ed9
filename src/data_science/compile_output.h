#pragma once

#include <string>
#include <vector>

#include "data_science/commit_context.h"

namespace pvl::data_science {

// The result of compiling a data room: encoded DataRoom, encoded commits (in commit
// order; empty for a static room) and the JSON text written back.
struct DataRoomCompileOutput {
  CommitCompileContext context;
  std::string data_room;
  std::vector<std::string> commits;
  std::string high_level;
};

// The result of compiling one commit against a context.
struct CommitCompileOutput {
  CommitCompileContext context;
  std::string commit;
  std::string high_level;
};

}  // namespace pvl::data_science
