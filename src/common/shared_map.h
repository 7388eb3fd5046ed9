#pragma once

// Immutable maps and lists whose copies share their entries.
//
// A SharedMap is a handle on a balanced search tree whose nodes other handles may share.
// Copying a handle copies one pointer; changing a handle (insert, replace) rebuilds the
// shared nodes along one path from the root, O(log n) of them (a rebuilt node copies its
// key and shares its value), and leaves every other
// handle as it was. Two copies therefore behave exactly like two deep copies, whatever
// either of them does later, while a copy costs nothing per entry and a change costs
// nothing per other entry. A node that no other handle can reach (each node on the path
// held once) is changed in place, so a map that is never copied is built without
// rebuilding paths. Values are held by std::shared_ptr<const V>, so an entry that two
// maps hold is one object.
//
// The tree is an AVL tree: its height stays below 1.45 log2(n + 2), which bounds the
// recursion of inserting and releasing. Iteration walks in key order with an explicit
// stack.
//
// A SharedList is a SharedMap keyed by position 0, 1, ...: an ordered list with the same
// copy and change costs.
//
// A SharedAppendList is a list that only grows at its end: a chain of cells from the last
// entry back to the first. Appending adds one cell in front of the chain, O(1), and shares
// every cell with the copies taken before; walking it in list order costs one pointer per
// entry.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include "common/error.h"

namespace pvl {

template <class K, class V, class Compare = std::less<>>
class SharedMap {
  struct Node;
  // Nodes are changed only while their pointer is the only one (see make_own). A node
  // holds its key in the same allocation: one allocation per stored key.
  using NodePtr = std::shared_ptr<Node>;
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
  // Levels of the tree (0 when empty): at most 1.45 log2(size + 2).
  int levels() const { return height(root_); }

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
  // The entry with the greatest key not above `key`: its key and value; both nullptr
  // when every key is above it. O(log n).
  template <class Q>
  std::pair<const K*, ValuePtr> find_floor_shared(const Q& key) const {
    const Node* floor = nullptr;
    for (const Node* node = root_.get(); node != nullptr;) {
      if (Compare{}(key, node->key)) {
        node = node->left.get();
      } else {
        floor = node;
        node = node->right.get();
      }
    }
    if (floor == nullptr) return {nullptr, nullptr};
    return {&floor->key, floor->value};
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
    insert_at(root_, key, value, added, true);
    if (added) ++size_;
  }
  // Stores `value` under `key` unless the key is present; true when it was stored.
  template <class KK, class VV>
  bool emplace(KK&& key, VV&& value) {
    K stored(std::forward<KK>(key));
    if (contains(stored)) return false;
    return emplace_shared(std::move(stored), make_value(std::forward<VV>(value)));
  }

  // The same with a value already shared; one walk of the tree. A present key leaves the
  // map's entries as they were.
  bool emplace_shared(K key, ValuePtr value) {
    bool added = false;
    insert_at(root_, key, value, added, false);
    if (added) ++size_;
    return added;
  }

  // The map of `entries` (in any order; for equal keys the later entry wins), built in
  // O(n log n) comparisons and n nodes, rather than the O(n log n) nodes of n inserts.
  static SharedMap from_entries(std::vector<std::pair<K, ValuePtr>> entries) {
    // The positions are sorted rather than the entries, which then move once, into their
    // tree nodes.
    std::vector<std::size_t> order(entries.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&entries](std::size_t a, std::size_t b) {
      return Compare{}(entries[a].first, entries[b].first);
    });
    std::size_t kept = 0;
    for (const std::size_t i : order) {
      if (kept != 0 && !Compare{}(entries[order[kept - 1]].first, entries[i].first)) {
        order[kept - 1] = i;
      } else {
        order[kept++] = i;
      }
    }
    order.resize(kept);
    SharedMap out;
    out.size_ = kept;
    out.root_ = built(entries, order, 0, kept);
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
    return std::make_shared<Node>(Node{std::move(key), std::move(value), std::move(left), std::move(right), h});
  }
  static void update_height(Node& node) { node.height = 1 + std::max(height(node.left), height(node.right)); }

  // Makes `slot` a node that only this path holds: a node held elsewhere too (by another
  // handle's tree, or by an older version's parent) is replaced by a copy that shares its
  // value and children. Called on a slot whose parent is already held only here, so a
  // use count of one means no other handle can reach the node.
  static void make_own(NodePtr& slot) {
    if (slot.use_count() != 1) slot = std::make_shared<Node>(*slot);
  }

  // Rotates the owned node at `slot` with its owned child on side `up`, which takes its
  // place; the grandchild that changes parent is moved, not changed.
  static void rotate(NodePtr& slot, NodePtr Node::*up, NodePtr Node::*down) {
    NodePtr child = std::move((*slot).*up);
    (*slot).*up = std::move((*child).*down);
    update_height(*slot);
    (*child).*down = std::move(slot);
    update_height(*child);
    slot = std::move(child);
  }

  // Rebalances the owned node at `slot` whose side `heavy` is two levels higher than
  // side `light`.
  static void lift(NodePtr& slot, NodePtr Node::*heavy, NodePtr Node::*light) {
    Node& node = *slot;
    make_own(node.*heavy);
    Node& child = *(node.*heavy);
    if (height(child.*light) > height(child.*heavy)) {
      make_own(child.*light);
      rotate(node.*heavy, light, heavy);
    }
    rotate(slot, heavy, light);
  }

  // Restores the AVL balance of an owned node whose children differ in height by at most
  // two.
  static void rebalance(NodePtr& slot) {
    const int left = height(slot->left);
    const int right = height(slot->right);
    if (left > right + 1) {
      lift(slot, &Node::left, &Node::right);
    } else if (right > left + 1) {
      lift(slot, &Node::right, &Node::left);
    } else {
      update_height(*slot);
    }
  }

  // Stores `key` in the subtree at `slot`, whose parent (if any) is owned; `added` tells
  // whether the key was new. A present key keeps its value unless `replace`. The recursion
  // is as deep as the tree is high.
  static void insert_at(NodePtr& slot, K& key, ValuePtr& value, bool& added, bool replace) {
    if (slot == nullptr) {
      added = true;
      slot = make_node(std::move(key), std::move(value), nullptr, nullptr);
      return;
    }
    make_own(slot);
    Node& node = *slot;
    if (Compare{}(key, node.key)) {
      insert_at(node.left, key, value, added, replace);
      if (!added) return;  // no height changed
    } else if (Compare{}(node.key, key)) {
      insert_at(node.right, key, value, added, replace);
      if (!added) return;
    } else {
      if (!replace) return;
      // The replaced entry takes the key given, equal to the one stored: a key that views
      // into its own value then views the new value.
      node.key = std::move(key);
      node.value = std::move(value);
      return;
    }
    rebalance(slot);
  }

  // A perfectly balanced tree of the entries at the sorted positions order[begin, end);
  // recursion depth log2 n.
  static NodePtr built(std::vector<std::pair<K, ValuePtr>>& entries, const std::vector<std::size_t>& order,
                       std::size_t begin, std::size_t end) {
    if (begin == end) return nullptr;
    const std::size_t middle = begin + (end - begin) / 2;
    NodePtr left = built(entries, order, begin, middle);
    NodePtr right = built(entries, order, middle + 1, end);
    auto& entry = entries[order[middle]];
    return make_node(std::move(entry.first), std::move(entry.second), std::move(left), std::move(right));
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

template <class T>
class SharedAppendList {
  struct Cell {
    T value;
    std::shared_ptr<Cell> previous;  // the entry before; nullptr for the first
    Cell(T v, std::shared_ptr<Cell> p) : value(std::move(v)), previous(std::move(p)) {}
    Cell(const Cell&) = delete;
    Cell& operator=(const Cell&) = delete;
    ~Cell() { release(std::move(previous)); }
  };

 public:
  SharedAppendList() = default;
  SharedAppendList(std::initializer_list<T> values) {
    for (const T& value : values) push_back(value);
  }
  template <class Range>
  static SharedAppendList of(const Range& values) {
    SharedAppendList out;
    for (const auto& value : values) out.push_back(value);
    return out;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Cells are never changed once made, so a copy that shares them stays as it was.
  void push_back(T value) {
    last_ = std::make_shared<Cell>(std::move(value), std::move(last_));
    ++size_;
  }

  // Calls f(value) for every entry in list order.
  template <class F>
  void for_each(F&& f) const {
    std::vector<const T*> entries(size_);
    std::size_t i = size_;
    for (const Cell* cell = last_.get(); cell != nullptr; cell = cell->previous.get()) entries[--i] = &cell->value;
    for (const T* value : entries) f(*value);
  }

  std::vector<T> to_vector() const {
    std::vector<T> out;
    out.reserve(size_);
    for_each([&out](const T& value) { out.push_back(value); });
    return out;
  }

  friend bool operator==(const SharedAppendList& a, const SharedAppendList& b) {
    if (a.size_ != b.size_) return false;
    const Cell* x = a.last_.get();
    const Cell* y = b.last_.get();
    for (; x != y; x = x->previous.get(), y = y->previous.get()) {
      if (!(x->value == y->value)) return false;
    }
    return true;
  }

 private:
  // Drops one hold on a chain, freeing the cells that no one else holds one at a time
  // rather than by a recursion as deep as the chain is long.
  static void release(std::shared_ptr<Cell> cell) {
    while (cell != nullptr && cell.use_count() == 1) {
      std::shared_ptr<Cell> previous = std::move(cell->previous);
      cell.reset();
      cell = std::move(previous);
    }
  }

  std::shared_ptr<Cell> last_;
  std::size_t size_ = 0;
};

}  // namespace pvl
