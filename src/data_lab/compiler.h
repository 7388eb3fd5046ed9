#pragma once

// Compiling a data lab into its data room. One graph serves every compute version; a
// version is a constant profile row (see compiler.cc) that names its validation version,
// its dataset names, its assets and the few points where its graph differs.

#include <optional>
#include <string>
#include <string_view>

#include "common/assets.h"
#include "data_lab/document.h"
#include "wire/messages/data_room.h"

namespace pvl::data_lab {

// The room of a data lab. Throws CompileError: an Unknown compute, an attestation
// specification that does not decode, a version whose package archive the module does
// not carry ("... not available yet ..."), more than kMaxEmbeddings embedding columns,
// or a failure of the validation node builder.
// `archives` finds a package archive by its asset name (the module's embedded assets by
// default; tests give their own bytes).
using ArchiveLookup = assets::ArchiveLookup;
wire::DataRoom compile_data_lab(const DataLab& data_lab, ArchiveLookup archives = &assets::find);

// Reads the document and returns the room encoded length-delimited.
std::string compile_data_lab_from_json(std::string_view input);

}  // namespace pvl::data_lab
