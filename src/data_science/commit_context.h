#pragma once

#include <cstdint>

namespace pvl::data_science {

// What a later commit of an interactive room must know of the room as compiled so far.
// It is a value: copying it copies everything and shares nothing. The version
// compilers fill in their own members; the version tag (4 to 16) is what the commit
// dispatch compares against a commit's version.
struct CommitCompileContext {
  std::uint8_t version = 0;
};

}  // namespace pvl::data_science
