/*
 * Looks up embedded files by name in the generated index, with three answers to a missing name:
 * `find` returns nothing, `get` throws an internal fault, and `require_archive` throws a compile
 * error.
 */
#include "common/assets.h"

#include <algorithm>
#include <string>

#include "common/compile_error.h"
#include "common/error.h"

namespace pvl::assets {

// Defined in the generated index.
std::span<const Asset> generated_index();

std::span<const Asset> all() {
  return generated_index();
}

std::optional<std::string_view> find(std::string_view name) {
  const auto index = generated_index();
  // The binary search is right only while the index is sorted by name. It yields the first name
  // not below the wanted one, so equality still has to be checked.
  const auto it = std::lower_bound(index.begin(), index.end(), name,
                                   [](const Asset& a, std::string_view n) { return a.name < n; });
  if (it == index.end() || it->name != name) {
    return std::nullopt;
  }
  return it->bytes;
}

std::string_view get(std::string_view name) {
  const auto bytes = find(name);
  if (!bytes) {
    throw PVL_FAULT("unknown embedded asset " + std::string(name));
  }
  return *bytes;
}

std::string_view require_archive(ArchiveLookup lookup, std::string_view name, std::string_view room_version) {
  const std::optional<std::string_view> bytes = lookup(name);
  if (!bytes.has_value()) {
    throw CompileError("The package archive of this " + std::string(room_version) +
                       " is not available yet: " + std::string(name) + " is not built into the module");
  }
  return *bytes;
}

}  // namespace pvl::assets
