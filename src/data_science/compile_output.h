#pragma once

#include <string>
#include <vector>

#include "data_science/commit_context.h"

namespace pvl::data_science {

// The result of compiling a data room: the commit compile context after the room's
// last commit, the encoded DataRoom (length-delimited), the encoded commits in commit
// order (length-delimited; empty for a static room) and the room's JSON text as
// written back.
struct DataRoomCompileOutput {
  CommitCompileContext context;
  std::string data_room;
  std::vector<std::string> commits;
  std::string high_level;
};

// The result of compiling one commit against a context: the context extended by the
// commit, the encoded ConfigurationCommit (length-delimited) and the commit's JSON text
// as written back.
struct CommitCompileOutput {
  CommitCompileContext context;
  std::string commit;
  std::string high_level;
};

}  // namespace pvl::data_science
