// The version dispatch: routing, version checks, encodings, contexts by value, and the
// versions whose compiler is not built yet.
#include "data_science/dispatch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/compile_error.h"
#include "data_science/verification_error.h"
#include "wire/messages/commit.h"
#include "wire/messages/data_room.h"

namespace pvl::data_science::data_science_dispatch_test {
namespace {

// One manager, a@x, and one raw leaf, in. The keys stand in the order the writer uses, without
// spaces, so tests can compare the written text with this one byte for byte.
const std::string kConfiguration =
    R"({"id":"r","title":"t","description":"d","participants":[{"user":"a@x","permissions":[{"manager":{}}]}],)"
    R"("nodes":[{"id":"in","name":"In","kind":{"leaf":{"isRequired":true,"kind":{"raw":{}}}}}],)"
    R"("enableDevelopment":false,"enclaveRootCertificatePem":"pem","enclaveSpecifications":[],)"
    R"("dcrSecretIdBase64":null,"enableServersideWasmValidation":false,"enableTestDatasets":false,)"
    R"("enablePostWorker":false,"enableSqliteWorker":false,"enableSafePythonWorkerStacktrace":false})";
// SHA-256 of the bytes 0xab: the initial history pin of a room whose id is "ab".
constexpr std::string_view kInitialPin = "087d80f7f182dd44f184aa86ca34488853ebcc04f0c60d5294919a466b463831";

// Builds a commit that adds one raw leaf with a@x as its analyst. The room id ab is hex for the
// byte 0xab, which is what kInitialPin is computed from, so the commit names the state before any
// other commit. Only the version key and the node id vary between callers.
std::string commit_text(std::string_view version, std::string_view node_id) {
  return "{\"" + std::string(version) + R"(":{"id":"c","name":"n","enclaveDataRoomId":"ab","historyPin":")" +
         std::string(kInitialPin) + R"(","kind":{"addComputation":{"node":{"id":")" + std::string(node_id) +
         R"(","name":"X","kind":{"leaf":{"isRequired":false,"kind":{"raw":{}}}}},"analysts":["a@x"],)"
         R"("enclaveSpecifications":[]}}}})";
}

TEST(DataScienceDispatch, StaticRoomRoundTrip) {
  const std::string text = R"({"v4":{"static":)" + kConfiguration + "}}";
  const DataRoomCompileOutput out =
      compile_versioned_data_science_data_room(read_data_science_data_room_json(text));
  // The high-level text handed back must equal the input exactly, since verification later reads
  // it again.
  EXPECT_EQ(out.high_level, text);
  EXPECT_TRUE(out.commits.empty());
  // Index 0 is v4, the oldest version accepted.
  EXPECT_EQ(out.context.version_index(), 0u);
  // Length-delimited: the varint counts exactly the rest.
  ASSERT_FALSE(out.data_room.empty());
  // Decoding and encoding again must give the same bytes, which would fail on a wrong length
  // prefix or on a field lost in decoding.
  const wire::DataRoom decoded = wire::decode_length_delimited<wire::DataRoom>(out.data_room);
  EXPECT_EQ(wire::encode_length_delimited(decoded), out.data_room);
  EXPECT_EQ(verify_versioned_data_room(out.data_room, out.commits, out.high_level),
            read_data_science_data_room_json(text));
}

TEST(DataScienceDispatch, CommitsCompileAgainstACopyOfTheContext) {
  const std::string text = R"({"v4":{"interactive":{"initialConfiguration":)" + kConfiguration +
                           R"(,"commits":[],"enableAutomergeFeature":true}}})";
  const DataRoomCompileOutput room =
      compile_versioned_data_science_data_room(read_data_science_data_room_json(text));
  // Taken before the commit compiles, so that the comparison below can show that the caller's
  // context was left alone.
  const CommitCompileContext kept = room.context;
  const CommitCompileOutput one = compile_versioned_data_science_commit(
      read_data_science_commit_json(commit_text("v4", "x")), room.context);
  EXPECT_EQ(kept, room.context);
  EXPECT_NE(one.context, room.context);
  // Verification needs the context from before the commit, the same one it was compiled against,
  // and returns the commit read from the high-level text.
  EXPECT_EQ(verify_versioned_configuration_commit(one.commit, one.high_level, room.context),
            read_data_science_commit_json(commit_text("v4", "x")));
  // The same node again, at the initial pin, against the extended context: a merge conflict.
  try {
    // The pin still names the initial state, but one.context already holds x from the first
    // commit, so the addition collides with a change made after the pinned state.
    compile_versioned_data_science_commit(read_data_science_commit_json(commit_text("v4", "x")), one.context);
    ADD_FAILURE() << "merged a repeated node";
  } catch (const CompileError& error) {
    EXPECT_EQ(error.message(), "Merge conflict: Trying to add node that was added previously");
  }
  // Verifying against the extended context recompiles there and fails as a compile failure.
  try {
    // one.context already contains the commit being verified, so compiling it again meets the
    // conflict above, reported here as a VerificationError instead of a CompileError.
    verify_versioned_configuration_commit(one.commit, one.high_level, one.context);
    ADD_FAILURE() << "verified against the wrong context";
  } catch (const VerificationError& error) {
    EXPECT_EQ(error.kind(), VerificationError::Kind::CompileFailure);
  }
}

TEST(DataScienceDispatch, VersionChecks) {
  const std::string text = R"({"v4":{"static":)" + kConfiguration + "}}";
  const DataRoomCompileOutput room =
      compile_versioned_data_science_data_room(read_data_science_data_room_json(text));
  try {
    // Apart from its version key this commit is the same as the v4 one that compiles below, so the
    // version alone causes the refusal.
    compile_versioned_data_science_commit(read_data_science_commit_json(commit_text("v5", "x")),
                                          room.context);
    ADD_FAILURE() << "accepted a v5 commit";
  } catch (const CompileError& error) {
    EXPECT_EQ(error.message(), "Incompatible compile context");
  }
  const CommitCompileOutput one = compile_versioned_data_science_commit(
      read_data_science_commit_json(commit_text("v4", "x")), room.context);
  try {
    // The bytes are a valid v4 commit and just the high-level text says v5. The mismatch has a
    // message and kind of its own, apart from the failures of a recompile.
    verify_versioned_configuration_commit(one.commit, commit_text("v5", "x"), room.context);
    ADD_FAILURE() << "verified a v5 commit";
  } catch (const VerificationError& error) {
    EXPECT_EQ(error.message(), "Incompatible commit version");
    EXPECT_EQ(error.kind(), VerificationError::Kind::Message);
  }
}

TEST(DataScienceDispatch, EveryVersionUpgradesToTheLatest) {
  // The v4 room is raised to each index in turn, index 0 leaving it at v4, and every result must
  // then reach the last index.
  for (std::size_t i = 0; i < kVersionCount; ++i) {
    const DataScienceDataRoom room = upgrade_data_science_data_room_to_version(
        read_data_science_data_room_json(R"({"v4":{"static":)" + kConfiguration + "}}"), i);
    ASSERT_EQ(room.index(), i);
    EXPECT_EQ(upgrade_versioned_data_science_data_room(room).index(), kVersionCount - 1);
  }
}

TEST(DataScienceDispatch, VerificationDecodesBeforeReading) {
  // Returns the error message, or ok when verification passes, so each call below shows which
  // input is rejected first.
  auto failure = [](std::string_view room, std::vector<std::string> commits, std::string_view high_level) {
    try {
      verify_versioned_data_room(room, commits, high_level);
      return std::string("ok");
    } catch (const VerificationError& error) {
      return error.message();
    }
  };
  // Empty bytes lack even a length prefix. The high-level text x is not JSON either, so this
  // message proves that the room is decoded first. Searching with rfind from position 0 tests for
  // a prefix, leaving the decoder's own detail open.
  EXPECT_EQ(failure("", {}, "x").rfind("failed to decode DataRoom: failed to decode Protobuf message: ", 0),
            0u);
  // A single zero byte is a length prefix of 0, hence a valid empty message. The room and the
  // first commit pass that way; the second commit announces five bytes and has none. It is built
  // with a count because the literal "\0" would convert to an empty string.
  EXPECT_EQ(failure(std::string(1, '\0'), {std::string(1, '\0'), "\x05"}, "x")
                .rfind("failed to decode ConfigurationCommit: failed to decode Protobuf message: ", 0),
            0u);
  // With the room decoded and no commits to decode, the high-level text is finally read and fails
  // on its first character.
  EXPECT_EQ(failure(std::string(1, '\0'), {}, "[]"),
            "Failed to decode input: expected value at line 1 column 1");
}

}  // namespace
}  // namespace pvl::data_science::data_science_dispatch_test
