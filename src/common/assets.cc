#include "common/assets.h"

#include <algorithm>
#include <string>

#include "common/error.h"

namespace pvl::assets {

// Defined in the generated index.
std::span<const Asset> generated_index();

std::span<const Asset> all() { return generated_index(); }

std::optional<std::string_view> find(std::string_view name) {
  const auto index = generated_index();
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

}  // namespace pvl::assets
