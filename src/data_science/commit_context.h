#pragma once

// What a later commit of an interactive room must know of the room as compiled so far:
// the versioned commit compile context. It holds the context of the version whose
// data-room compile produced it; the alternative's position is the version index
// (0 for "v4"), which the commit dispatch compares with a commit's version.
//
// It is a value: a copy behaves as a deep copy (nothing that one copy does later reaches
// another), while the entries themselves are immutable and shared between copies
// (data_science/shared_context.h), so a copy costs a few pointers, not the room. The
// Python module copies it whenever it passes between Python and the compiler.

#include <cstddef>
#include <variant>

#include "data_science/version_compile.h"

namespace pvl::data_science {

struct CommitCompileContext {
  std::variant<ContextOf<4>, ContextOf<5>, ContextOf<6>, ContextOf<7>, ContextOf<8>, ContextOf<9>,
               ContextOf<10>, ContextOf<11>, ContextOf<12>, ContextOf<13>, ContextOf<14>, ContextOf<15>,
               ContextOf<16>>
      value;

  std::size_t version_index() const { return value.index(); }
  friend bool operator==(const CommitCompileContext&, const CommitCompileContext&) = default;
};

}  // namespace pvl::data_science
