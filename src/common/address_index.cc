/*
 * Hashes each address to a slot and probes linearly; the constructor and `contains` share `find`,
 * so both follow the same probe path.
 */
#include "common/address_index.h"

#include <bit>
#include <functional>

namespace pvl {

AddressIndex::AddressIndex(std::span<const std::string> list) : list_(list) {
  // At most half full, so that probes stay short.
  const std::size_t capacity = std::bit_ceil(2 * list.size() + 2);
  // Three addresses give bit_ceil(8) = 8 slots and mask 7. Empty slots always remain, which ends
  // the loop in `find`.
  slots_.assign(capacity, 0);
  mask_ = capacity - 1;
  for (std::size_t i = 0; i < list.size(); ++i) {
    std::size_t& slot = slots_[find(list[i])];
    if (slot == 0) {
      slot = i + 1;
      ++size_;
    }
  }
}

std::size_t AddressIndex::find(std::string_view address) const {
  std::size_t at = std::hash<std::string_view>{}(address) & mask_;
  while (slots_[at] != 0 && list_[slots_[at] - 1] != address) at = (at + 1) & mask_;
  return at;
}

bool AddressIndex::contains(std::string_view address) const { return slots_[find(address)] != 0; }

}  // namespace pvl
