#pragma once

// Types declared only for the tests: one of every declaration form the codec offers.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/codec.h"
#include "json/declare.h"
#include "json/shared_records.h"

namespace pvl::json_test {

// Every presence policy.
struct Sample {
  std::string name;
  std::optional<std::uint64_t> size;
  std::optional<float> ratio;
  std::uint32_t limit = 0;
  std::vector<std::string> tags;
  friend bool operator==(const Sample&, const Sample&) = default;
};
PVL_JSON_DECLARE_RECORD(Sample);

// Unit, newtype and empty-tuple variants.
struct Azure {
  friend bool operator==(const Azure&, const Azure&) = default;
};
struct RezozezDsp {
  friend bool operator==(const RezozezDsp&, const RezozezDsp&) = default;
};
struct ConnectorKind : std::variant<std::string, Azure, RezozezDsp> {
  using variant::variant;
};
PVL_JSON_DECLARE(ConnectorKind);

// A version-keyed document.
struct RoomV0 {
  std::string id;
  friend bool operator==(const RoomV0&, const RoomV0&) = default;
};
PVL_JSON_DECLARE_RECORD(RoomV0);
struct RoomV1 {
  std::string id;
  bool flag = false;
  friend bool operator==(const RoomV1&, const RoomV1&) = default;
};
PVL_JSON_DECLARE_RECORD(RoomV1);
struct Room : std::variant<RoomV0, RoomV1> {
  using variant::variant;
};
PVL_JSON_DECLARE(Room);

// Seventeen- and sixteen-member compute records in an untagged known-or-unknown member.
struct ComputeV0 : json::MediaCompute {};
PVL_JSON_DECLARE_RECORD(ComputeV0);
struct ComputeV2 : json::MediaCompute {};
PVL_JSON_DECLARE_RECORD(ComputeV2);
struct Compute : std::variant<ComputeV0, ComputeV2> {
  using variant::variant;
};
PVL_JSON_DECLARE(Compute);
struct Dcr {
  std::string id;
  json::KnownOrUnknown<Compute> compute;
};
PVL_JSON_DECLARE_RECORD(Dcr);

// Adjacent tagging.
struct Supported {
  friend bool operator==(const Supported&, const Supported&) = default;
};
struct Dataset {
  friend bool operator==(const Dataset&, const Dataset&) = default;
};
struct FlagValue : std::variant<Supported, Dataset, std::string> {
  using variant::variant;
};
PVL_JSON_DECLARE(FlagValue);

// Internal tagging.
struct Advertiser {
  std::string id;
  std::optional<std::uint32_t> audience_size;
  friend bool operator==(const Advertiser&, const Advertiser&) = default;
};
PVL_JSON_DECLARE_RECORD(Advertiser);
struct Lookalike {
  std::string id;
  std::uint32_t reach = 0;
  friend bool operator==(const Lookalike&, const Lookalike&) = default;
};
PVL_JSON_DECLARE_RECORD(Lookalike);
struct Audience : std::variant<Advertiser, Lookalike> {
  using variant::variant;
};
PVL_JSON_DECLARE(Audience);

// Records that state their own rule for values skipped under keys they do not define: a
// free whole holding a plain record (which follows it) and a counted part.
struct CountedPart {
  std::string id;
  friend bool operator==(const CountedPart&, const CountedPart&) = default;
};
PVL_JSON_DECLARE_RECORD(CountedPart);
struct FreeWhole {
  std::optional<RoomV0> plain;
  std::optional<CountedPart> counted;
  friend bool operator==(const FreeWhole&, const FreeWhole&) = default;
};
PVL_JSON_DECLARE_RECORD(FreeWhole);

}  // namespace pvl::json_test
