#include "common/requirements.h"

#include <utility>

#include "common/error.h"
#include "json/enumeration.h"
#include "json/record.h"

namespace pvl {

// --- JSON -------------------------------------------------------------------------

// Tag "type", payload "value"; either order, or the array [tag, payload] (the tag also
// as its index). SUPPORTED and DATASET take no payload or null, PROPERTY a string.
PVL_JSON_DEFINE_ADJACENT(RequirementFlagValue, "type", "value", json::unit("SUPPORTED", "Supported"),
                         json::unit("DATASET", "Dataset"), json::newtype("PROPERTY"));

// "details" is required but may be null (Unknown); whatever does not read as a known
// value is Unknown as well.
PVL_JSON_DEFINE_RECORD(RequirementFlag, json::required("name", &RequirementFlag::name),
                       json::required("details", &RequirementFlag::details));

PVL_JSON_DEFINE_RECORD(Requirements, json::required("optional", &Requirements::optional),
                       json::required("required", &Requirements::required));

PVL_JSON_DEFINE_RECORD(ConsumerRequirements, json::required("optional", &ConsumerRequirements::optional),
                       json::optional("required", &ConsumerRequirements::required));

// Recursive: each level of an expression holds two nesting levels of the document (the
// object and the operand array), so the reader's budget bounds the recursion.
PVL_JSON_DEFINE_ENUM(RequirementExpression, json::newtype("or"), json::newtype("and"),
                     json::newtype("exclusiveOr"), json::newtype("has"));

// --- Model ------------------------------------------------------------------------

RequirementExpression RequirementExpression::any_of(RequirementOperands operands) {
  return RequirementExpression(std::in_place_index<kOr>, std::move(operands));
}

RequirementExpression RequirementExpression::all_of(RequirementOperands operands) {
  return RequirementExpression(std::in_place_index<kAnd>, std::move(operands));
}

RequirementExpression RequirementExpression::exactly_one_of(RequirementOperands operands) {
  return RequirementExpression(std::in_place_index<kExclusiveOr>, std::move(operands));
}

RequirementExpression RequirementExpression::has(RequirementFlag flag) {
  return RequirementExpression(std::in_place_index<kHas>, std::move(flag));
}

const RequirementOperands& RequirementExpression::operands() const {
  switch (kind()) {
    case kOr:
      return std::get<kOr>(*this);
    case kAnd:
      return std::get<kAnd>(*this);
    case kExclusiveOr:
      return std::get<kExclusiveOr>(*this);
    case kHas:
      break;
  }
  throw PVL_FAULT("operands of a `has` requirement expression");
}

const RequirementFlag& RequirementExpression::flag() const {
  if (kind() != kHas) throw PVL_FAULT("flag of a requirement expression that is no `has`");
  return std::get<kHas>(*this);
}

// --- Constructors -----------------------------------------------------------------

namespace {

RequirementFlag flag_with(std::string_view name, RequirementFlagValue value) {
  RequirementFlag flag;
  flag.name = std::string(name);
  flag.details.known = std::move(value);
  return flag;
}

}  // namespace

RequirementFlag supported_requirement_flag(std::string_view name) {
  return flag_with(name, RequirementFlagValue(std::in_place_index<RequirementFlagValue::kSupported>));
}

RequirementFlag dataset_requirement_flag(std::string_view name) {
  return flag_with(name, RequirementFlagValue(std::in_place_index<RequirementFlagValue::kDataset>));
}

RequirementFlag property_requirement_flag(std::string_view name, std::string_view value) {
  return flag_with(name, RequirementFlagValue(std::in_place_index<RequirementFlagValue::kProperty>, value));
}

RequirementFlag matching_data_user_id_format_flag(json::FormatType format) {
  return property_requirement_flag(kMatchingDataUserIdFormatFlag, json::format_type_name(format));
}

RequirementFlag matching_data_user_id_hashing_algorithm_flag(
    std::optional<json::HashingAlgorithm> algorithm) {
  // SHA256_HEX is the only hashing algorithm there is.
  return property_requirement_flag(kMatchingDataUserIdHashingAlgorithmFlag,
                                   algorithm.has_value() ? "SHA256_HEX" : "UNHASHED");
}

// --- Tests ------------------------------------------------------------------------

bool requirement_flags_match(const RequirementFlag& a, const RequirementFlag& b) {
  if (a.details.is_unknown() || b.details.is_unknown()) return false;
  return a.name == b.name && *a.details.known == *b.details.known;
}

namespace {

bool list_contains(const std::vector<RequirementFlag>& list, const RequirementFlag& flag) {
  if (flag.details.is_unknown()) return false;
  for (const RequirementFlag& element : list) {
    if (requirement_flags_match(element, flag)) return true;
  }
  return false;
}

bool provided_has(ProvidedFlags provided, const RequirementFlag& flag) {
  if (flag.details.is_unknown()) return false;
  for (const RequirementFlag* element : provided) {
    if (requirement_flags_match(*element, flag)) return true;
  }
  return false;
}

}  // namespace

bool requirements_contain_optional_flag(const Requirements& requirements, const RequirementFlag& flag) {
  return list_contains(requirements.optional, flag);
}

bool requirements_contain_required_flag(const Requirements& requirements, const RequirementFlag& flag) {
  return list_contains(requirements.required, flag);
}

bool evaluate_requirement_expression(const RequirementExpression& expression, ProvidedFlags provided) {
  switch (expression.kind()) {
    case RequirementExpression::kOr:
      for (const RequirementExpression& operand : expression.operands()) {
        if (evaluate_requirement_expression(operand, provided)) return true;
      }
      return false;
    case RequirementExpression::kAnd:
      for (const RequirementExpression& operand : expression.operands()) {
        if (!evaluate_requirement_expression(operand, provided)) return false;
      }
      return true;
    case RequirementExpression::kExclusiveOr: {
      // Every operand is evaluated; the result needs the exact count up to two.
      std::size_t true_count = 0;
      for (const RequirementExpression& operand : expression.operands()) {
        if (evaluate_requirement_expression(operand, provided)) ++true_count;
      }
      return true_count == 1;
    }
    case RequirementExpression::kHas:
      return provided_has(provided, expression.flag());
  }
  throw PVL_FAULT("requirement expression of no known kind");
}

namespace {

// Whether one flag that a data lab requires is known to the room: it matches one of the
// room's optional flags, or it satisfies on its own (as the only provided flag) one of
// the top-level operands of the room's required expression. A `has` expression is its
// own single top-level operand; an absent expression has none.
bool room_knows_flag(const ConsumerRequirements& consumes, const RequirementFlag& flag) {
  if (list_contains(consumes.optional, flag)) return true;
  if (!consumes.required.has_value()) return false;
  const RequirementFlag* const alone[] = {&flag};
  const RequirementExpression& required = *consumes.required;
  if (required.kind() == RequirementExpression::kHas) return evaluate_requirement_expression(required, alone);
  for (const RequirementExpression& operand : required.operands()) {
    if (evaluate_requirement_expression(operand, alone)) return true;
  }
  return false;
}

}  // namespace

bool check_requirements_satisfied(const ConsumerRequirements& consumes, const Requirements& provides) {
  if (consumes.required.has_value()) {
    std::vector<const RequirementFlag*> provided;
    provided.reserve(provides.required.size() + provides.optional.size());
    for (const RequirementFlag& flag : provides.required) provided.push_back(&flag);
    for (const RequirementFlag& flag : provides.optional) provided.push_back(&flag);
    if (!evaluate_requirement_expression(*consumes.required, provided)) return false;
  }
  for (const RequirementFlag& flag : provides.required) {
    if (!room_knows_flag(consumes, flag)) return false;
  }
  return true;
}

}  // namespace pvl
