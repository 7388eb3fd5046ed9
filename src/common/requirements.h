#pragma once

// The requirement model by which data labs state what they provide and media data rooms
// state what they consume, with its JSON form, the flag constructors, the membership
// tests, the expression evaluator and the compatibility rule.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/codec.h"
#include "json/declare.h"
#include "json/shared_records.h"

namespace pvl {

// The flag names that the compilers build and test (any name reads and writes).
inline constexpr std::string_view kMatchingDataFlag = "MATCHING_DATA";
inline constexpr std::string_view kSegmentsDataFlag = "SEGMENTS_DATA";
inline constexpr std::string_view kDemographicsDataFlag = "DEMOGRAPHICS_DATA";
inline constexpr std::string_view kEmbeddingsDataFlag = "EMBEDDINGS_DATA";
inline constexpr std::string_view kMatchingDataUserIdFormatFlag = "MATCHING_DATA_USER_ID_FORMAT";
inline constexpr std::string_view kMatchingDataUserIdHashingAlgorithmFlag =
    "MATCHING_DATA_USER_ID_HASHING_ALGORITHM";
inline constexpr std::string_view kMultipleMatchingIdFlag = "MULTIPLE_MATCHING_ID";
inline constexpr std::string_view kDropInvalidRowsFlag = "DROP_INVALID_ROWS";

// The content-free kinds of a flag value.
struct RequirementSupported {
  friend bool operator==(const RequirementSupported&, const RequirementSupported&) = default;
};
struct RequirementDataset {
  friend bool operator==(const RequirementDataset&, const RequirementDataset&) = default;
};

// What a flag stands for: a capability (SUPPORTED), a dataset (DATASET) or a property
// with its value (PROPERTY, the text). JSON: {"type": "SUPPORTED"}, {"type": "DATASET"},
// {"type": "PROPERTY", "value": text}, adjacently tagged.
struct RequirementFlagValue : std::variant<RequirementSupported, RequirementDataset, std::string> {
  enum Kind : std::size_t { kSupported = 0, kDataset = 1, kProperty = 2 };
  using variant::variant;
  friend bool operator==(const RequirementFlagValue&, const RequirementFlagValue&) = default;
};
PVL_JSON_DECLARE(RequirementFlagValue);

// A known value, or Unknown for any details value that does not read as one (null, a
// kind this system does not define, any other value). Unknown is written as null and
// takes part in no flag match.
using KnownOrUnknownRequirementFlagValue = json::KnownOrUnknown<RequirementFlagValue>;

struct RequirementFlag {
  std::string name;
  KnownOrUnknownRequirementFlagValue details;
  friend bool operator==(const RequirementFlag&, const RequirementFlag&) = default;
};
PVL_JSON_DECLARE_RECORD(RequirementFlag);

struct Requirements {
  std::vector<RequirementFlag> optional;
  std::vector<RequirementFlag> required;
  friend bool operator==(const Requirements&, const Requirements&) = default;
};
PVL_JSON_DECLARE_RECORD(Requirements);

struct RequirementExpression;
using RequirementOperands = std::vector<RequirementExpression>;

// A condition over flags, externally tagged in JSON: {"or": [...]}, {"and": [...]},
// {"exclusiveOr": [...]} or {"has": flag}. Expressions read from JSON are bounded in
// depth by the reader's nesting budget; everything that walks one recurses to its depth.
struct RequirementExpression
    : std::variant<RequirementOperands, RequirementOperands, RequirementOperands, RequirementFlag> {
  enum Kind : std::size_t { kOr = 0, kAnd = 1, kExclusiveOr = 2, kHas = 3 };
  using variant::variant;

  static RequirementExpression any_of(RequirementOperands operands);
  static RequirementExpression all_of(RequirementOperands operands);
  static RequirementExpression exactly_one_of(RequirementOperands operands);
  static RequirementExpression has(RequirementFlag flag);

  Kind kind() const { return static_cast<Kind>(index()); }
  // The operands of `or`, `and` and `exclusiveOr`; an internal fault for `has`.
  const RequirementOperands& operands() const;
  // The flag of `has`; an internal fault for the other kinds.
  const RequirementFlag& flag() const;

  friend bool operator==(const RequirementExpression&, const RequirementExpression&) = default;
};
PVL_JSON_DECLARE(RequirementExpression);

// What a media room consumes: optional flags, and an expression over what a data lab
// must provide (absent: nothing beyond the optional flags; read from null or a missing
// key, written as null).
struct ConsumerRequirements {
  std::vector<RequirementFlag> optional;
  std::optional<RequirementExpression> required;
  friend bool operator==(const ConsumerRequirements&, const ConsumerRequirements&) = default;
};
PVL_JSON_DECLARE_RECORD(ConsumerRequirements);

// --- Constructors -----------------------------------------------------------------

RequirementFlag supported_requirement_flag(std::string_view name);
RequirementFlag dataset_requirement_flag(std::string_view name);
RequirementFlag property_requirement_flag(std::string_view name, std::string_view value);
// "MATCHING_DATA_USER_ID_FORMAT" with the JSON name of the format.
RequirementFlag matching_data_user_id_format_flag(json::FormatType format);
// "MATCHING_DATA_USER_ID_HASHING_ALGORITHM" with "SHA256_HEX", or "UNHASHED" when the
// matching identifier is not hashed.
RequirementFlag matching_data_user_id_hashing_algorithm_flag(std::optional<json::HashingAlgorithm> algorithm);

// --- Tests ------------------------------------------------------------------------

// The one flag equality of the tests: equal names, both details known and of the same
// kind, and equal texts for PROPERTY. A flag with Unknown details matches nothing, not
// even itself.
bool requirement_flags_match(const RequirementFlag& a, const RequirementFlag& b);

bool requirements_contain_optional_flag(const Requirements& requirements, const RequirementFlag& flag);
bool requirements_contain_required_flag(const Requirements& requirements, const RequirementFlag& flag);

// The flags against which an expression is evaluated, owned by the caller.
using ProvidedFlags = std::span<const RequirementFlag* const>;

// `or` is true at its first true operand (false when empty), `and` false at its first
// false operand (true when empty), `exclusiveOr` true when exactly one operand is true,
// `has` true when a provided flag matches its flag.
bool evaluate_requirement_expression(const RequirementExpression& expression, ProvidedFlags provided);

// Whether a data lab providing `provides` fits a room consuming `consumes`: the room's
// required expression holds on everything the data lab provides, and every flag that
// the data lab itself requires matches one of the room's optional flags or satisfies,
// on its own, one of the top-level operands of the room's required expression.
bool check_requirements_satisfied(const ConsumerRequirements& consumes, const Requirements& provides);

}  // namespace pvl
