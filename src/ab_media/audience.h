#pragma once

// The audiences that AB media participants define: advertiser audiences from the
// advertiser's own data, lookalike audiences grown from a seed, and rule-based audiences
// that filter a source audience and combine it with others. JSON form: an object tagged
// by "kind" ("advertiser", "lookalike", "rulebased") with snake_case keys.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/declare.h"

namespace pvl::ab_media {

// Unit enumerations of audiences read as "name", {"name": null} or {"name": {}} and are
// written as "name".
enum class AudienceStatus : std::uint8_t { Ready, Published, PublishedAsIntermediate };
PVL_JSON_DECLARE(AudienceStatus);

enum class AudienceBooleanOperator : std::uint8_t { And, Or };
PVL_JSON_DECLARE(AudienceBooleanOperator);

enum class AudienceFilterOperator : std::uint8_t {
  ContainsAnyOf,
  ContainsNoneOf,
  ContainsAllOf,
  Empty,
  NotEmpty
};
PVL_JSON_DECLARE(AudienceFilterOperator);

enum class AudienceCombinatorOperator : std::uint8_t { Intersect, Union, Diff };
PVL_JSON_DECLARE(AudienceCombinatorOperator);

// The part of an audience that changes after it is defined.
struct MutableAudienceData {
  std::string name;
  AudienceStatus status = AudienceStatus::Ready;
  std::optional<std::string> created_at;
  friend bool operator==(const MutableAudienceData&, const MutableAudienceData&) = default;
};
PVL_JSON_DECLARE_RECORD(MutableAudienceData);

struct AudienceFilter {
  AudienceFilterOperator op = AudienceFilterOperator::ContainsAnyOf;
  std::string attribute;
  std::optional<std::vector<std::string>> values;
  friend bool operator==(const AudienceFilter&, const AudienceFilter&) = default;
};
PVL_JSON_DECLARE_RECORD(AudienceFilter);

struct AudienceFilters {
  AudienceBooleanOperator boolean_op = AudienceBooleanOperator::And;
  std::vector<AudienceFilter> filters;
  friend bool operator==(const AudienceFilters&, const AudienceFilters&) = default;
};
PVL_JSON_DECLARE_RECORD(AudienceFilters);

// Combines a rule-based audience with the audience named by `source_ref`.
struct AudienceCombinator {
  AudienceCombinatorOperator op = AudienceCombinatorOperator::Intersect;
  std::string source_ref;
  std::optional<AudienceFilters> filters;
  friend bool operator==(const AudienceCombinator&, const AudienceCombinator&) = default;
};
PVL_JSON_DECLARE_RECORD(AudienceCombinator);

struct AdvertiserAudience {
  std::string id;
  std::string audience_type;
  std::optional<std::uint32_t> audience_size;
  std::optional<MutableAudienceData> mutable_data;
  friend bool operator==(const AdvertiserAudience&, const AdvertiserAudience&) = default;
};
PVL_JSON_DECLARE_RECORD(AdvertiserAudience);

struct LookalikeAudience {
  std::string id;
  std::string source_ref;
  std::uint32_t reach = 0;
  std::optional<bool> exclude_seed_audience;
  std::optional<MutableAudienceData> mutable_data;
  friend bool operator==(const LookalikeAudience&, const LookalikeAudience&) = default;
};
PVL_JSON_DECLARE_RECORD(LookalikeAudience);

struct RuleBasedAudience {
  std::string id;
  std::string source_ref;
  std::optional<AudienceFilters> filters;
  std::optional<std::vector<AudienceCombinator>> combine;
  std::optional<MutableAudienceData> mutable_data;
  friend bool operator==(const RuleBasedAudience&, const RuleBasedAudience&) = default;
};
PVL_JSON_DECLARE_RECORD(RuleBasedAudience);

struct Audience : std::variant<AdvertiserAudience, LookalikeAudience, RuleBasedAudience> {
  enum Kind : std::size_t { kAdvertiser = 0, kLookalike = 1, kRuleBased = 2 };
  using variant::variant;
  Kind kind() const { return static_cast<Kind>(index()); }
  const std::string& id() const;
  bool is_lookalike() const { return kind() == kLookalike; }
  // The audience with its mutable data removed.
  Audience without_mutable_data() const;
  friend bool operator==(const Audience&, const Audience&) = default;
};
PVL_JSON_DECLARE(Audience);

// Reads one whole JSON text as one audience (only whitespace may follow).
Audience read_audience_json(std::string_view text);

// The payload that asks a data room for one audience: the target's id and the
// audiences needed to build it.
struct RequestedAudiencePayload {
  std::string target_ref;
  std::vector<Audience> audiences;
  friend bool operator==(const RequestedAudiencePayload&, const RequestedAudiencePayload&) = default;
};
PVL_JSON_DECLARE_RECORD(RequestedAudiencePayload);

}  // namespace pvl::ab_media
