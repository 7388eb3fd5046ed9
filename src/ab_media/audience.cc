/*
 * Maps audiences and their parts between JSON and C++ values. Enumerations go through one shared
 * reader that turns a name into a position, and the macro below builds the read and write
 * functions around it. Structs are described by tables of keys and member pointers, and the
 * audience itself picks its alternative by the "kind" key. The order of names and tags in these
 * tables is tied to the order of enumerators and variant alternatives in the header, so both sides
 * must change together.
 */
#include "ab_media/audience.h"

#include "json/document.h"
#include "json/enumeration.h"
#include "json/record.h"

namespace pvl::ab_media {

namespace {

// A unit enumeration of the audience records: the name as a string, or an object with
// the name as its single key whose value is null or an empty object. Audiences are
// always buffered before their fields are read, so the text form reads through a
// buffered value too.
std::size_t read_audience_enum(const json::Value& value, std::span<const std::string_view> names) {
  std::size_t index = 0;
  // Sets `index` to the position of the name in `names` and hands back the value stored under it,
  // if there is one. No value and null are both accepted as a plain name.
  const json::Value* content = json::read_enum_head(value, names, index);
  if (content == nullptr || content->is_null()) return index;
  if (content->kind() == json::Value::Kind::Object && content->as_object().empty()) return index;
  // Anything else under the name is refused, for example {"ready": 1} or {"ready": {"x": 1}}.
  throw json::invalid_type(json::describe(*content), "unit");
}

}  // namespace

// The position of a name in the list is the numeric value of its enumerator, cast in both
// directions without a further check. The reader overload first takes the whole value from the
// reader and then uses the buffered overload, so both accept the same forms.
#define PVL_AB_AUDIENCE_ENUM(Type, ...)                                 \
  namespace {                                                           \
  constexpr std::string_view k##Type##Names[] = {__VA_ARGS__};          \
  }                                                                     \
  void json_read(const json::Value& value, Type& out) {                 \
    out = static_cast<Type>(read_audience_enum(value, k##Type##Names)); \
  }                                                                     \
  void json_read(json::Reader& reader, Type& out) {                     \
    json_read(reader.value(), out);                                     \
  }                                                                     \
  void json_write(json::Writer& writer, const Type& value) {            \
    writer.string(k##Type##Names[static_cast<std::size_t>(value)]);     \
  }

// Names follow the enumerators' declaration order: "published_as_intermediate" is at position 2,
// which is PublishedAsIntermediate. Inserting an enumerator in the middle without its name here
// would shift the later ones.
PVL_AB_AUDIENCE_ENUM(AudienceStatus, "ready", "published", "published_as_intermediate")
PVL_AB_AUDIENCE_ENUM(AudienceBooleanOperator, "and", "or")
PVL_AB_AUDIENCE_ENUM(AudienceFilterOperator, "contains_any_of", "contains_none_of", "contains_all_of",
                     "empty", "not_empty")
PVL_AB_AUDIENCE_ENUM(AudienceCombinatorOperator, "intersect", "union", "diff")

#undef PVL_AB_AUDIENCE_ENUM

PVL_JSON_DEFINE_RECORD(MutableAudienceData, json::required("name", &MutableAudienceData::name),
                       json::required("status", &MutableAudienceData::status),
                       json::optional("created_at", &MutableAudienceData::created_at));

// The JSON key "operator" is a C++ keyword, so the member behind it is `op`. The same holds for
// "mutable" and `mutable_data` in the audience records.
PVL_JSON_DEFINE_RECORD(AudienceFilter, json::required("operator", &AudienceFilter::op),
                       json::required("attribute", &AudienceFilter::attribute),
                       json::optional("values", &AudienceFilter::values));

PVL_JSON_DEFINE_RECORD(AudienceFilters, json::required("boolean_op", &AudienceFilters::boolean_op),
                       json::required("filters", &AudienceFilters::filters));

// `filters` here belongs to the combined source, apart from the filters that the rule-based
// audience itself carries.
PVL_JSON_DEFINE_RECORD(AudienceCombinator, json::required("operator", &AudienceCombinator::op),
                       json::required("source_ref", &AudienceCombinator::source_ref),
                       json::optional("filters", &AudienceCombinator::filters));

// The variants' record names make the texts "struct variant Audience::Advertiser with 4
// elements". The size of an advertiser audience may also be cut off the end of the
// array form (it then stays unset); its other optional fields may not.
PVL_JSON_DEFINE_RECORD_AS(AdvertiserAudience,
                          json::record<AdvertiserAudience>(
                              "variant Audience::Advertiser", json::required("id", &AdvertiserAudience::id),
                              json::required("audience_type", &AdvertiserAudience::audience_type),
                              json::defaulted("audience_size", &AdvertiserAudience::audience_size,
                                              std::optional<std::uint32_t>{}),
                              json::optional("mutable", &AdvertiserAudience::mutable_data)));

// No member is `defaulted` here, unlike the advertiser's size, so the array form may not leave off
// its tail.
PVL_JSON_DEFINE_RECORD_AS(LookalikeAudience,
                          json::record<LookalikeAudience>(
                              "variant Audience::Lookalike", json::required("id", &LookalikeAudience::id),
                              json::required("source_ref", &LookalikeAudience::source_ref),
                              json::required("reach", &LookalikeAudience::reach),
                              json::optional("exclude_seed_audience",
                                             &LookalikeAudience::exclude_seed_audience),
                              json::optional("mutable", &LookalikeAudience::mutable_data)));

PVL_JSON_DEFINE_RECORD_AS(RuleBasedAudience,
                          json::record<RuleBasedAudience>(
                              "variant Audience::RuleBased", json::required("id", &RuleBasedAudience::id),
                              json::required("source_ref", &RuleBasedAudience::source_ref),
                              json::optional("filters", &RuleBasedAudience::filters),
                              json::optional("combine", &RuleBasedAudience::combine),
                              json::optional("mutable", &RuleBasedAudience::mutable_data)));

// The tags stand in the order of the variant's alternatives and of Audience::Kind: 0 advertiser, 1
// lookalike, 2 rulebased. Reordering one of the three would pair a tag with the wrong record.
PVL_JSON_DEFINE_INTERNAL(Audience, "kind", json::newtype("advertiser"), json::newtype("lookalike"),
                         json::newtype("rulebased"));

PVL_JSON_DEFINE_RECORD(RequestedAudiencePayload,
                       json::required("target_ref", &RequestedAudiencePayload::target_ref),
                       json::required("audiences", &RequestedAudiencePayload::audiences));

// Works because each alternative has an `id` member. The lambda spells out its reference return
// type: a deduced one would return a copy, and the result would refer to a dead temporary. The
// reference is valid as long as this audience lives and keeps its alternative.
const std::string& Audience::id() const {
  return std::visit([](const auto& audience) -> const std::string& { return audience.id; },
                    static_cast<const variant&>(*this));
}

Audience Audience::without_mutable_data() const {
  Audience copy = *this;
  // The cast is to a reference, so the reset reaches `copy` itself. The source audience keeps its
  // mutable data.
  std::visit([](auto& audience) { audience.mutable_data.reset(); }, static_cast<variant&>(copy));
  return copy;
}

Audience read_audience_json(std::string_view text) {
  return json::from_text<Audience>(text);
}

}  // namespace pvl::ab_media
