#pragma once

// The commit compile context that every family of data-science rooms keeps between
// compiles, over the family's commit and node records, and the steps of a commit compile
// that do not depend on the family: finding the state a commit's history pin names,
// granting a permission to a participant, and recording an applied commit with its pin.
//
// The context is a value. Each copy behaves as a deep copy: nothing that one copy does
// later reaches another. Its maps and lists are SharedMap and SharedList, whose entries
// never change once stored, so a copy costs a few pointers whatever the history's length,
// and a commit adds O(log n) new tree nodes per change instead of copying the room. A
// participant's permission list is a SharedAppendList: a grant adds one cell and shares
// the rest with every state that holds the list, so a user who is granted something in
// every commit costs the same per commit as a new user. The participants of past states
// (what a commit written against an older pin reads) are kept as one record per change,
// under the user and the state it was made in, not as a map of every participant per
// state. The history pin runs incrementally (HistoryDigest): each applied commit is
// encoded and digested once.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/history_pin.h"
#include "common/shared_map.h"
#include "data_science/enclave_specifications.h"
#include "data_science/participants.h"
#include "wire/messages/commit.h"

namespace pvl::data_science {

// A participant as contexts hold it. The record never changes once stored; a grant makes
// a new record whose permission list shares every entry with the old one.
struct SharedParticipant {
  std::string user;
  SharedAppendList<ParticipantPermission> permissions;

  static SharedParticipant of(const Participant& participant) {
    return {.user = participant.user,
            .permissions = SharedAppendList<ParticipantPermission>::of(participant.permissions)};
  }
  friend bool operator==(const SharedParticipant&, const SharedParticipant&) = default;
};

// Participants by user; a user given twice keeps the later record.
using SharedParticipantsByUser = SharedMap<std::string, SharedParticipant>;

// The record a user holds from the state `position` on (k: after the k-th applied
// commit). `user` views the user of the record stored under the key, which lives as long
// as the entry.
struct ParticipantStateKey {
  std::string_view user;
  std::size_t position = 0;
};
struct ParticipantStateOrder {
  using is_transparent = void;
  bool operator()(const ParticipantStateKey& a, const ParticipantStateKey& b) const {
    const int order = a.user.compare(b.user);
    return order < 0 || (order == 0 && a.position < b.position);
  }
};
// Every record a commit gave a user, by user and then state.
using SharedParticipantStates = SharedMap<ParticipantStateKey, SharedParticipant, ParticipantStateOrder>;

// A history pin as the index of applied commits orders it: its first eight bytes as a
// number, held in the tree node, and the whole pin, viewed in the record stored under the
// key. Pins are digests, so two of them almost always differ in those eight bytes: a
// lookup compares numbers on its way down instead of reading a pin stored elsewhere at
// every level.
struct HistoryPinKey {
  std::uint64_t head = 0;
  std::string_view pin;

  explicit HistoryPinKey(std::string_view pin_) : pin(pin_) {
    for (std::size_t i = 0; i < 8 && i < pin.size(); ++i) {
      head = head << 8 | static_cast<unsigned char>(pin[i]);
    }
  }
};
struct HistoryPinOrder {
  bool operator()(const HistoryPinKey& a, const HistoryPinKey& b) const {
    return a.head != b.head ? a.head < b.head : a.pin < b.pin;
  }
};

template <class Node>
using SharedNodesById = SharedMap<std::string, Node>;

// One compiled commit: the high-level commit and the pin of the state after it. The
// commit compiled to is not kept: its digest is in the context's running history digest,
// and a copy would grow with the permission lists it carries.
template <class Commit>
struct AppliedCommitRecord {
  std::shared_ptr<const Commit> commit;  // the high-level commit, unchanged; its node is in `nodes`
  std::string history_pin;               // 32 bytes: the state after it
  std::size_t position = 0;              // k for the k-th applied commit (the state after it)
  friend bool operator==(const AppliedCommitRecord& a, const AppliedCommitRecord& b) {
    return (a.commit == b.commit || (a.commit != nullptr && b.commit != nullptr && *a.commit == *b.commit)) &&
           a.history_pin == b.history_pin && a.position == b.position;
  }
};

// Where a user stands in the participant list: the first entry (the one commits extend)
// and the last (the one the by-user maps show). They differ only for a user whom the
// configuration lists more than once.
struct ParticipantPositions {
  std::size_t first = 0;
  std::size_t last = 0;
  friend bool operator==(const ParticipantPositions&, const ParticipantPositions&) = default;
};

template <class Commit, class Node>
struct SharedCommitCompileContext {
  // The room's current participants, in order; commits append new users and grant
  // analyst permissions at the end of existing users' lists.
  SharedList<SharedParticipant> participants;
  SharedList<AppliedCommitRecord<Commit>> applied_commits;  // oldest first
  SharedNodesById<Node> nodes;                    // the configuration's nodes and every committed node
  // The scripting specification that the room's one Snowflake environment is built on:
  // that of the room's first Snowflake import (in the configuration's node order, then
  // commit by commit); none while the room has no Snowflake import. A commit that adds an
  // import learns from it, without a walk of the room, whether the environment is there
  // and whether the import may share it.
  std::optional<std::string> snowflake_environment;
  WorkerProtocols enclave_specifications;         // worker protocol by specification id (a handful)
  SharedParticipantsByUser initial_participants;  // the initial configuration's participants
  bool enable_development = false;
  bool interactive = false;

  // Indexes kept beside the members above, so that a commit costs no scan of the room:
  SharedMap<std::string, ParticipantPositions> participant_positions;  // by user
  // The records that commits gave users, as the participants of a state show them: a
  // user's record at state k is the latest one here up to k, else the initial one.
  SharedParticipantStates participant_states;
  // The applied commits by history pin, each key viewing the pin of its record. A room
  // compile indexes its commits once, at its end or when a commit names an older pin (a
  // digest's random place in the tree costs a cache miss per level, commit after commit);
  // until then they wait in `unindexed`, which every compile leaves empty.
  SharedMap<HistoryPinKey, AppliedCommitRecord<Commit>, HistoryPinOrder> applied_by_pin;
  std::vector<std::shared_ptr<const AppliedCommitRecord<Commit>>> unindexed;
  HistoryDigest history;    // the applied commits' digest; started by the first commit
  std::string room_id;      // the data room id (bytes) that the applied commits name
  std::string initial_pin;  // the pin of the initial state, once the first commit is applied

  friend bool operator==(const SharedCommitCompileContext&, const SharedCommitCompileContext&) = default;
};

// Appends `participant` to the list of `context`, as the configuration lists it.
template <class Context>
void add_configuration_participant(Context& context, const Participant& participant) {
  const std::size_t position = context.participants.size();
  auto record = std::make_shared<const SharedParticipant>(SharedParticipant::of(participant));
  context.participants.push_back_shared(record);
  const ParticipantPositions* known = context.participant_positions.find(participant.user);
  const std::size_t first = known == nullptr ? position : known->first;
  context.participant_positions.insert_or_assign(participant.user,
                                                 ParticipantPositions{.first = first, .last = position});
  context.initial_participants.insert_or_assign_shared(participant.user, std::move(record));
}

// Stores `record` as what its user holds from the state after the commit being compiled.
template <class Context>
void add_participant_state(Context& context, const std::shared_ptr<const SharedParticipant>& record) {
  context.participant_states.insert_or_assign_shared(
      ParticipantStateKey{.user = record->user, .position = context.applied_commits.size() + 1}, record);
}

// The first entry of `user` with `permission` appended, or a new participant holding
// only `permission` appended to the list. Returns the record now stored and whether the
// user was a participant before. Costs O(log n) in the number of participants and
// records, and O(1) in the user's permissions, whatever states share the user's list.
// The record is what the participants of the state after the commit being compiled show
// for the user, unless the configuration lists the user more than once (states then show
// the last entry, which commits leave as it was).
struct GrantedParticipant {
  std::shared_ptr<const SharedParticipant> record;
  bool existed = false;
};
template <class Context>
GrantedParticipant grant_permission(Context& context, const std::string& user,
                                    ParticipantPermission permission) {
  if (const ParticipantPositions* at = context.participant_positions.find(user)) {
    SharedParticipant extended = context.participants[at->first];
    extended.permissions.push_back(std::move(permission));
    auto record = std::make_shared<const SharedParticipant>(std::move(extended));
    context.participants.set_shared(at->first, record);
    if (at->first == at->last) add_participant_state(context, record);
    return {.record = std::move(record), .existed = true};
  }
  const std::size_t position = context.participants.size();
  SharedParticipant added{.user = user, .permissions = {}};
  added.permissions.push_back(std::move(permission));
  auto record = std::make_shared<const SharedParticipant>(std::move(added));
  context.participants.push_back_shared(record);
  context.participant_positions.insert_or_assign(user,
                                                 ParticipantPositions{.first = position, .last = position});
  add_participant_state(context, record);
  return {.record = std::move(record), .existed = false};
}

// Where a commit's history pin stands in the known history of a room.
struct PinnedState {
  // 0: the initial state; k: the state after the k-th applied commit.
  std::size_t position = 0;
  bool latest = false;
};

// Adds the applied commits waiting in `unindexed` to the index by pin.
template <class Context>
void index_applied_commits(Context& context) {
  if (context.unindexed.empty()) return;
  if (context.applied_by_pin.empty()) {
    using Index = decltype(context.applied_by_pin);
    std::vector<std::pair<HistoryPinKey, typename Index::ValuePtr>> entries;
    entries.reserve(context.unindexed.size());
    for (auto& record : context.unindexed) {
      const HistoryPinKey key(record->history_pin);  // before the record moves
      entries.emplace_back(key, std::move(record));
    }
    context.applied_by_pin = Index::from_entries(std::move(entries));
  } else {
    for (auto& record : context.unindexed) {
      // Two states with one pin would take a collision of SHA-256; the later one is kept.
      const HistoryPinKey key(record->history_pin);  // before the record moves
      context.applied_by_pin.insert_or_assign_shared(key, std::move(record));
    }
  }
  decltype(context.unindexed)().swap(context.unindexed);
}

// Finds `pin` among the initial pin of the room `room_id` and the pins of the applied
// commits; none when it is not 32 bytes or not there. The latest pin, the usual case, is
// found without a lookup; another one first completes the index.
template <class Context>
std::optional<PinnedState> find_history_pin(Context& context, std::string_view pin,
                                            std::string_view room_id) {
  if (pin.size() != kHistoryPinSize) return std::nullopt;
  const std::size_t applied = context.applied_commits.size();
  if (applied == 0) {
    if (pin == HistoryDigest(room_id).pin()) return PinnedState{.position = 0, .latest = true};
    return std::nullopt;
  }
  if (pin == context.history.pin()) return PinnedState{.position = applied, .latest = true};
  if (pin == context.initial_pin) return PinnedState{.position = 0, .latest = false};
  index_applied_commits(context);
  const auto* record = context.applied_by_pin.find(HistoryPinKey(pin));
  if (record == nullptr) return std::nullopt;
  return PinnedState{.position = record->position, .latest = record->position == applied};
}

// The record of `user` among the participants of the state at `position` (0: the
// initial configuration's); nullptr when the user was no participant then. O(log n).
template <class Context>
std::shared_ptr<const SharedParticipant> participant_at_state(const Context& context, std::size_t position,
                                                              std::string_view user) {
  if (position > 0) {
    auto [key, record] = context.participant_states.find_floor_shared(ParticipantStateKey{user, position});
    if (key != nullptr && key->user == user) return record;
  }
  return context.initial_participants.find_shared(user);
}

// The body of a length-delimited encoding: the bytes after its length prefix.
inline std::string_view length_delimited_body(std::string_view encoded) {
  std::size_t prefix = 0;
  while (prefix < encoded.size() && (static_cast<unsigned char>(encoded[prefix]) & 0x80) != 0) ++prefix;
  return encoded.substr(prefix < encoded.size() ? prefix + 1 : encoded.size());
}

// Records `commit`, compiled to the commit whose length-delimited encoding is `encoded`,
// as the latest applied commit: its pin continues the history's digest (started with
// `room_id` by the first commit). The commit waits in `unindexed` for its compile to
// call index_applied_commits.
template <class Context, class Commit>
void record_applied_commit(Context& context, std::string_view room_id, std::shared_ptr<const Commit> commit,
                           std::string_view encoded) {
  if (!context.history.started()) {
    context.history = HistoryDigest(room_id);
    context.room_id = std::string(room_id);
    context.initial_pin = context.history.pin();
  }
  context.history = context.history.extended_by_body(length_delimited_body(encoded));
  auto record = std::make_shared<const AppliedCommitRecord<Commit>>(AppliedCommitRecord<Commit>{
      .commit = std::move(commit), .history_pin = context.history.pin(), .position = context.applied_commits.size() + 1});
  context.applied_commits.push_back_shared(record);
  context.unindexed.push_back(std::move(record));
}

}  // namespace pvl::data_science
