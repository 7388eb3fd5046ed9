// JSON form of the records that every data-science version shares: participants and
// permissions, enclave specifications, SQL, scripting, synthetic-data, S3-sink and
// matching nodes.
#include <gtest/gtest.h>

#include <cmath>

#include "data_science/computation_nodes.h"
#include "data_science/enclave_specifications.h"
#include "data_science/participants.h"
#include "json/value.h"
#include "test_support.h"

namespace pvl::data_science::data_science_shared_records_test {
namespace {

using test::Case;
using test::expect_cases;

// These rows compare the position as well, so any change to the length of an input shifts the
// expected column.
TEST(ParticipantJson, PermissionsReadAndWriteBack) {
  // Keys may come in any order and are written with user first. A manager permission has no
  // fields: {}, [] and an object with unknown keys all become {}, while null and the bare name are
  // refused. A permission object holds exactly one key, so an empty one and one with two keys both
  // fail with "expected value". A missing field is reported at the closing brace: {"user":"u"} has
  // 12 characters, hence column 12.
  expect_cases<Participant>({
      {R"({"user":"a@x","permissions":[]})", R"({"user":"a@x","permissions":[]})"},
      {R"({"permissions":[{"manager":{"x":1}},{"manager":[]},{"manager":{}}],"user":"a","other":[1]})",
       R"({"user":"a","permissions":[{"manager":{}},{"manager":{}},{"manager":{}}]})"},
      {R"(["u",[{"dataOwner":{"nodeId":"n"}},{"analyst":["m"]}]])",
       R"({"user":"u","permissions":[{"dataOwner":{"nodeId":"n"}},{"analyst":{"nodeId":"m"}}]})"},
      {R"({"user":"u"})", "missing field `permissions` at line 1 column 12"},
      {R"(["u"])", "invalid length 1, expected struct Participant with 2 elements at line 1 column 5"},
      {R"({"user":"u","permissions":["manager"]})",
       "invalid type: unit variant, expected newtype variant at line 1 column 37"},
      {R"({"user":"u","permissions":[{"manager":null}]})",
       "invalid type: null, expected struct ManagerPermission at line 1 column 42"},
      {R"({"user":"u","permissions":[{"owner":{}}]})",
       "unknown variant `owner`, expected one of `dataOwner`, `analyst`, `manager` at line 1 column 35"},
      {R"({"user":"u","permissions":[{"analyst":{"nodeId":"n"},"manager":{}}]})",
       "expected value at line 1 column 52"},
      {R"({"user":"u","permissions":[{}]})", "expected value at line 1 column 29"},
      {R"({"user":"u","permissions":[{"dataOwner":{}}]})", "missing field `nodeId` at line 1 column 42"},
      {R"({"user":"u","permissions":[{"manager":[1]}]})", "trailing characters at line 1 column 40"},
  });
}

// A record can be read straight from text or from a value parsed earlier. Both routes must give
// the same participant, since otherwise the result would depend on how the caller came by the
// JSON.
TEST(ParticipantJson, BufferedReadMatchesTextRead) {
  const json::Value value =
      json::from_text<json::Value>(R"({"user":"u","permissions":[{"analyst":{"nodeId":"n"}}]})");
  Participant from_value;
  json::read(value, from_value);
  EXPECT_EQ(from_value,
            json::from_text<Participant>(R"({"user":"u","permissions":[{"analyst":{"nodeId":"n"}}]})"));
}

TEST(ParticipantPermissions, DefaultKindsInOrder) {
  // Turns each permission into the index of its variant alternative, which makes kind and order
  // comparable in one list. Reordering the alternatives of the variant would change these numbers.
  auto tags = [](bool development, bool interactive) {
    std::vector<std::size_t> out;
    for (const wire::Permission& p : default_participant_permissions(development, interactive)) {
      out.push_back(p.permission.index());
    }
    return out;
  };
  // Seven kinds are present in all four combinations. Development adds 10 and interactive adds 9
  // and 11, and with both set the development entry comes first. The order is part of the
  // expectation, not just the set.
  EXPECT_EQ(tags(false, false), (std::vector<std::size_t>{5, 4, 3, 7, 8, 13, 14}));
  EXPECT_EQ(tags(true, false), (std::vector<std::size_t>{5, 4, 3, 7, 8, 13, 14, 10}));
  EXPECT_EQ(tags(false, true), (std::vector<std::size_t>{5, 4, 3, 7, 8, 13, 14, 9, 11}));
  EXPECT_EQ(tags(true, true), (std::vector<std::size_t>{5, 4, 3, 7, 8, 13, 14, 10, 9, 11}));
}

TEST(ParticipantPermissions, MapKeepsTheLaterRecordOfAUser) {
  // User "a" appears twice with different permissions, so the test can tell replacing from
  // merging.
  const std::vector<Participant> list = {
      {"a", {AnalystPermission{"x"}}}, {"b", {}}, {"a", {ManagerPermission{}}}};
  const ParticipantMapWithPin map = participant_map_from_list(list, std::string(32, '\7'));
  ASSERT_EQ(map.participants_by_user.size(), 2u);
  // The whole later record wins: "a" ends with the manager permission alone, and the analyst
  // permission of the first record is gone.
  EXPECT_EQ(map.participants_by_user.at("a"), list[2]);
  EXPECT_EQ(map.history_pin, std::string(32, '\7'));
  // Works on a copy of the map. The extension adds "c" and replaces the empty "b", so two users
  // become three and "b" now has one permission.
  ParticipantsByUser extended = map.participants_by_user;
  extend_participant_map(std::vector<Participant>{{"c", {}}, {"b", {ManagerPermission{}}}}, extended);
  EXPECT_EQ(extended.size(), 3u);
  EXPECT_EQ(extended.at("b").permissions.size(), 1u);
}

TEST(EnclaveSpecificationJson, Forms) {
  // 4294967295 is the largest u32 and passes; one more is refused as a value out of range, as is
  // -1. The number 1.0 is refused by type, although it is whole. An empty attestation text is
  // accepted here because reading the JSON does not decode it; it is decode_enclave_specification
  // that refuses it.
  expect_cases<EnclaveSpecification>({
      {R"({"workerProtocol":4294967295,"id":"i","attestationProtoBase64":"AA=="})",
       R"({"id":"i","attestationProtoBase64":"AA==","workerProtocol":4294967295})"},
      {R"(["i","",0])", R"({"id":"i","attestationProtoBase64":"","workerProtocol":0})"},
      {R"({"id":"i","attestationProtoBase64":"","workerProtocol":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 65"},
      {R"({"id":"i","attestationProtoBase64":"","workerProtocol":-1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 57"},
      {R"({"id":"i","attestationProtoBase64":"","workerProtocol":1.0})",
       "invalid type: floating point `1.0`, expected u32 at line 1 column 58"},
      {R"(["i",""])",
       "invalid length 2, expected struct EnclaveSpecification with 3 elements at line 1 column 8"},
  });
}

TEST(SqlComputationNodeJson, Forms) {
  // An absent and a null privacyFilter are the same, and both are written as null, whereas the
  // scripting node leaves its absent numbers out. Array and object forms may be mixed at any
  // depth, as the two dependencies in the third row show. The row count is signed, so -5 passes,
  // and 9223372036854775808 is one above the largest i64. A repeated key is refused even when both
  // values are equal, and the broken word "nul" is an error of the JSON itself.
  expect_cases<SqlComputationNode>({
      {R"({"specificationId":"s","statement":"q","dependencies":[]})",
       R"({"specificationId":"s","statement":"q","privacyFilter":null,"dependencies":[]})"},
      {R"({"specificationId":"s","statement":"q","privacyFilter":null,"dependencies":[]})",
       R"({"specificationId":"s","statement":"q","privacyFilter":null,"dependencies":[]})"},
      {R"(["s","q",{"minimumRowsCount":-5},[["t","n"],{"nodeId":"m","tableName":"u"}]])",
       R"({"specificationId":"s","statement":"q","privacyFilter":{"minimumRowsCount":-5},)"
       R"("dependencies":[{"tableName":"t","nodeId":"n"},{"tableName":"u","nodeId":"m"}]})"},
      {R"(["s","q"])",
       "invalid length 2, expected struct SqlComputationNode with 4 elements at line 1 column 9"},
      {R"(["s","q",[]])",
       "invalid length 0, expected struct SqlNodePrivacyFilter with 1 element at line 1 column 11"},
      {R"({"specificationId":"s","statement":"q","privacyFilter":{"minimumRowsCount":9223372036854775808},)"
       R"("dependencies":[]})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 94"},
      {R"({"specificationId":"s","statement":"q","privacyFilter":nul,"dependencies":[]})",
       "expected ident at line 1 column 59"},
      {R"({"specificationId":"s","statement":"q","dependencies":[{"tableName":"t"}]})",
       "missing field `nodeId` at line 1 column 72"},
      {R"({"specificationId":"s","statement":"q","dependencies":[{"tableName":"t","tableName":"t"}]})",
       "duplicate field `tableName` at line 1 column 83"},
  });
}

TEST(ColumnAndRawLeafJson, Forms) {
  // The array form goes by position with isNullable first, so the swapped pair fails on its first
  // element. The object form takes either order and is written with isNullable first.
  expect_cases<ColumnDataFormat>({
      {R"({"dataType":{"float":null},"isNullable":true})", R"({"isNullable":true,"dataType":"float"})"},
      {R"([true,"integer"])", R"({"isNullable":true,"dataType":"integer"})"},
      {R"(["integer",true])", "invalid type: string \"integer\", expected a boolean at line 1 column 10"},
      {R"({"isNullable":true,"dataType":"FLOAT"})",
       "unknown variant `FLOAT`, expected one of `integer`, `float`, `string` at line 1 column 37"},
  });
  // A record without fields: an empty array and an object with unknown keys both become {}. An
  // array with an element is refused, and so is null.
  expect_cases<RawLeafNode>({
      {"[]", "{}"},
      {R"({"anything":1})", "{}"},
      {"[1]", "trailing characters at line 1 column 2"},
      {"null", "invalid type: null, expected struct RawLeafNode at line 1 column 4"},
  });
}

// The required fields without the outer braces, so that optional ones can be added at the end. The
// columns expected below count this text too: lengthening it by one character moves each of those
// that are built on it.
constexpr std::string_view kScripting =
    R"("staticContentSpecificationId":"c","scriptingSpecificationId":"w","scriptingLanguage":"python",)"
    R"("output":"/output","mainScript":{"name":"m.py","content":"x"},"additionalScripts":[],)"
    R"("dependencies":["d"],"enableLogsOnError":true,"enableLogsOnSuccess":false)";

// The base text ends without a comma, so a non-empty extra has to begin with its own.
std::string scripting(std::string_view extra) {
  return "{" + std::string(kScripting) + std::string(extra) + "}";
}

TEST(ScriptingComputationNodeJson, Forms) {
  // Null for an optional number equals leaving it out, but 0 is a value and is kept. The largest
  // u64, 18446744073709551615, has to come back digit for digit, which a detour through a double
  // would spoil. The ratio 2 is written as 2.0. By position all 11 elements are needed, with null
  // for the two optional ones, so the array of 9 is refused although nothing required is missing
  // from it.
  expect_cases<ScriptingComputationNode>({
      {scripting(""), scripting("")},
      {scripting(R"(,"minimumContainerMemorySize":null,"extraChunkCacheSizeToAvailableMemoryRatio":null)"),
       scripting("")},
      {scripting(
           R"(,"minimumContainerMemorySize":18446744073709551615,"extraChunkCacheSizeToAvailableMemoryRatio":2)"),
       scripting(
           R"(,"minimumContainerMemorySize":18446744073709551615,"extraChunkCacheSizeToAvailableMemoryRatio":2.0)")},
      {scripting(R"(,"minimumContainerMemorySize":0)"), scripting(R"(,"minimumContainerMemorySize":0)")},
      {scripting(R"(,"minimumContainerMemorySize":-1)"),
       "invalid value: integer `-1`, expected u64 at line 1 column 286"},
      {scripting(R"(,"minimumContainerMemorySize":1.5)"),
       "invalid type: floating point `1.5`, expected u64 at line 1 column 287"},
      {R"(["c","w","r","o",["m","x"],[],[],true,true])",
       "invalid length 9, expected struct ScriptingComputationNode with 11 elements at line 1 column 43"},
      {R"(["c","w",{"r":null},"o",["m","x"],[],[],true,true,null,null])",
       R"({"staticContentSpecificationId":"c","scriptingSpecificationId":"w","scriptingLanguage":"r",)"
       R"("output":"o","mainScript":{"name":"m","content":"x"},"additionalScripts":[],"dependencies":[],)"
       R"("enableLogsOnError":true,"enableLogsOnSuccess":true})"},
      {R"(["c","w","Python","o",["m","x"],[],[],true,true,null,null])",
       "unknown variant `Python`, expected `python` or `r` at line 1 column 17"},
      {R"(["c","w",{"r":1},"o",["m","x"],[],[],true,true,null,null])",
       "invalid type: integer `1`, expected unit at line 1 column 15"},
      {R"({"staticContentSpecificationId":"c"})",
       "missing field `scriptingSpecificationId` at line 1 column 36"},
      {R"(["c","w","r","o",{"name":"m"},[],[],true,true,null,null])",
       "missing field `content` at line 1 column 29"},
  });
}

// The largest float is about 3.4028e38, so 3.4e38 passes and is written with the same digits,
// while 1e39 lies above the limit. The pair pins the refusal to the range and not to the exponent
// form.
TEST(ScriptingComputationNodeJson, RatioBeyondTheFloatRangeIsRefused) {
  // An infinite ratio would be written as null and read back as absent: refused.
  expect_cases<ScriptingComputationNode>({
      {scripting(R"(,"extraChunkCacheSizeToAvailableMemoryRatio":1e39)"),
       "invalid value: floating point `1e39`, expected a finite f32 at line 1 column 303"},
      {scripting(R"(,"extraChunkCacheSizeToAvailableMemoryRatio":3.4e38)"),
       scripting(R"(,"extraChunkCacheSizeToAvailableMemoryRatio":3.4e38)")},
  });
}

// COLUMNS and EPS are markers to be replaced, so this is not valid JSON until synthetic() has
// filled them in.
constexpr std::string_view kSynthetic =
    R"({"staticContentSpecificationId":"c","synthSpecificationId":"s","columns":[COLUMNS],"dependency":"d",)"
    R"("outputOriginalDataStatistics":false,"epsilon":EPS,"enableLogsOnError":false,"enableLogsOnSuccess":true})";

// The counts 7 and 3 are the lengths of the two markers. The columns go in first and the search
// for EPS takes the first hit, so the column text must not contain those capital letters. The key
// "epsilon" is in lower case and is not matched.
std::string synthetic(std::string_view columns, std::string_view epsilon) {
  std::string out(kSynthetic);
  out.replace(out.find("COLUMNS"), 7, columns);
  out.replace(out.find("EPS"), 3, epsilon);
  return out;
}

TEST(SyntheticDataComputationNodeJson, Forms) {
  // The canonical form of one column; the rows below give the same column by position, and with a
  // key for the mask type, and expect this text back.
  const std::string column = R"({"index":3,"name":null,"shouldMaskColumn":true,)"
                             R"("dataFormat":{"isNullable":false,"dataType":"string"},"maskType":"name"})";
  // Epsilon is a float written in its short form: 1 becomes 1.0, and 0.1 stays 0.1 without the
  // extra digits that widening to a double would show. The index is an i32, so -1 passes and
  // 2147483648 does not. A missing name is written as null, yet an array still needs all five
  // positions. maskType is required even when shouldMaskColumn is false.
  expect_cases<SyntheticDataComputationNode>({
      {synthetic("", "1"), synthetic("", "1.0")},
      {synthetic("", "0.1"), synthetic("", "0.1")},
      {synthetic(R"([3,null,true,{"dataType":"string","isNullable":false},"name"])", "1"),
       synthetic(column, "1.0")},
      {synthetic(
           R"({"index":3,"shouldMaskColumn":true,"dataFormat":[false,"string"],"maskType":{"name":null}})",
           "1"),
       synthetic(column, "1.0")},
      {synthetic(R"({"index":-1,"shouldMaskColumn":true,"dataFormat":[false,"string"],"maskType":"iban"})",
                 "2"),
       synthetic(
           R"({"index":-1,"name":null,"shouldMaskColumn":true,"dataFormat":{"isNullable":false,"dataType":"string"},"maskType":"iban"})",
           "2.0")},
      {synthetic(
           R"({"index":2147483648,"shouldMaskColumn":true,"dataFormat":[false,"string"],"maskType":"iban"})",
           "1"),
       "invalid value: integer `2147483648`, expected i32 at line 1 column 93"},
      {synthetic(R"({"index":1.0,"shouldMaskColumn":true,"dataFormat":[false,"string"],"maskType":"iban"})",
                 "1"),
       "invalid type: floating point `1.0`, expected i32 at line 1 column 86"},
      {synthetic(R"({"index":1,"shouldMaskColumn":false,"dataFormat":[false,"string"]})", "1"),
       "missing field `maskType` at line 1 column 140"},
      {synthetic(R"({"index":1,"shouldMaskColumn":true,"dataFormat":[false,"string"],"maskType":"ssn"})",
                 "1"),
       "unknown variant `ssn`, expected one of `genericString`, `genericNumber`, `name`, `address`, "
       "`postcode`, "
       "`phoneNumber`, `socialSecurityNumber`, `email`, `date`, `timestamp`, `iban` at line 1 column 155"},
      {synthetic("[1,null,true,[false,\"string\"]]", "1"),
       "invalid length 4, expected struct SyntheticNodeColumn with 5 elements at line 1 column 104"},
      {synthetic("", "null"), "invalid type: null, expected f32 at line 1 column 144"},
      // An epsilon beyond the float range could never be written back: refused when read.
      {synthetic("", "1e39"),
       "invalid value: floating point `1e39`, expected a finite f32 at line 1 column 144"},
      {synthetic("", "-1e39"),
       "invalid value: floating point `-1e39`, expected a finite f32 at line 1 column 145"},
  });
}

// Checks the range on the second route, where the number is first held as a JSON value and then
// read into the float type.
TEST(SyntheticDataComputationNodeJson, BufferedEpsilonBeyondTheFloatRangeIsRefused) {
  // Stands outside the try block: the value 1e39 is valid JSON and has to parse, and only the read
  // into FiniteF32 may refuse it.
  const json::Value value = json::from_text<json::Value>("1e39");
  FiniteF32 out;
  try {
    json::read(value, out);
    FAIL() << "read an infinite epsilon";
  } catch (const Error& error) {
    // The expected text has no line or column, since the read starts from a value and not from
    // text.
    EXPECT_EQ(error.message(), "invalid value: floating point `1e39`, expected a finite f32");
  }
}

TEST(S3SinkComputationNodeJson, Forms) {
  // What comes out when region and s3Provider are left out: an empty region and "Aws". Both are
  // written explicitly, so a later change of the defaults would not alter nodes already written.
  const std::string defaults =
      R"({"specificationId":"s","endpoint":"e","region":"","credentialsDependencyId":"c","uploadDependencyId":"u",)"
      R"("s3Provider":"Aws"})";
  // By position the provider may be missing at the end, so five elements are enough. Region has a
  // default as well, which explains the lengths: ["s","e"] fails with length 3, because the third
  // place is filled by the default and the fourth is the first that is truly missing, just as for
  // ["s","e","r"]. A default covers absence only, so a null region is refused. The provider names
  // are matched with their case: "Aws" and not "aws".
  expect_cases<S3SinkComputationNode>({
      {R"({"specificationId":"s","endpoint":"e","credentialsDependencyId":"c","uploadDependencyId":"u"})",
       defaults},
      {R"(["s","e","","c","u"])", defaults},
      {R"(["s","e","r","c","u",{"Gcs":null}])",
       R"({"specificationId":"s","endpoint":"e","region":"r","credentialsDependencyId":"c","uploadDependencyId":"u",)"
       R"("s3Provider":"Gcs"})"},
      {R"(["s"])",
       "invalid length 1, expected struct S3SinkComputationNode with 6 elements at line 1 column 5"},
      {R"(["s","e"])",
       "invalid length 3, expected struct S3SinkComputationNode with 6 elements at line 1 column 9"},
      {R"(["s","e","r"])",
       "invalid length 3, expected struct S3SinkComputationNode with 6 elements at line 1 column 13"},
      {R"({"specificationId":"s","region":null})",
       "invalid type: null, expected a string at line 1 column 36"},
      {R"({"specificationId":"s","s3Provider":"aws"})",
       "unknown variant `aws`, expected `Aws` or `Gcs` at line 1 column 41"},
      {R"({"specificationId":"s","credentialsDependencyId":"c"})",
       "missing field `endpoint` at line 1 column 53"},
  });
}

TEST(MatchingComputationNodeJson, Forms) {
  // The config is a string that is not JSON itself. The record must carry it unchanged, quotes
  // included, because its content is examined only when parse_match_node_config runs.
  const std::string node =
      R"({"staticContentSpecificationId":"c","specificationId":"s","output":"/output",)"
      R"("dependencies":["a","b"],"config":"not json \"at all\"","enableLogsOnError":false,)"
      R"("enableLogsOnSuccess":false})";
  // The escaped quotes have to survive reading and writing. All seven fields are required in both
  // forms: the array of six lacks the last flag, and the object lacks config, which is reported at
  // its closing brace.
  expect_cases<MatchingComputationNode>({
      {node, node},
      {R"(["c","s","/output",["a","b"],"not json \"at all\"",false,false])", node},
      {R"(["c","s","/output",["a","b"],"x",false])",
       "invalid length 6, expected struct MatchingComputationNode with 7 elements at line 1 column 39"},
      {R"({"staticContentSpecificationId":"c","specificationId":"s","output":"o","dependencies":[],)"
       R"("enableLogsOnError":false,"enableLogsOnSuccess":false})",
       "missing field `config` at line 1 column 143"},
  });
}

TEST(SnowflakeConfigJson, Forms) {
  // Here the position is checked too: ["w","d","s","t"] has 17 characters, and the missing fifth
  // element is noticed at the closing bracket.
  expect_cases<SnowflakeConfig>({
      {R"(["w","d","s","t","g"])",
       R"({"warehouseName":"w","databaseName":"d","schemaName":"s","tableName":"t","stageName":"g"})"},
      {R"(["w","d","s","t"])",
       "invalid length 4, expected struct SnowflakeConfig with 5 elements at line 1 column 17"},
  });
}

}  // namespace
}  // namespace pvl::data_science::data_science_shared_records_test
