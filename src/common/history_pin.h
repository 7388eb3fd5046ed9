#pragma once

// The history pin: a 32-byte SHA-256 digest that names one state of an interactive data
// room, its initial configuration or the state after a sequence of applied commits:
//
//   pin = SHA-256(prefix || SHA-256(E(c1)) || ... || SHA-256(E(cn)))
//
// where the prefix is the data room's identifier in bytes, E is the plain encoding of a
// ConfigurationCommit (its body, no length prefix) and c1 ... cn are the commits in the
// order they were applied. A pin is never derived from the previous one; each
// computation digests the whole sequence again.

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

 private:
  struct Digest;
  std::unique_ptr<Digest> outer_;
  std::string encoded_;
};

}  // namespace pvl
