#pragma once

// What the compiles of every version return (version_compile.h names the instances).

#include <cstddef>
#include <string>
#include <vector>

#include "wire/messages/commit.h"
#include "wire/messages/data_room.h"

namespace pvl::data_science::family_v4 {

// The commits of a compile as messages (to compare them or return them) or only encoded
// (length-delimited, to return them): a commit is then held as a message only a piece at
// a time while it is compiled and encoded.
enum class CommitsAs { Messages, Encoded };

template <class Room, class Context>
struct FamilyRoomCompileResult {
  wire::DataRoom data_room;
  std::vector<wire::ConfigurationCommit> commits;  // one per commit, in order; empty for a static room
  Room high_level;                                 // the room received
  Context commit_context;                          // after the last commit
};

// What the dispatch keeps of a room compile: the data room and the commits encoded
// (length-delimited), and the room written back by the dispatch's writer.
template <class Context>
struct FamilyRoomCompileParts {
  std::string data_room;
  std::vector<std::string> commits;
  std::string high_level;
  Context commit_context;
};

// Writes a room back as text, into a buffer of about `size_hint` bytes; the dispatch's
// writer of the version's envelope.
template <class Room>
using RoomWriter = std::string (*)(const Room&, std::size_t size_hint);

template <class Commit, class Context>
struct FamilyCommitCompileResult {
  Commit commit;  // the commit received
  wire::ConfigurationCommit configuration_commit;
  std::string encoded_commit;  // configuration_commit, length-delimited
  Context commit_context;      // the context extended by the commit
};

}  // namespace pvl::data_science::family_v4
