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
//
// Versions whose compilers are not built yet have no alternative; they are appended in
// version order as they land.

#include <cstddef>
#include <variant>

#include "data_science/family_v4/context.h"
#include "data_science/family_v9/context.h"
#include "data_science/v5/context.h"
#include "data_science/v6/context.h"
#include "data_science/v7/context.h"
#include "data_science/v8/context.h"

namespace pvl::data_science {

struct CommitCompileContext {
  std::variant<v4::CommitCompileContextV4, v5::CommitCompileContextV5, v6::CommitCompileContextV6,
               v7::CommitCompileContextV7, v8::CommitCompileContextV8, family_v9::ContextOf<9>,
               family_v9::ContextOf<10>, family_v9::ContextOf<11>, family_v9::ContextOf<12>,
               family_v9::ContextOf<13>, family_v9::ContextOf<14>, family_v9::ContextOf<15>,
               family_v9::ContextOf<16>>
      value;

  std::size_t version_index() const { return value.index(); }
  friend bool operator==(const CommitCompileContext&, const CommitCompileContext&) = default;
};

}  // namespace pvl::data_science
