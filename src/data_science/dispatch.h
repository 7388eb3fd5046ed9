#pragma once

// The operations behind the five data-science Python functions: they route a
// version-keyed document to the compiler, verifier or upgrade step of its version and
// encode what comes back.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "data_science/commit_context.h"
#include "data_science/compile_output.h"
#include "data_science/documents.h"

namespace pvl::data_science {

// Writes the room back as JSON (the output's high_level), compiles it with its
// version's compiler and encodes the DataRoom and every ConfigurationCommit
// length-delimited. Throws the compiler's CompileError unchanged. `text_size_hint` (the
// size of the text the room was read from, or 0) sizes the written text's buffer.
DataRoomCompileOutput compile_versioned_data_science_data_room(DataScienceDataRoom room,
                                                               std::size_t text_size_hint = 0);

// Writes the commit back as JSON, refuses a commit whose version differs from the
// context's with "Incompatible compile context", and compiles it against the context
// (taken over), which comes back extended by the commit. Throws CompileError.
CommitCompileOutput compile_versioned_data_science_commit(DataScienceCommit commit,
                                                          CommitCompileContext context);

// Decodes the low-level room ("failed to decode DataRoom: ") and commits ("failed to
// decode ConfigurationCommit: "), reads `high_level` ("Failed to decode input: "),
// recompiles with the room's version and compares. Returns the room read from
// `high_level`; throws VerificationError.
DataScienceDataRoom verify_versioned_data_room(std::string_view low_level_data_room,
                                               std::span<const std::string> low_level_commits,
                                               std::string_view high_level);

// Decodes the low-level commit, reads `high_level` ("Failed to decode input header: "),
// refuses a commit of another version than the context's with "Incompatible commit
// version", recompiles against the context (taken over, then dropped) and compares.
// Returns the commit read from `high_level`; throws VerificationError.
DataScienceCommit verify_versioned_configuration_commit(std::string_view low_level,
                                                        std::string_view high_level,
                                                        CommitCompileContext context);

// Upgrades the room one version at a time up to "v16". Every step of the chain is a
// conversion of records that cannot fail.
DataScienceDataRoom upgrade_versioned_data_science_data_room(DataScienceDataRoom room);

// Upgrades the room one version at a time until it is of version index `target` (a room
// of that version or a later one is returned unchanged).
DataScienceDataRoom upgrade_data_science_data_room_to_version(DataScienceDataRoom room, std::size_t target);

}  // namespace pvl::data_science
