#pragma once

// Membership of addresses in a list of participant addresses, for the role checks of the
// media rooms: one open-addressing table of positions in the list, filled in one pass with
// one allocation (a node-based set allocates, and later frees, one node per address, which
// showed as a tenth of a compile with a thousand participants per role).

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pvl {

class AddressIndex {
 public:
  // `list` must outlive the index.
  explicit AddressIndex(std::span<const std::string> list);

  bool contains(std::string_view address) const;
  // The number of distinct addresses.
  std::size_t size() const { return size_; }

 private:
  // The slot of `address`: the one holding it, or the empty one where it would go.
  std::size_t find(std::string_view address) const;

  std::span<const std::string> list_;
  std::vector<std::size_t> slots_;  // 0: empty; else 1 + the position of the address in list_
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
};

}  // namespace pvl
