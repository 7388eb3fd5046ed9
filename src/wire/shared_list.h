#pragma once

// A repeated field whose whole list many messages hold alike: every participant of a media
// room's role receives the same permission list. Copies of a SharedList share one immutable
// list (copy on write: changing a shared list first gives the changer a list of its own), so
// a thousand participants cost one list, not a thousand deep copies. The engine encodes the
// list once, the first time it is sized, and copies those bytes for every message that
// holds it (engine.h); the encoding is dropped whenever the list changes.
//
// Reading is like a const std::vector (size, iteration, indexing, and a conversion to the
// vector itself); changes go through mutable_items(), push_back or emplace_back. Equality,
// decoding and rendering are those of the vector.
//
// The encoding is filled in lazily on a shared object: like every wire message, a
// SharedList is used by one thread at a time (the module runs under the interpreter lock
// and keeps nothing between calls).

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace pvl::wire {

template <class T>
class SharedList {
 public:
  using value_type = T;
  using const_iterator = typename std::vector<T>::const_iterator;

  SharedList() = default;
  SharedList(std::vector<T> items)  // NOLINT: a list converts implicitly, like the vector it stands for
      : block_(items.empty() ? nullptr : std::make_shared<Block>(std::move(items))) {}
  SharedList(std::initializer_list<T> items) : SharedList(std::vector<T>(items)) {}

  const std::vector<T>& items() const { return block_ ? block_->items : empty_items(); }
  operator const std::vector<T>&() const { return items(); }  // NOLINT: reads as the vector

  std::size_t size() const { return items().size(); }
  bool empty() const { return items().empty(); }
  const_iterator begin() const { return items().begin(); }
  const_iterator end() const { return items().end(); }
  const T& operator[](std::size_t i) const { return items()[i]; }
  const T& front() const { return items().front(); }
  const T& back() const { return items().back(); }

  // The list for changing: this object's own (copied first if another object shares it),
  // with its stored encoding dropped.
  std::vector<T>& mutable_items() {
    if (!block_) {
      block_ = std::make_shared<Block>(std::vector<T>{});
    } else if (block_.use_count() > 1) {
      block_ = std::make_shared<Block>(std::vector<T>(block_->items));
    } else {
      block_->encoded_tag = 0;
      block_->encoded.clear();
    }
    return block_->items;
  }
  void push_back(T item) { mutable_items().push_back(std::move(item)); }
  template <class... Args>
  T& emplace_back(Args&&... args) {
    return mutable_items().emplace_back(std::forward<Args>(args)...);
  }

  // Whether two lists are one shared list (equal without looking at their elements).
  bool shares_with(const SharedList& other) const { return block_ == other.block_; }

  // The list's encoding as the repeated field whose key is `tag` (never 0): made by
  // `encode(items, out)` the first time it is asked for and kept until the list changes.
  template <class Encode>
  const std::string& encoded(std::uint64_t tag, Encode&& encode) const {
    if (!block_) return empty_encoding();
    if (block_->encoded_tag != tag) {
      block_->encoded.clear();
      encode(block_->items, block_->encoded);
      block_->encoded_tag = tag;
    }
    return block_->encoded;
  }

 private:
  struct Block {
    explicit Block(std::vector<T> list) : items(std::move(list)) {}
    std::vector<T> items;
    // The repeated field's bytes (keys included) and the key they were made for; 0: none.
    std::string encoded;
    std::uint64_t encoded_tag = 0;
  };

  static const std::vector<T>& empty_items() {
    static const std::vector<T> kEmpty;
    return kEmpty;
  }
  static const std::string& empty_encoding() {
    static const std::string kEmpty;
    return kEmpty;
  }

  std::shared_ptr<Block> block_;
};

}  // namespace pvl::wire
