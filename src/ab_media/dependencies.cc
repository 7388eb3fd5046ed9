/*
 * Resolves which audiences a target audience is built from and packs them into payloads. A list of
 * audiences is first indexed by id, then an iterative depth-first walk follows the references and
 * rejects missing ids, loops and references back to the target. The public functions share that
 * path through dependency_ids and differ in what they do with the ids found. Ids are handled as
 * string views into the caller's audiences and target id until the results are copied out, so
 * those inputs must outlive the index and the walks.
 */
#include "ab_media/dependencies.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>

#include "common/error.h"
#include "json/codec.h"
#include "json/writer.h"

namespace pvl::ab_media {

namespace {

Error not_found(std::string_view id) {
  return Error("Audience with id '" + std::string(id) + "' not found");
}

// The references of an audience, in order: a lookalike's seed; a rule-based audience's
// source, then the source of each combinator.
std::vector<std::string_view> references_of(const Audience& audience) {
  // An advertiser audience has no references and leaves this empty. The views point into
  // `audience`.
  std::vector<std::string_view> out;
  if (const auto* lookalike = std::get_if<LookalikeAudience>(&audience)) {
    out.push_back(lookalike->source_ref);
  } else if (const auto* rule_based = std::get_if<RuleBasedAudience>(&audience)) {
    out.push_back(rule_based->source_ref);
    if (rule_based->combine.has_value()) {
      for (const auto& combinator : *rule_based->combine) out.push_back(combinator.source_ref);
    }
  }
  return out;
}

// The audiences of one list by id; a later audience replaces an earlier one of the same
// id. Ids in first-appearance order keep every walk over the list deterministic.
struct AudienceIndex {
  std::unordered_map<std::string_view, const Audience*> by_id;
  std::vector<std::string_view> ids;

  explicit AudienceIndex(std::span<const Audience> audiences) {
    by_id.reserve(audiences.size());
    for (const auto& audience : audiences) {
      // For a repeated id the map keeps its first key and takes the new pointer, and `inserted` is
      // false, so `ids` lists the id once. Two audiences "a" give one entry that points to the
      // second.
      auto [it, inserted] = by_id.insert_or_assign(audience.id(), &audience);
      if (inserted) ids.push_back(it->first);
    }
  }
  const Audience* find(std::string_view id) const {
    const auto it = by_id.find(id);
    return it == by_id.end() ? nullptr : it->second;
  }
};

// Depth-first walk over references, iterative. Each audience is entered once: one met
// again while it is still being walked closes a loop, one met again after its walk
// ended has nothing new to give.
class Walk {
 public:
  // An id without a state has not been entered yet. Open means that its frame is still on the
  // stack.
  enum class State : std::uint8_t { Open, Done };

  explicit Walk(const AudienceIndex& index) : index_(index) {}

  // Walks from `start`. `target` (when set) may not be reached again below itself;
  // `stop` is neither entered nor reported. Entered ids go to `found` when it is set.
  void run(std::string_view start, std::optional<std::string_view> target,
           std::optional<std::string_view> stop, std::vector<std::string_view>* found) {
    if (!enter(start, start, target, stop, found)) return;
    while (!stack_.empty()) {
      // This reference is valid until the next push, since enter() may grow the stack and move the
      // frames. That is why the reference id is copied and `next` advanced before the call, and
      // `frame` is not touched afterwards.
      Frame& frame = stack_.back();
      if (frame.next == frame.references.size()) {
        // Marked before the pop, which destroys the frame that holds the id.
        state_[frame.id] = State::Done;
        stack_.pop_back();
        continue;
      }
      const std::string_view reference = frame.references[frame.next++];
      enter(reference, start, target, stop, found);
    }
  }

 private:
  struct Frame {
    std::string_view id;
    std::vector<std::string_view> references;
    std::size_t next = 0;
  };

  bool enter(std::string_view id, std::string_view start, std::optional<std::string_view> target,
             std::optional<std::string_view> stop, std::vector<std::string_view>* found) {
    // Checked before the lookup, so this id needs no audience in the list and ends the path.
    if (id == kAllPublisherUsers) return false;
    const Audience* audience = index_.find(id);
    if (audience == nullptr) throw not_found(id);
    // The start is exempt from the target check just once, while the stack is empty. When it is
    // met again below itself, its own frame is still there and the check applies.
    const bool starting = stack_.empty() && id == start;
    // Comes before the state check, so a loop through the target gets this message rather than the
    // cycle message: with target A, A to B to A stops here.
    if (!starting && target.has_value() && id == *target) {
      throw Error("Node with id '" + std::string(*target) + "' cannot be referenced");
    }
    if (stop.has_value() && id == *stop) return false;
    const auto seen = state_.find(id);
    if (seen != state_.end()) {
      // The open frames are the path from the start to here, so meeting an open id closes a loop.
      // A finished one is harmless: if T refers to A and B, and A also refers to B, the second
      // meeting with B just returns.
      if (seen->second == State::Open) {
        throw Error("Audience with id '" + std::string(id) + "' is part of a reference cycle");
      }
      return false;
    }
    state_.emplace(id, State::Open);
    if (found != nullptr) found->push_back(id);
    stack_.push_back(Frame{id, references_of(*audience)});
    return true;
  }

  const AudienceIndex& index_;
  std::unordered_map<std::string_view, State> state_;
  std::vector<Frame> stack_;
};

// Every reference reachable from an audience that no source names must resolve.
void check_references(const AudienceIndex& index, std::span<const Audience> audiences) {
  // Sources named by combinators are not collected, so an audience named by combinators alone is
  // also a starting point. The walk itself does follow combinator sources.
  std::unordered_set<std::string_view> referenced;
  for (const auto& audience : audiences) {
    if (const auto* lookalike = std::get_if<LookalikeAudience>(&audience))
      referenced.insert(lookalike->source_ref);
    if (const auto* rule_based = std::get_if<RuleBasedAudience>(&audience)) {
      referenced.insert(rule_based->source_ref);
    }
  }
  // One walk serves all starting points, so its states carry over and shared parts are not walked
  // twice. A missing id anywhere on these paths fails the request, even if the target does not
  // depend on it.
  Walk walk(index);
  for (const std::string_view id : index.ids) {
    if (!referenced.contains(id)) walk.run(id, std::nullopt, std::nullopt, nullptr);
  }
}

std::vector<std::string_view> dependency_ids(const AudienceIndex& index, std::span<const Audience> audiences,
                                             std::string_view target_ref,
                                             std::optional<std::string_view> stop_id) {
  check_references(index, audiences);
  std::vector<std::string_view> found;
  // A new walk, because the states left by the reference check would make it skip what was already
  // seen. Passing the target as both start and target forbids any reference back to it.
  Walk(index).run(target_ref, target_ref, stop_id, &found);
  // The walk reports its start as well, and an audience is not its own dependency. Callers that
  // need the target add it back.
  std::erase(found, target_ref);
  return found;
}

// Copies of the audiences named by `ids` without their mutable data, sorted by id.
std::vector<Audience> payload_audiences(const AudienceIndex& index, std::vector<std::string_view> ids) {
  // Sorting puts equal ids side by side, which std::unique relies on. Callers may pass duplicates,
  // as build_parameter_payloads does when the target is itself the pivot.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::vector<Audience> out;
  out.reserve(ids.size());
  for (const std::string_view id : ids) {
    const Audience* audience = index.find(id);
    if (audience == nullptr) throw not_found(id);
    out.push_back(audience->without_mutable_data());
  }
  return out;
}

void write_payload(json::Writer& writer, const RequestedAudiencePayload& payload) {
  json::ObjectWriter object(writer);
  object.key("target_ref").string(payload.target_ref);
  json::write(object.key("audiences"), payload.audiences);
  object.close();
}

}  // namespace

std::vector<std::string> collect_audience_dependencies(std::string_view target_ref,
                                                       std::span<const Audience> audiences,
                                                       std::optional<std::string_view> stop_id) {
  const AudienceIndex index(audiences);
  std::vector<std::string_view> ids = dependency_ids(index, audiences, target_ref, stop_id);
  std::sort(ids.begin(), ids.end());
  // Copies the views into strings, so the result does not depend on the caller's audiences.
  return {ids.begin(), ids.end()};
}

bool audience_depends_on_lookalike_audience(std::string_view target_ref,
                                            std::span<const Audience> audiences) {
  const AudienceIndex index(audiences);
  std::vector<std::string_view> ids = dependency_ids(index, audiences, target_ref, std::nullopt);
  // The target counts too, so a lookalike target gives true even if it refers to no other
  // lookalike.
  ids.push_back(target_ref);
  std::sort(ids.begin(), ids.end());
  for (const std::string_view id : ids) {
    const Audience* audience = index.find(id);
    if (audience == nullptr) throw Error("Audience with id '" + std::string(id) + "' does not exist");
    if (audience->is_lookalike()) return true;
  }
  return false;
}

// Splits the build at one lookalike audience, the pivot. What its seed needs goes into `generate`,
// and the pivot with the remaining path to the target goes into `lal`. For R built on lookalike L
// with seed S, `generate` targets S and holds S, and `lal` targets R and holds L and R.
ParameterPayloads build_parameter_payloads(std::string_view target_ref, std::span<const Audience> audiences) {
  const AudienceIndex index(audiences);
  std::vector<std::string_view> ids = dependency_ids(index, audiences, target_ref, std::nullopt);
  ids.push_back(target_ref);
  std::sort(ids.begin(), ids.end());
  const LookalikeAudience* pivot = nullptr;
  for (const std::string_view id : ids) {
    const Audience* audience = index.find(id);
    if (audience == nullptr) throw not_found(id);
    // The pivot is the first lookalike in id order, not the nearest to the target, so the choice
    // does not depend on the order of the list.
    pivot = std::get_if<LookalikeAudience>(audience);
    if (pivot != nullptr) break;
  }
  ParameterPayloads out;
  if (pivot == nullptr) {
    // Without a lookalike one payload holds the target and all its dependencies, and `lal` stays
    // unset.
    out.generate = {std::string(target_ref), payload_audiences(index, std::move(ids))};
    return out;
  }
  std::vector<std::string_view> seed = dependency_ids(index, audiences, pivot->source_ref, std::nullopt);
  seed.push_back(pivot->source_ref);
  // The walk stops at the pivot, so the seed's audiences are left out here unless another path
  // from the target reaches them. The pivot is not reported either, hence the push below.
  std::vector<std::string_view> rest =
      dependency_ids(index, audiences, target_ref, std::string_view(pivot->id));
  rest.push_back(pivot->id);
  rest.push_back(target_ref);
  out.generate = {pivot->source_ref, payload_audiences(index, std::move(seed))};
  out.lal = RequestedAudiencePayload{std::string(target_ref), payload_audiences(index, std::move(rest))};
  return out;
}

std::string write_parameter_payloads_json(const ParameterPayloads& payloads) {
  json::Writer writer;
  json::ObjectWriter object(writer);
  write_payload(object.key("generate"), payloads.generate);
  if (payloads.lal.has_value()) {
    write_payload(object.key("lal"), *payloads.lal);
  } else {
    // The key is written even when there is no second payload, with null as its value.
    object.key("lal").null();
  }
  object.close();
  return writer.take();
}

}  // namespace pvl::ab_media
