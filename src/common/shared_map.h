#pragma once

// Immutable maps and lists whose copies share their entries.
//
// A SharedMap is a handle on a balanced search tree whose nodes never change once built.
// Copying a handle copies one pointer; changing a handle (insert, replace) builds new
// nodes along one path from the root, O(log n) of them, and leaves every other handle
// as it was. Two copies therefore behave exactly like two deep copies, whatever either
// of them does later, while a copy costs nothing per entry and a change costs nothing
// per other entry. Values are held by std::shared_ptr<const V>, so an entry that two
// maps hold is one object.
//
// The tree is an AVL tree: its height stays below 1.45 log2(n + 2), which bounds the
// recursion of inserting and releasing. Iteration walks in key order with an explicit
// stack.
//
// A SharedList is a SharedMap keyed by position 0, 1, ...: an ordered list with the same
// copy and change costs.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include "common/error.h"

namespace pvl {

template <class K, class V, class Compare = std::less<>>
class SharedMap {
  struct Node;
  using NodePtr = std::shared_ptr<const Node>;
  struct Node {
    K key;
    std::shared_ptr<const V> value;
    NodePtr left;
    NodePtr right;
    int height = 1;
  };

 public:
  using ValuePtr = std::shared_ptr<const V>;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // The value under `key`; nullptr when there is none. `key` may be of any type that
  // Compare orders against K.
  template <class Q>
  const V* find(const Q& key) const {
    const Node* node = find_node(key);
    return node == nullptr ? nullptr : node->value.get();
  }
  template <class Q>
  ValuePtr find_shared(const Q& key) const {
    const Node* node = find_node(key);
    return node == nullptr ? nullptr : node->value;
  }
  template <class Q>
  bool contains(const Q& key) const {
    return find_node(key) != nullptr;
  }
  // The value under a key that the caller knows to be present.
  template <class Q>
  const V& at(const Q& key) const {
    const V* value = find(key);
    if (value == nullptr) throw PVL_FAULT("shared map has no entry under the key");
    return *value;
  }

  // Stores `value` under `key`, replacing a present value. Like std::map, the key is
  // taken before the value, so `insert_or_assign(node.id, std::move(node))` is sound.
  template <class KK, class VV>
  void insert_or_assign(KK&& key, VV&& value) {
    K stored(std::forward<KK>(key));
    insert_or_assign_shared(std::move(stored), make_value(std::forward<VV>(value)));
  }
  void insert_or_assign_shared(K key, ValuePtr value) {
    bool added = false;
    root_ = inserted(root_, key, value, added);
    if (added) ++size_;
  }
  // Stores `value` under `key` unless the key is present; true when it was stored.
  template <class KK, class VV>
  bool emplace(KK&& key, VV&& value) {
    K stored(std::forward<KK>(key));
    if (contains(stored)) return false;
    insert_or_assign_shared(std::move(stored), make_value(std::forward<VV>(value)));
    return true;
  }

  // The map of `entries` (in any order; for equal keys the later entry wins), built in
  // O(n log n) comparisons and n nodes, rather than the O(n log n) nodes of n inserts.
  static SharedMap from_entries(std::vector<std::pair<K, ValuePtr>> entries) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return Compare{}(a.first, b.first); });
    std::vector<std::pair<K, ValuePtr>> unique;
    unique.reserve(entries.size());
    for (auto& entry : entries) {
      if (!unique.empty() && !Compare{}(unique.back().first, entry.first)) {
        unique.back() = std::move(entry);
      } else {
        unique.push_back(std::move(entry));
      }
    }
    SharedMap out;
    out.size_ = unique.size();
    out.root_ = built(unique, 0, unique.size());
    return out;
  }

  // Calls f(key, value) for every entry in key order.
  template <class F>
  void for_each(F&& f) const {
    std::vector<const Node*> stack;
    const Node* node = root_.get();
    while (node != nullptr || !stack.empty()) {
      while (node != nullptr) {
        stack.push_back(node);
        node = node->left.get();
      }
      node = stack.back();
      stack.pop_back();
      f(node->key, *node->value);
      node = node->right.get();
    }
  }

  friend bool operator==(const SharedMap& a, const SharedMap& b) {
    if (a.size_ != b.size_) return false;
    if (a.root_ == b.root_) return true;
    std::vector<std::pair<const K*, const V*>> left;
    left.reserve(a.size_);
    a.for_each([&](const K& key, const V& value) { left.emplace_back(&key, &value); });
    std::size_t i = 0;
    bool equal = true;
    b.for_each([&](const K& key, const V& value) {
      if (!equal) return;
      const auto& [k, v] = left[i++];
      equal = !Compare{}(*k, key) && !Compare{}(key, *k) && (v == &value || *v == value);
    });
    return equal;
  }

 private:
  template <class VV>
  static ValuePtr make_value(VV&& value) {
    return std::make_shared<const V>(std::forward<VV>(value));
  }
  static int height(const NodePtr& node) { return node == nullptr ? 0 : node->height; }

  static NodePtr make_node(K key, ValuePtr value, NodePtr left, NodePtr right) {
    const int h = 1 + std::max(height(left), height(right));
    return std::make_shared<const Node>(
        Node{std::move(key), std::move(value), std::move(left), std::move(right), h});
  }
  // The node with `node`'s entry and the given children.
  static NodePtr with_children(const Node& node, NodePtr left, NodePtr right) {
    return make_node(node.key, node.value, std::move(left), std::move(right));
  }

  // Restores the AVL balance of a node whose children differ in height by at most two.
  static NodePtr balanced(const Node& node, NodePtr left, NodePtr right) {
    if (height(left) > height(right) + 1) {
      if (height(left->right) > height(left->left)) {
        const Node& pivot = *left->right;
        return with_children(pivot, with_children(*left, left->left, pivot.left),
                             with_children(node, pivot.right, std::move(right)));
      }
      return with_children(*left, left->left, with_children(node, left->right, std::move(right)));
    }
    if (height(right) > height(left) + 1) {
      if (height(right->left) > height(right->right)) {
        const Node& pivot = *right->left;
        return with_children(pivot, with_children(node, std::move(left), pivot.left),
                             with_children(*right, pivot.right, right->right));
      }
      return with_children(*right, with_children(node, std::move(left), right->left), right->right);
    }
    return with_children(node, std::move(left), std::move(right));
  }

  // The subtree `node` with `key` stored; `added` tells whether the key was new. The
  // recursion is as deep as the tree is high.
  static NodePtr inserted(const NodePtr& node, K& key, ValuePtr& value, bool& added) {
    if (node == nullptr) {
      added = true;
      return make_node(std::move(key), std::move(value), nullptr, nullptr);
    }
    if (Compare{}(key, node->key))
      return balanced(*node, inserted(node->left, key, value, added), node->right);
    if (Compare{}(node->key, key))
      return balanced(*node, node->left, inserted(node->right, key, value, added));
    return make_node(node->key, std::move(value), node->left, node->right);
  }

  // A perfectly balanced tree of the sorted entries [begin, end); recursion depth log2 n.
  static NodePtr built(std::vector<std::pair<K, ValuePtr>>& sorted, std::size_t begin, std::size_t end) {
    if (begin == end) return nullptr;
    const std::size_t middle = begin + (end - begin) / 2;
    NodePtr left = built(sorted, begin, middle);
    NodePtr right = built(sorted, middle + 1, end);
    return make_node(std::move(sorted[middle].first), std::move(sorted[middle].second), std::move(left),
                     std::move(right));
  }

  template <class Q>
  const Node* find_node(const Q& key) const {
    const Node* node = root_.get();
    while (node != nullptr) {
      if (Compare{}(key, node->key)) {
        node = node->left.get();
      } else if (Compare{}(node->key, key)) {
        node = node->right.get();
      } else {
        return node;
      }
    }
    return nullptr;
  }

  NodePtr root_;
  std::size_t size_ = 0;
};

template <class T>
class SharedList {
 public:
  using ValuePtr = std::shared_ptr<const T>;

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const T& operator[](std::size_t i) const { return entries_.at(i); }
  const T& back() const { return entries_.at(size() - 1); }
  ValuePtr shared(std::size_t i) const { return entries_.find_shared(i); }

  void push_back(T value) { entries_.insert_or_assign(size(), std::move(value)); }
  void push_back_shared(ValuePtr value) { entries_.insert_or_assign_shared(size(), std::move(value)); }
  // Replaces the entry at `i` (< size()).
  void set(std::size_t i, T value) {
    if (i >= size()) throw PVL_FAULT("shared list has no entry at the position");
    entries_.insert_or_assign(i, std::move(value));
  }
  void set_shared(std::size_t i, ValuePtr value) {
    if (i >= size()) throw PVL_FAULT("shared list has no entry at the position");
    entries_.insert_or_assign_shared(i, std::move(value));
  }

  // Iterates by position; each step is a lookup (O(log n)). for_each walks faster.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;

    const_iterator() = default;
    const_iterator(const SharedList* list, std::size_t i) : list_(list), i_(i) {}
    const T& operator*() const { return (*list_)[i_]; }
    const T* operator->() const { return &(*list_)[i_]; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++i_;
      return before;
    }
    friend bool operator==(const const_iterator&, const const_iterator&) = default;

   private:
    const SharedList* list_ = nullptr;
    std::size_t i_ = 0;
  };
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size()); }

  // Calls f(value) for every entry in list order.
  template <class F>
  void for_each(F&& f) const {
    entries_.for_each([&](std::size_t, const T& value) { f(value); });
  }

  friend bool operator==(const SharedList&, const SharedList&) = default;

 private:
  SharedMap<std::size_t, T> entries_;
};

}  // namespace pvl
