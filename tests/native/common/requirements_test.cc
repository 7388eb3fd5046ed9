/*
 * Covers requirement flags and expressions from JSON text through to the decision whether a data
 * lab fits a room. The first part fixes what input is accepted, how it is rewritten in canonical
 * form and which error each bad input gives. The later parts build on that reading: values are
 * written as JSON, parsed, then matched, evaluated or checked for compatibility. Flags whose
 * details are not understood are accepted when read but match nothing afterwards, and several
 * tests follow that rule through the layers.
 */
#include "common/requirements.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/error.h"
#include "json/document.h"

namespace pvl::common_requirements_test {
namespace {

// Reads the text as T and writes it again, so a comparison with the result checks reader and
// writer together. A read error leaves as an exception and fails the calling test.
template <class T>
std::string normalised(const std::string& text) {
  return json::to_text(json::from_text<T>(text));
}

// Returns the message without its position, so the tables need not state line and column. Accepted
// input gives a marker text that matches none of the expected messages.
template <class T>
std::string read_error(const std::string& text) {
  try {
    json::from_text<T>(text);
  } catch (const Error& error) {
    return error.message();
  }
  return "<no error>";
}

RequirementFlag flag(const std::string& text) {
  return json::from_text<RequirementFlag>(text);
}

// --- Reading and writing ------------------------------------------------------------

TEST(RequirementJson, FlagDetailsReadAsKnownValuesAndAreWrittenInCanonicalForm) {
  // The kind may be given by name, as an object with one null member, or in the two-element array
  // form by name or index. For example, [1,null] selects index 1 and is written as
  // {"type":"DATASET"}, and [2,"STRING"] becomes a PROPERTY. Member order does not matter,
  // unrecognised members are skipped, and a null value is accepted for kinds that carry none.
  const struct {
    std::string details, written;
  } cases[] = {
      {R"(null)", "null"},
      {R"({"type":"SUPPORTED"})", R"({"type":"SUPPORTED"})"},
      {R"({"type":"SUPPORTED","value":null})", R"({"type":"SUPPORTED"})"},
      {R"({"value":null,"type":"DATASET"})", R"({"type":"DATASET"})"},
      {R"({"other":[1,{"type":0}],"type":"DATASET","more":"x"})", R"({"type":"DATASET"})"},
      {R"([1,null])", R"({"type":"DATASET"})"},
      {R"(["SUPPORTED",null])", R"({"type":"SUPPORTED"})"},
      {R"({"type":{"DATASET":null}})", R"({"type":"DATASET"})"},
      {R"({"value":"STRING","type":"PROPERTY","note":1})", R"({"type":"PROPERTY","value":"STRING"})"},
      {R"({"type":{"PROPERTY":null},"value":"STRING"})", R"({"type":"PROPERTY","value":"STRING"})"},
      {R"(["PROPERTY","STRING"])", R"({"type":"PROPERTY","value":"STRING"})"},
      {R"([2,"STRING"])", R"({"type":"PROPERTY","value":"STRING"})"},
      {R"({"type":"PROPERTY","value":"a\"b\\c\n"})", R"({"type":"PROPERTY","value":"a\"b\\c\n"})"},
      {R"({"type":"PROPERTY","value":""})", R"({"type":"PROPERTY","value":""})"},
  };
  for (const auto& c : cases) {
    // The details are spliced into a complete flag, since they are read as a member of one.
    const std::string text = R"({"name":"X","details":)" + c.details + "}";
    EXPECT_EQ(normalised<RequirementFlag>(text), R"({"name":"X","details":)" + c.written + "}") << c.details;
  }
}

TEST(RequirementJson, DetailsThatAreNoKnownValueReadAsUnknown) {
  // Well-formed JSON that fits no known kind is not an error here. A number as "type" is refused
  // although the array form takes an index, names are case-sensitive, and the array form needs
  // exactly two elements. A repeated "type" or "value" also gives unknown, even when both copies
  // agree.
  const std::string cases[] = {
      R"({"type":"PROPERTY"})",
      R"({"type":"PROPERTY","value":5})",
      R"({"type":"PROPERTY","value":null})",
      R"({"type":"SUPPORTED","value":true})",
      R"({"type":"DATASET","value":"x"})",
      R"({"type":0})",
      R"({"type":"supported"})",
      R"({"type":"OTHER"})",
      R"({"type":{"DATASET":1}})",
      R"({"type":{"DATASET":null,"SUPPORTED":null}})",
      R"({"type":"SUPPORTED","type":"DATASET"})",
      R"({"type":"DATASET","value":null,"type":"DATASET"})",
      R"({"type":"PROPERTY","value":"a","value":"b"})",
      R"({"value":"a","value":"b","type":"PROPERTY"})",
      R"({"value":"a","type":"PROPERTY","value":"b"})",
      R"({"value":null})",
      R"({"note":1})",
      R"([3,null])",
      R"([-1,null])",
      R"(["SUPPORTED"])",
      R"(["DATASET",null,null])",
      R"(["PROPERTY",1])",
      R"("SUPPORTED")",
      R"(0)",
      R"(true)",
      R"([])",
      R"({})",
  };
  for (const std::string& details : cases) {
    const RequirementFlag read = flag(R"({"name":"X","details":)" + details + "}");
    // Unknown details keep nothing of their input: whatever was read is written back as null.
    // Reading and rewriting such a flag therefore loses the original details.
    EXPECT_TRUE(read.details.is_unknown()) << details;
    EXPECT_EQ(json::to_text(read), R"({"name":"X","details":null})") << details;
  }
}

TEST(RequirementJson, FlagRecordForms) {
  // A flag may be an object with its members in any order or an array holding name, then details.
  // An empty name is accepted.
  const struct {
    std::string input, written;
  } cases[] = {
      {R"(["X",null])", R"({"name":"X","details":null})"},
      {R"(["X",["DATASET",null]])", R"({"name":"X","details":{"type":"DATASET"}})"},
      {R"({"details":{"type":"DATASET"},"skip":{"a":[1]},"name":"M"})",
       R"({"name":"M","details":{"type":"DATASET"}})"},
      {R"( { "name" : "" , "details" : null } )", R"({"name":"","details":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalised<RequirementFlag>(c.input), c.written) << c.input;
}

TEST(RequirementJson, RecordReadErrors) {
  const struct {
    // Pointing at an instantiation of read_error lets rows for three different record types share
    // one table.
    std::string (*read)(const std::string&);
    std::string input, message;
  } cases[] = {
      {read_error<RequirementFlag>, R"({"name":"X"})", "missing field `details`"},
      {read_error<RequirementFlag>, R"({"details":null})", "missing field `name`"},
      {read_error<RequirementFlag>, R"({})", "missing field `name`"},
      {read_error<RequirementFlag>, R"({"name":"X","name":"Y","details":null})", "duplicate field `name`"},
      {read_error<RequirementFlag>, R"({"name":"X","details":null,"details":1})",
       "duplicate field `details`"},
      {read_error<RequirementFlag>, R"(["X"])",
       "invalid length 1, expected struct RequirementFlag with 2 elements"},
      {read_error<RequirementFlag>, R"([])",
       "invalid length 0, expected struct RequirementFlag with 2 elements"},
      {read_error<RequirementFlag>, R"(["X",null,1])", "trailing characters"},
      {read_error<RequirementFlag>, R"({"name":1,"details":null})",
       "invalid type: integer `1`, expected a string"},
      {read_error<RequirementFlag>, R"("X")", "invalid type: string \"X\", expected struct RequirementFlag"},
      {read_error<RequirementFlag>, R"({"name":"X","details":[1,]})", "trailing comma"},
      {read_error<RequirementFlag>, R"({"name":"X","details":[1,})", "expected value"},
      {read_error<Requirements>, R"({"optional":[]})", "missing field `required`"},
      {read_error<Requirements>, R"({"required":[]})", "missing field `optional`"},
      {read_error<Requirements>, R"({})", "missing field `optional`"},
      {read_error<Requirements>, R"({"optional":[],"required":[],"optional":[]})",
       "duplicate field `optional`"},
      {read_error<Requirements>, R"({"required":[],"optional":[],"required":[]})",
       "duplicate field `required`"},
      {read_error<Requirements>, R"([[]])", "invalid length 1, expected struct Requirements with 2 elements"},
      {read_error<Requirements>, R"([[],[],[]])", "trailing characters"},
      {read_error<Requirements>, R"(5)", "invalid type: integer `5`, expected struct Requirements"},
      {read_error<Requirements>, R"({"optional":{},"required":[]})",
       "invalid type: map, expected a sequence"},
      {read_error<Requirements>, R"({"optional":[],"required":null})",
       "invalid type: null, expected a sequence"},
      {read_error<Requirements>, R"({"optional":[{"name":"X"}],"required":[]})", "missing field `details`"},
      {read_error<ConsumerRequirements>, R"({"required":{"has":{"name":"X","details":null}}})",
       "missing field `optional`"},
      {read_error<ConsumerRequirements>, R"({"optional":[],"required":null,"required":null})",
       "duplicate field `required`"},
      {read_error<ConsumerRequirements>, R"([[]])",
       "invalid length 1, expected struct ConsumerRequirements with 2 elements"},
      {read_error<ConsumerRequirements>, R"([])",
       "invalid length 0, expected struct ConsumerRequirements with 2 elements"},
      {read_error<ConsumerRequirements>, R"([[],null,null])", "trailing characters"},
      {read_error<ConsumerRequirements>, R"(true)",
       "invalid type: boolean `true`, expected struct ConsumerRequirements"},
  };
  // With several members missing, the one reported is fixed by the type and not by the input: {}
  // reports `name` for a flag and `optional` for the two requirement records. Arrays that are too
  // short report their length, while a surplus element is reported as trailing characters. Broken
  // JSON inside details, such as [1,], is still an error and does not read as unknown.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.input), c.message) << c.input;
}

TEST(RequirementJson, ErrorsCarryThePositionWhereReadingStopped) {
  try {
    json::from_text<Requirements>("{\"optional\":[],\n \"required\":[{\"name\":\"X\"}]}");
    FAIL() << "no error";
  } catch (const Error& error) {
    // plain() includes the position, unlike message(), which the tables above compare.
    EXPECT_EQ(error.plain(), "missing field `details` at line 2 column 25");
  }
}

TEST(RequirementJson, RequirementsAndConsumerRequirementsRoundTrip) {
  // The two record types differ in `required`: a list of flags in one, an optional expression in
  // the other. The boolean selects the type to read, because the template argument has to be fixed
  // at compile time.
  const struct {
    bool consumer;
    std::string input, written;
  } cases[] = {
      {false, R"({"optional":[],"required":[]})", R"({"optional":[],"required":[]})"},
      {false, R"({"required":[["B",null],["A",[1,null]]],"optional":[["A",[1,null]],["A",[1,null]]]})",
       R"({"optional":[{"name":"A","details":{"type":"DATASET"}},{"name":"A","details":{"type":"DATASET"}}],)"
       R"("required":[{"name":"B","details":null},{"name":"A","details":{"type":"DATASET"}}]})"},
      {true, R"({"optional":[]})", R"({"optional":[],"required":null})"},
      {true, R"({"optional":[],"required":null})", R"({"optional":[],"required":null})"},
      {true, R"([[],null])", R"({"optional":[],"required":null})"},
      {true, R"({"required":{"and":[]},"optional":[]})", R"({"optional":[],"required":{"and":[]}})"},
      {true, R"({"optional":[],"required":{"or":[{"exclusiveOr":[]}]}})",
       R"({"optional":[],"required":{"or":[{"exclusiveOr":[]}]}})"},
      {true, R"({"optional":[],"required":{"has":["X",["PROPERTY","v"]]}})",
       R"({"optional":[],"required":{"has":{"name":"X","details":{"type":"PROPERTY","value":"v"}}}})"},
      {true, R"({"optional":[],"required":{"and":[{"has":{"name":"A","details":null}},{"or":[]}]}})",
       R"({"optional":[],"required":{"and":[{"has":{"name":"A","details":null}},{"or":[]}]}})"},
  };
  // `optional` is written first whatever the input order. Lists keep their order and duplicates,
  // and a consumer record without `required` gets an explicit null.
  for (const auto& c : cases) {
    const std::string written =
        c.consumer ? normalised<ConsumerRequirements>(c.input) : normalised<Requirements>(c.input);
    EXPECT_EQ(written, c.written) << c.input;
    // What the writer wrote reads back to an equal value and is written identically.
    if (c.consumer) {
      // Comparing values as well as text shows that the canonical form loses nothing the reader
      // had kept. Equality treats two flags with unknown details as equal, although
      // requirement_flags_match does not.
      EXPECT_EQ(json::from_text<ConsumerRequirements>(written),
                json::from_text<ConsumerRequirements>(c.input));
    } else {
      EXPECT_EQ(json::from_text<Requirements>(written), json::from_text<Requirements>(c.input));
    }
  }
}

TEST(RequirementJson, ExpressionReadErrors) {
  // Begins with the closing backtick, so each row ends its own part right after the offending
  // variant name.
  const std::string unknown_tail = "`, expected one of `or`, `and`, `exclusiveOr`, `has`";
  const struct {
    std::string input, message;
  } cases[] = {
      {R"({"xor":[]})", "unknown variant `xor" + unknown_tail},
      {R"({"Or":[]})", "unknown variant `Or" + unknown_tail},
      {R"("xor")", "unknown variant `xor" + unknown_tail},
      {R"("and")", "invalid type: unit variant, expected newtype variant"},
      {R"("has")", "invalid type: unit variant, expected newtype variant"},
      {R"({"has":[]})", "invalid length 0, expected struct RequirementFlag with 2 elements"},
      {R"({"or":{}})", "invalid type: map, expected a sequence"},
      {R"({"or":[1]})", "expected value"},
      {R"({"or":[],"and":[]})", "expected value"},
      {R"(7)", "expected value"},
  };
  // An expression is an object with exactly one member, whose key names the variant. A bare "and"
  // is a known name without its operands and gets a different message from the unknown "xor". A
  // second member, as in {"or":[],"and":[]}, is refused too.
  for (const auto& c : cases) EXPECT_EQ(read_error<RequirementExpression>(c.input), c.message) << c.input;
}

// Wraps {"and":[]} in the given number of `or` levels: one level gives {"or":[{"and":[]}]}. The
// text is built with loops, so even very large counts use no deep recursion here.
std::string nested_expression(std::size_t levels) {
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) text += R"({"or":[)";
  text += R"({"and":[]})";
  for (std::size_t i = 0; i < levels; ++i) text += "]}";
  return text;
}

TEST(RequirementJson, ExpressionDepthIsBoundedByTheNestingBudget) {
  // Each level holds an object and an array; 62 levels around {"and":[]} open 126.
  const RequirementExpression deep = json::from_text<RequirementExpression>(nested_expression(62));
  EXPECT_EQ(json::to_text(deep), nested_expression(62));
  // No flags are provided, yet the result is true: the empty `and` in the middle holds, and each
  // surrounding `or` passes that outwards.
  EXPECT_TRUE(evaluate_requirement_expression(deep, {}));
  // One more level opens 63 * 2 + 2 = 128 containers, which is over the limit.
  EXPECT_EQ(read_error<RequirementExpression>(nested_expression(63)), "recursion limit exceeded");
  // Far beyond the budget: refused without exhausting the stack.
  EXPECT_EQ(read_error<RequirementExpression>(nested_expression(200000)), "recursion limit exceeded");
  // Inside a document the enclosing levels count as well.
  const std::string consumer = R"({"optional":[],"required":)";
  // The enclosing object adds one to the 126 of the expression. These 127 open containers are
  // still accepted, which places the limit exactly between this case and the 128 above.
  EXPECT_EQ(json::from_text<ConsumerRequirements>(consumer + nested_expression(62) + "}").required, deep);
  // Here the record, the `optional` array and the flag add three containers, giving 129. Details
  // that would otherwise read as unknown are still bound by the limit.
  EXPECT_EQ(read_error<ConsumerRequirements>(R"({"optional":[{"name":"X","details":)" +
                                             nested_expression(62) + R"(}],"required":null})"),
            "recursion limit exceeded");
}

// --- Constructors ---------------------------------------------------------------------

TEST(RequirementFlags, ConstructorsBuildTheFlagsTheRoomsExchange) {
  // A hashing algorithm that is not given is written as the explicit value UNHASHED, so the flag
  // is a PROPERTY with a value in either case.
  const struct {
    RequirementFlag built;
    std::string written;
  } cases[] = {
      {supported_requirement_flag(kMultipleMatchingIdFlag),
       R"({"name":"MULTIPLE_MATCHING_ID","details":{"type":"SUPPORTED"}})"},
      {dataset_requirement_flag(kSegmentsDataFlag),
       R"({"name":"SEGMENTS_DATA","details":{"type":"DATASET"}})"},
      {property_requirement_flag("N", "V"), R"({"name":"N","details":{"type":"PROPERTY","value":"V"}})"},
      {matching_data_user_id_hashing_algorithm_flag(std::nullopt),
       R"({"name":"MATCHING_DATA_USER_ID_HASHING_ALGORITHM","details":{"type":"PROPERTY","value":"UNHASHED"}})"},
      {matching_data_user_id_hashing_algorithm_flag(json::HashingAlgorithm::Sha256Hex),
       R"({"name":"MATCHING_DATA_USER_ID_HASHING_ALGORITHM","details":{"type":"PROPERTY","value":"SHA256_HEX"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::to_text(c.built), c.written);
}

TEST(RequirementFlags, FormatFlagCarriesTheFormatsJsonName) {
  const std::pair<json::FormatType, std::string> formats[] = {
      {json::FormatType::String, "STRING"},
      {json::FormatType::Integer, "INTEGER"},
      {json::FormatType::Float, "FLOAT"},
      {json::FormatType::Email, "EMAIL"},
      {json::FormatType::DateIso8601, "DATE_ISO8601"},
      {json::FormatType::PhoneNumberE164, "PHONE_NUMBER_E164"},
      {json::FormatType::HashSha256Hex, "HASH_SHA256_HEX"},
  };
  // The flag value is compared with the listed name and the listed name with the format's own JSON
  // text. Together they tie the flag to the JSON spelling, so changing one without the other
  // fails.
  for (const auto& [format, name] : formats) {
    const RequirementFlag built = matching_data_user_id_format_flag(format);
    EXPECT_EQ(built, property_requirement_flag("MATCHING_DATA_USER_ID_FORMAT", name));
    EXPECT_EQ(json::to_text(json::FormatType(format)), "\"" + name + "\"");
  }
}

// --- Matching, membership and evaluation ------------------------------------------------

const std::string kDatasetM = R"({"name":"MATCHING_DATA","details":{"type":"DATASET"}})";
// Shares its name with the dataset flag above and differs only in kind, so a comparison by name
// alone would be exposed.
const std::string kSupportedM = R"({"name":"MATCHING_DATA","details":{"type":"SUPPORTED"}})";
// Null details read as unknown, which makes this the flag that must match nothing.
const std::string kUnknownM = R"({"name":"MATCHING_DATA","details":null})";
const std::string kDatasetS = R"({"name":"SEGMENTS_DATA","details":{"type":"DATASET"}})";
const std::string kEmail =
    R"({"name":"MATCHING_DATA_USER_ID_FORMAT","details":{"type":"PROPERTY","value":"EMAIL"}})";
const std::string kString =
    R"({"name":"MATCHING_DATA_USER_ID_FORMAT","details":{"type":"PROPERTY","value":"STRING"}})";
// Has the same details as the email format flag under a different name, the counterpart to the
// pairs that differ only in details.
const std::string kEmailOtherName = R"({"name":"OTHER","details":{"type":"PROPERTY","value":"EMAIL"}})";

TEST(RequirementFlags, FlagMatch) {
  const struct {
    std::string a, b;
    bool match;
  } cases[] = {
      {kDatasetM, kDatasetM, true},
      {kEmail, kEmail, true},
      {kDatasetM, kSupportedM, false},
      {kDatasetM, kDatasetS, false},
      {kEmail, kString, false},
      {kEmail, kEmailOtherName, false},
      {kUnknownM, kUnknownM, false},
      {kUnknownM, kDatasetM, false},
      {kDatasetM, kUnknownM, false},
      {R"({"name":"matching_data","details":{"type":"DATASET"}})", kDatasetM, false},
  };
  // A match needs equal names, equal known details and, for a PROPERTY, equal values. Unknown
  // details never match, not even against the same flag, and names are compared with regard to
  // case.
  for (const auto& c : cases) EXPECT_EQ(requirement_flags_match(flag(c.a), flag(c.b)), c.match) << c.a << c.b;
}

TEST(RequirementFlags, MembershipTestsLookInTheirOwnList) {
  // The two lists share no flag, so a function that looked in the wrong one would give the
  // opposite answer. The unknown flag is listed as optional and is still expected to be found in
  // neither.
  const Requirements provides =
      json::from_text<Requirements>("{\"optional\":[" + kSupportedM + "," + kUnknownM + "],\"required\":[" +
                                    kDatasetS + "," + kEmail + "]}");
  const struct {
    std::string flag;
    bool in_optional, in_required;
  } cases[] = {
      {kSupportedM, true, false}, {kDatasetS, false, true},  {kEmail, false, true},
      {kString, false, false},    {kDatasetM, false, false}, {kUnknownM, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(requirements_contain_optional_flag(provides, flag(c.flag)), c.in_optional) << c.flag;
    EXPECT_EQ(requirements_contain_required_flag(provides, flag(c.flag)), c.in_required) << c.flag;
  }
  // An empty list contains nothing, whichever flag is asked for.
  EXPECT_FALSE(requirements_contain_optional_flag(Requirements{}, flag(kDatasetM)));
}

TEST(RequirementExpressions, Evaluation) {
  const std::string has_m = "{\"has\":" + kDatasetM + "}";
  const std::string has_s = "{\"has\":" + kDatasetS + "}";
  const std::string has_email = "{\"has\":" + kEmail + "}";
  const std::string has_unknown = "{\"has\":" + kUnknownM + "}";
  // Empty operand lists have fixed results: `or` and `exclusiveOr` are false, `and` is true. With
  // three operands that all hold, `exclusiveOr` is false, which tells "exactly one" apart from a
  // chained xor, where true, true, true would give true. Naming the same flag twice also gives
  // false, since operands are counted and not distinct flags.
  const struct {
    std::string expression;
    std::vector<std::string> provided;
    bool expected;
  } cases[] = {
      {has_m, {kDatasetM}, true},
      {has_m, {}, false},
      {has_m, {kSupportedM}, false},
      {has_email, {kString}, false},
      {has_email, {kString, kEmail}, true},
      {has_unknown, {kUnknownM}, false},
      {has_unknown, {kDatasetM, kUnknownM}, false},
      {R"({"or":[]})", {kDatasetM}, false},
      {R"({"and":[]})", {}, true},
      {R"({"exclusiveOr":[]})", {kDatasetM}, false},
      {"{\"or\":[" + has_s + "," + has_m + "]}", {kDatasetM}, true},
      {"{\"or\":[" + has_s + "," + has_email + "]}", {kDatasetM}, false},
      {"{\"and\":[" + has_s + "," + has_m + "]}", {kDatasetM}, false},
      {"{\"and\":[" + has_s + "," + has_m + "]}", {kDatasetS, kDatasetM}, true},
      {"{\"exclusiveOr\":[" + has_s + "," + has_m + "]}", {kDatasetM}, true},
      {"{\"exclusiveOr\":[" + has_s + "," + has_m + "]}", {kDatasetS, kDatasetM}, false},
      {"{\"exclusiveOr\":[" + has_s + "," + has_m + "," + has_email + "]}",
       {kDatasetS, kDatasetM, kEmail},
       false},
      {"{\"exclusiveOr\":[" + has_s + "," + has_m + "]}", {}, false},
      {"{\"exclusiveOr\":[" + has_m + "," + has_m + "]}", {kDatasetM}, false},
      {"{\"and\":[{\"or\":[" + has_s + "," + has_m + "]},{\"exclusiveOr\":[" + has_email + "]}]}",
       {kEmail, kDatasetS},
       true},
  };
  for (const auto& c : cases) {
    std::vector<RequirementFlag> owned;
    for (const std::string& text : c.provided) owned.push_back(flag(text));
    // The evaluation takes pointers to flags. They are collected only after the owning vector is
    // complete, because a push_back that reallocates would leave earlier pointers dangling.
    std::vector<const RequirementFlag*> provided;
    for (const RequirementFlag& f : owned) provided.push_back(&f);
    EXPECT_EQ(evaluate_requirement_expression(json::from_text<RequirementExpression>(c.expression), provided),
              c.expected)
        << c.expression << " over " << c.provided.size() << " flags";
  }
}

TEST(RequirementExpressions, BuildersAndAccessors) {
  // The builders correspond to the JSON variants: all_of is written as `and`, any_of as `or` and
  // exactly_one_of as `exclusiveOr`. Empty operand lists are kept and written as empty arrays.
  const RequirementExpression built = RequirementExpression::all_of(
      {RequirementExpression::has(dataset_requirement_flag(kMatchingDataFlag)),
       RequirementExpression::any_of({}), RequirementExpression::exactly_one_of({})});
  EXPECT_EQ(json::to_text(built), "{\"and\":[{\"has\":" + kDatasetM + "},{\"or\":[]},{\"exclusiveOr\":[]}]}");
  EXPECT_EQ(built.kind(), RequirementExpression::kAnd);
  // Guards the indexing that follows, which would be out of range on a shorter list.
  ASSERT_EQ(built.operands().size(), 3u);
  EXPECT_EQ(built.operands()[0].flag().name, "MATCHING_DATA");
  // Each accessor works only for its own kinds: flag() on an `and`, or operands() on a `has`,
  // throws InternalFault and returns no empty value.
  EXPECT_THROW(built.flag(), InternalFault);
  EXPECT_THROW(built.operands()[0].operands(), InternalFault);
  // Copies are independent trees.
  RequirementExpression copy = built;
  EXPECT_EQ(copy, built);
  // Removing an operand from the copy must leave the three in the original. kAnd serves both as
  // the value of kind() and as the index of the variant alternative.
  std::get<RequirementExpression::kAnd>(copy).pop_back();
  EXPECT_NE(copy, built);
  EXPECT_EQ(built.operands().size(), 3u);
}

// --- Compatibility ----------------------------------------------------------------------

TEST(RequirementCompatibility, DataLabAgainstRoom) {
  const std::string has_m = "{\"has\":" + kDatasetM + "}";
  const std::string has_s = "{\"has\":" + kDatasetS + "}";
  const std::string has_email = "{\"has\":" + kEmail + "}";
  // Builds the room's side as JSON. The first argument is a comma-separated list of flags,
  // possibly empty, and the second is one expression or the text null.
  const auto consumes = [](const std::string& optional, const std::string& required) {
    return "{\"optional\":[" + optional + "],\"required\":" + required + "}";
  };
  // Builds the lab's side, where both arguments are comma-separated lists of flags.
  const auto provides = [](const std::string& optional, const std::string& required) {
    return "{\"optional\":[" + optional + "],\"required\":[" + required + "]}";
  };
  // Two conditions show in these rows. The room's expression, if there is one, must hold on the
  // lab's optional and required flags together, and each flag the lab requires must be known to
  // the room through its optional list or its expression. Optional flags of the lab need not be
  // known: a lab offering only kDatasetS fits a room that lists nothing.
  const struct {
    std::string room, lab;
    bool fits;
  } cases[] = {
      // No required expression and no optional flags: only labs that require nothing.
      {consumes("", "null"), provides("", ""), true},
      {consumes("", "null"), provides(kDatasetS, ""), true},
      {consumes("", "null"), provides("", kDatasetM), false},
      // The lab's own required flags must be known to the room.
      {consumes(kDatasetM, "null"), provides("", kDatasetM), true},
      {consumes(kSupportedM, "null"), provides("", kDatasetM), false},
      {consumes(kDatasetM, "null"), provides("", kDatasetM + "," + kDatasetS), false},
      // An empty `or` fits nothing; an empty `and` fits labs whose flags the room knows.
      {consumes(kDatasetM, R"({"or":[]})"), provides("", ""), false},
      {consumes("", R"({"and":[]})"), provides("", ""), true},
      {consumes(kDatasetM, R"({"and":[]})"), provides("", kDatasetM), true},
      {consumes(kDatasetS, R"({"and":[]})"), provides("", kDatasetM), false},
      // The required expression is evaluated on everything the lab provides.
      {consumes("", "{\"and\":[" + has_m + "," + has_s + "]}"), provides(kDatasetS, kDatasetM), true},
      {consumes("", "{\"and\":[" + has_m + "," + has_s + "]}"), provides("", kDatasetM), false},
      {consumes("", has_m), provides(kDatasetM, ""), true},
      {consumes("", has_m), provides("", kDatasetM), true},
      {consumes("", has_email), provides(kString, ""), false},
      // A flag named only inside an inner `and` with another flag is not known on its own.
      {consumes("", "{\"and\":[{\"or\":[" + has_email + "]},{\"and\":[" + has_m + "," + has_s + "]}]}"),
       provides(kEmail + "," + kDatasetS, kDatasetM), false},
      {consumes("", "{\"and\":[{\"or\":[" + has_email + "]}," + has_m + "," + has_s + "]}"),
       provides(kEmail + "," + kDatasetS, kDatasetM), true},
      // An inner `or` is known through any of its operands.
      {consumes("", "{\"or\":[{\"or\":[" + has_s + "," + has_m + "]}]}"), provides("", kDatasetM), true},
      // `exclusiveOr` at the top: exactly one must hold on the lab's flags.
      {consumes("", "{\"exclusiveOr\":[" + has_m + "," + has_s + "]}"), provides("", kDatasetM), true},
      {consumes("", "{\"exclusiveOr\":[" + has_m + "," + has_s + "]}"), provides(kDatasetS, kDatasetM),
       false},
      // A required flag with Unknown details is never known to the room.
      {consumes(kDatasetM + "," + kUnknownM, has_m), provides(kDatasetM, kUnknownM), false},
  };
  // The pair of rows with an inner `and` separates the two conditions. The lab provides email,
  // segments and matching data, so both expressions hold. In the nested form the required
  // matching-data flag alone does not satisfy the inner `and`, so it is not known and the lab is
  // refused. With the same flags as direct operands of the outer `and`, it is known and the lab
  // fits.
  for (const auto& c : cases) {
    // The argument order matters: the room's consumer requirements come first, then what the lab
    // provides. Both texts are printed on failure, because a bare true or false would not identify
    // the row.
    EXPECT_EQ(check_requirements_satisfied(json::from_text<ConsumerRequirements>(c.room),
                                           json::from_text<Requirements>(c.lab)),
              c.fits)
        << "room " << c.room << "\nlab " << c.lab;
  }
}

}  // namespace
}  // namespace pvl::common_requirements_test
