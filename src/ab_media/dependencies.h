#pragma once

// What an audience depends on: lookalike audiences on their seed, rule-based audiences
// on their source and on the sources of their combinators. From these links the client
// learns which audiences must be built before a target, whether a lookalike model is
// involved, and which audiences each requested-audience payload must carry.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ab_media/audience.h"

namespace pvl::ab_media {

// The publisher's whole user base: a valid source that names no audience of the list.
inline constexpr std::string_view kAllPublisherUsers = "ALL_PUBLISHER_USERS";

// The ids of every audience that `target_ref` depends on, directly or through others,
// sorted by id; without the target itself, the publisher's user base and `stop_id`
// (whose own dependencies are not followed). Before the walk, every reference reachable
// from an audience that no source names must resolve. Fails with "Audience with id '<id>'
// not found", "Node with id '<target>' cannot be referenced" (the target reached again
// below itself) or "Audience with id '<id>' is part of a reference cycle" (a loop that
// does not pass through the target). Linear in the audiences and their references.
std::vector<std::string> collect_audience_dependencies(
    std::string_view target_ref, std::span<const Audience> audiences,
    std::optional<std::string_view> stop_id = std::nullopt);

// Whether the target or anything it depends on is a lookalike audience.
bool audience_depends_on_lookalike_audience(std::string_view target_ref, std::span<const Audience> audiences);

// The payloads of a request for `target_ref`: without a lookalike audience one payload
// with the target and everything it needs; with one (the lookalike of lowest id when
// there are several), `generate` builds its seed and `lal` the rest. Audiences in a
// payload are sorted by id and carry no mutable data.
struct ParameterPayloads {
  RequestedAudiencePayload generate;
  std::optional<RequestedAudiencePayload> lal;
};
ParameterPayloads build_parameter_payloads(std::string_view target_ref, std::span<const Audience> audiences);

// {"generate": payload, "lal": payload or null}, compact.
std::string write_parameter_payloads_json(const ParameterPayloads& payloads);

}  // namespace pvl::ab_media
