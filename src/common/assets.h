#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace pvl::assets {

// One embedded file: its path below assets/ (with '/' separators) and its exact bytes.
struct Asset {
  std::string_view name;
  std::string_view bytes;
};

// Every embedded asset, sorted by name.
std::span<const Asset> all();

// The bytes of the asset at `name`. An unknown name is an internal fault: every name the
// compilers use is a constant of the code base.
std::string_view get(std::string_view name);

// The bytes of the asset at `name`, or nothing when the module carries no such asset. For
// package archives that a release may not carry yet: a room that needs one is refused
// with a compile error rather than given other bytes.
std::optional<std::string_view> find(std::string_view name);

// Finds a package archive by its asset name: `find` in the module, other bytes in tests.
using ArchiveLookup = std::optional<std::string_view> (*)(std::string_view name);

// The bytes of the package archive `name`. A release that does not carry it refuses the
// room rather than placing other bytes: throws CompileError "The package archive of this "
// + `room_version` + " is not available yet: " + name + " is not built into the module".
std::string_view require_archive(ArchiveLookup lookup, std::string_view name, std::string_view room_version);

}  // namespace pvl::assets
