// The version-keyed data-science documents: the envelope's reading errors, canonical
// writing, and text and bytes read alike.
#include "data_science/documents.h"

#include <gtest/gtest.h>

#include <string>

#include "common/error.h"
#include "test_support.h"

namespace pvl::data_science::data_science_documents_test {
namespace {

// These 14 keys are the ones v4 knows, in the order they are written. The text is 340 characters
// long, and several expected columns below depend on that length.
const std::string kConfiguration =
    R"({"id":"r","title":"t","description":"d","participants":[],"nodes":[],"enableDevelopment":false,)"
    R"("enclaveRootCertificatePem":"pem","enclaveSpecifications":[],"dcrSecretIdBase64":null,)"
    R"("enableServersideWasmValidation":false,"enableTestDatasets":false,"enablePostWorker":false,)"
    R"("enableSqliteWorker":false,"enableSafePythonWorkerStacktrace":false})";
// 16 characters come before the configuration and 2 braces follow it, 358 in all. That is why a
// stray x after one space is reported at column 360.
const std::string kStaticV4 = R"({"v4":{"static":)" + kConfiguration + "}}";
const std::string kCommitV4 =
    R"({"v4":{"id":"c","name":"n","enclaveDataRoomId":"ab","historyPin":"cd","kind":{"addComputation":)"
    R"({"node":{"id":"x","name":"x","kind":{"leaf":{"isRequired":true,"kind":{"raw":{}}}}},"analysts":[],)"
    R"("enclaveSpecifications":[]}}}})";

// Gives the reader's message, or ok if the text is accepted, so that a table can compare both
// outcomes as strings.
std::string room_failure(std::string_view text) {
  try {
    read_data_science_data_room_json(text);
    return "ok";
  } catch (const Error& error) {
    return error.plain();
  }
}

std::string commit_failure(std::string_view text) {
  try {
    read_data_science_commit_json(text);
    return "ok";
  } catch (const Error& error) {
    return error.plain();
  }
}

// The versions are listed in order and the position is left off, because it depends on where the
// key stands in each input.
constexpr std::string_view kUnknownV3 =
    "unknown variant `v3`, expected one of `v4`, `v5`, `v6`, `v7`, `v8`, `v9`, `v10`, `v11`, `v12`, `v13`, "
    "`v14`, `v15`, `v16`";

// Covers the outer layers: the version key, the room kind under it and what follows the value. A
// column counts the characters consumed when the error arises, so the unknown key in {"v3":{}} is
// reported at 5, its closing quote.
TEST(DataScienceEnvelope, ReadingErrors) {
  const struct {
    std::string input;
    std::string expected;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"null", "expected value at line 1 column 1"},
      {"[]", "expected value at line 1 column 1"},
      {"{}", "expected value at line 1 column 2"},
      {R"("v4")", "invalid type: unit variant, expected newtype variant"},
      {R"("v3")", std::string(kUnknownV3) + " at line 1 column 4"},
      {R"({"v3":{}})", std::string(kUnknownV3) + " at line 1 column 5"},
      {R"({"V4":{}})",
       "unknown variant `V4`, expected one of `v4`, `v5`, `v6`, `v7`, `v8`, `v9`, `v10`, `v11`, "
       "`v12`, `v13`, `v14`, `v15`, `v16` at line 1 column 5"},
      {R"({"v04":{}})",
       "unknown variant `v04`, expected one of `v4`, `v5`, `v6`, `v7`, `v8`, `v9`, `v10`, `v11`, "
       "`v12`, `v13`, `v14`, `v15`, `v16` at line 1 column 6"},
      {R"({1:2})", "invalid type: integer `1`, expected variant identifier at line 1 column 2"},
      {R"({"v4")", "EOF while parsing an object at line 1 column 5"},
      {R"({"v4" 1})", "expected `:` at line 1 column 7"},
      // A bare room kind as the version's value carries no position either.
      {R"({"v4":"static"})", "invalid type: unit variant, expected newtype variant"},
      {R"({"v4":{"dynamic":{}}})",
       "unknown variant `dynamic`, expected `static` or `interactive` at line 1 column 16"},
      {R"({"v4":{"static":)" + kConfiguration + R"(},"v5":{}})", "expected value at line 1 column 357"},
      {kStaticV4 + " x", "trailing characters at line 1 column 360"},
      {kStaticV4.substr(0, kStaticV4.size() - 1), "EOF while parsing an object at line 1 column 357"},
  };
  for (const auto& c : cases) EXPECT_EQ(room_failure(c.input), c.expected) << "input: " << c.input;
}

TEST(DataScienceEnvelope, WhitespaceAndKeyOrderGiveTheCanonicalForm) {
  // Spaces, tabs and both line-end characters may stand between tokens; writing drops them all.
  const std::string spaced = " {\n \"v4\" :\t{ \"static\" : " + kConfiguration + " } }\r\n";
  EXPECT_EQ(write_data_science_data_room_json(read_data_science_data_room_json(spaced)), kStaticV4);
  const DataScienceDataRoom room = read_data_science_data_room_json(kStaticV4);
  EXPECT_EQ(room.index(), 0u);
  EXPECT_EQ(write_data_science_data_room_json(room), kStaticV4);
}

TEST(DataScienceEnvelope, EscapedVersionKeySelectsItsVersion) {
  // The raw string passes the escapes on to the reader, which decodes them to v14. The error
  // concerns the room kind, so the key was accepted. Column 28 counts each escape as the six
  // characters it takes in the input.
  EXPECT_EQ(room_failure(R"({"v\u0031\u0034":{"anything":[1]}})"),
            "unknown variant `anything`, expected `static` or `interactive` at line 1 column 28");
}

TEST(DataScienceEnvelope, EveryVersionKeySelectsItsIndex) {
  for (std::size_t i = 5; i < kVersionCount; ++i) {  // the versions of node format V9
    const std::string key(kVersionKeys[i]);
    std::string suffix(kVersionKeys[i]);
    // Struct names in the messages carry a capital V, so the key v9 gives the suffix V9.
    suffix.front() = 'V';
    // An empty array reads as a record with no elements, so the error names the struct that the
    // key selected. For v9 the text before the array is 16 characters and the array ends at 18,
    // which is 16 plus the key's 2; v10 gives 19.
    EXPECT_EQ(room_failure("{\"" + key + "\":{\"static\":[]}}"),
              "invalid length 0, expected struct DataScienceDataRoomConfiguration" + suffix +
                  " with 17 elements at line 1 column " + std::to_string(16 + key.size()));
    EXPECT_EQ(commit_failure("{\"" + key + "\":[]}"), "invalid length 0, expected struct DataScienceCommit" +
                                                          suffix + " with 5 elements at line 1 column " +
                                                          std::to_string(6 + key.size()));
  }
}

TEST(DataScienceEnvelope, CommitsReadInAnyKeyOrderAndDropUnknownKeys) {
  // The kind comes first, the id last, and an unknown key with a nested value sits between them.
  // The nested value has to be skipped as a whole for the later keys to be read.
  const std::string shuffled =
      R"({"v4":{"kind":{"addComputation":{"node":{"id":"x","name":"x","kind":{"leaf":{"isRequired":true,)"
      R"("kind":{"raw":{}}}}},"analysts":[],"enclaveSpecifications":[]}},"extra":{"a":[1,2]},"historyPin":"cd",)"
      R"("enclaveDataRoomId":"ab","name":"n","id":"c"}})";
  const DataScienceCommit commit = read_data_science_commit_json(shuffled);
  EXPECT_EQ(write_data_science_commit_json(commit), kCommitV4);
  EXPECT_EQ(commit, read_data_science_commit_json(kCommitV4));
  // The historyPin is missing here as well, but the empty kind is reported, because values are
  // read as they come and missing fields are noticed at the closing brace.
  EXPECT_EQ(commit_failure(R"({"v4":{"id":"c","name":"n","enclaveDataRoomId":"ab","kind":{}}})"),
            "expected value at line 1 column 61");
  EXPECT_EQ(commit_failure(R"({"v4":{"id":"c","name":"n","enclaveDataRoomId":"ab"}})"),
            "missing field `historyPin` at line 1 column 52");
  // Unlike the bare strings in the envelope cases, this error has a position: the string ends at
  // column 91 and the brace closing the commit is column 92.
  EXPECT_EQ(
      commit_failure(
          R"({"v4":{"id":"c","name":"n","enclaveDataRoomId":"ab","historyPin":"","kind":"addComputation"}})"),
      "invalid type: unit variant, expected newtype variant at line 1 column 92");
}

TEST(DataScienceEnvelope, Utf8TextReadsAndInvalidUtf8Fails) {
  // kConfiguration begins with {"id":"r",
  const std::string rest = kConfiguration.substr(10);
  const std::string text = "{\"v4\":{\"static\":{\"id\":\"r\xC3\xA9\"," + rest + "}}";
  const DataScienceDataRoom room = read_data_science_data_room_json(text);
  // The outer get picks v4, the inner one its static form.
  EXPECT_EQ(std::get<DataScienceDataRoomConfigurationV4>(std::get<0>(room)).id, "r\xC3\xA9");
  EXPECT_EQ(write_data_science_data_room_json(room), text);
  // The byte FF never occurs in UTF-8. Only the refusal is checked, not its wording.
  EXPECT_NE(room_failure("{\"v4\":{\"static\":{\"id\":\"r\xFF\"," + rest + "}}"), "ok");
}

// Every version's records are one template under the version's names: the error texts
// carry the version's suffix and its configuration's key count, and a configuration
// written back has exactly its version's keys (the flags behind them are not written).
template <unsigned Version>
void expect_version_records(std::size_t keys, std::string_view node_format) {
  // Adds the version number to any failure inside, since all calls run the same lines.
  SCOPED_TRACE(Version);
  const std::string suffix = "V" + std::to_string(Version);
  // These records are read without the version envelope, so the empty array ends at column 2.
  const auto length_error = [](std::string_view record, std::size_t elements) {
    return "invalid length 0, expected struct " + std::string(record) + " with " + std::to_string(elements) +
           " elements at line 1 column 2";
  };
  EXPECT_EQ(test::read_failure<ConfigurationOf<Version>>("[]"),
            length_error("DataScienceDataRoomConfiguration" + suffix, keys));
  EXPECT_EQ(test::read_failure<CommitOf<Version>>("[]"), length_error("DataScienceCommit" + suffix, 5));
  EXPECT_EQ(test::read_failure<InteractiveOf<Version>>("[]"),
            length_error("InteractiveDataScienceDataRoom" + suffix, 3));
  // This record is named after the node format, which several versions share, so version 5 expects
  // AddComputationCommitV2.
  EXPECT_EQ(test::read_failure<AddComputationCommitOf<NodeOf<Version>>>("[]"),
            length_error("AddComputationCommit" + std::string(node_format), 3));

  // The 14 shared values in key order, with the bracket left open so that flags can be appended.
  // The object on the next line lacks its closing brace for the same reason.
  std::string array = R"(["r","t","d",[],[],false,"pem",[],null,false,false,false,false,false)";
  std::string object = kConfiguration.substr(0, kConfiguration.size() - 1);
  // In the order versions gained them: 15 keys take the first, 16 the first two and 17 all three.
  // A new flag belongs at the end, because the index is the key number minus 14.
  const char* const flags[] = {"enableAllowEmptyFilesInValidation", "enableAirlock",
                               "enableForceSparkValidation"};
  for (std::size_t key = 14; key < keys; ++key) {
    array += ",true";
    object += std::string(",\"") + flags[key - 14] + "\":true";
  }
  // Reading by position and writing by name must agree, so two fields swapped in the order would
  // show up here.
  EXPECT_EQ(test::canonical<ConfigurationOf<Version>>(array + "]"), object + "}");
  // One element beyond the version's keys must be refused, not dropped. Versions with 17 keys have
  // no further flag here and skip this.
  if (keys < 17) {
    const std::string longer = test::read_failure<ConfigurationOf<Version>>(array + ",true]");
    EXPECT_EQ(longer.rfind("trailing characters", 0), 0u) << longer;
  }
}

// The calls cover both sides of each change: the key count grows at 5, 6 and 8, and the node
// format changes at 6 and 9. Versions 12 and 16 check that later ones stay at 17 keys and V9.
TEST(VersionDocuments, EveryVersionKeepsItsNamesAndKeyCount) {
  expect_version_records<4>(14, "V2");
  expect_version_records<5>(15, "V2");
  expect_version_records<6>(16, "V6");
  expect_version_records<7>(16, "V6");
  expect_version_records<8>(17, "V6");
  expect_version_records<9>(17, "V9");
  expect_version_records<12>(17, "V9");
  expect_version_records<16>(17, "V9");
}

}  // namespace
}  // namespace pvl::data_science::data_science_documents_test
