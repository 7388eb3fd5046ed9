#pragma once

#include <cstdint>

namespace pvl::json {

// Whether a value skipped under a key its record does not define takes nesting levels
// while it is skipped. Each kind of document states its own rule, and one document text
// is read under that rule wherever it stands, alone or inside a request:
// - Counted: every array and object of the skipped value holds a level, as a value that
//   is read does, so the document is refused at the depth where reading it would fail.
// - Free: the skipped value holds none, however deep (a client may keep data of its own
//   under a key of its own); the values that are read keep the limit.
// Values read whole into a buffered value always hold their levels.
enum class SkippedNesting : std::uint8_t { Counted, Free };

}  // namespace pvl::json
