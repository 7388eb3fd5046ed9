#pragma once

// The history pin: a 32-byte SHA-256 digest that names one state of an interactive data
// room, its initial configuration or the state after a sequence of applied commits:
//
//   pin = SHA-256(prefix || SHA-256(E(c1)) || ... || SHA-256(E(cn)))
//
// where the prefix is the data room's identifier in bytes, E is the plain encoding of a
// ConfigurationCommit (its body, no length prefix) and c1 ... cn are the commits in the
// order they were applied.
//
// A room's history only grows, so HistoryDigest keeps the outer digest running: each
// commit is encoded and digested once, when it is applied, and the pin of every later
// state continues from the state before it. The bytes are those of the formula above.

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "wire/messages/commit.h"

namespace pvl {

inline constexpr std::size_t kHistoryPinSize = 32;

// The pin of `prefix` followed by `commits`, oldest first (the commit just compiled, if
// any, last). With no commits it is SHA-256(prefix), the pin of the initial state.
// Returns the 32 digest bytes.
std::string compute_history_pin(
    std::string_view prefix,
    std::span<const std::reference_wrapper<const wire::ConfigurationCommit>> commits);

// The same digest built commit by commit, for callers whose applied commits sit inside
// records of their own.
class HistoryPinBuilder {
 public:
  explicit HistoryPinBuilder(std::string_view prefix);
  ~HistoryPinBuilder();
  HistoryPinBuilder(const HistoryPinBuilder&) = delete;
  HistoryPinBuilder& operator=(const HistoryPinBuilder&) = delete;

  void add(const wire::ConfigurationCommit& commit);
  // The 32 bytes of the pin; the builder takes no further commits afterwards.
  std::string finish();

  struct Digest;  // one SHA-256 computation

 private:
  std::unique_ptr<Digest> outer_;
  std::string encoded_;
};

// The running digest of one room's history: the prefix and the inner digest of every
// commit applied so far. A value that never changes: extending it returns a new digest,
// and copies share the state (one pointer).
class HistoryDigest {
 public:
  // No history yet; started() is false.
  HistoryDigest() = default;
  explicit HistoryDigest(std::string_view prefix);

  bool started() const { return state_ != nullptr; }
  // This history followed by `commit`; this digest is unchanged. Requires started().
  HistoryDigest extended(const wire::ConfigurationCommit& commit) const;
  // The same for a commit already encoded: `body` is its plain encoding (no length prefix).
  HistoryDigest extended_by_body(std::string_view body) const;
  // The 32-byte pin of the history so far. Requires started().
  const std::string& pin() const;

  // Two digests are equal when they name the same history: both not started, or equal pins.
  friend bool operator==(const HistoryDigest& a, const HistoryDigest& b) {
    if (!a.started() || !b.started()) return a.started() == b.started();
    return a.pin() == b.pin();
  }

 private:
  struct State;
  std::shared_ptr<const State> state_;
};

}  // namespace pvl
