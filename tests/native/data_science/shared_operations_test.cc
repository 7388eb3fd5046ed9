// The operations that the data-science version compilers share: enclave-specification
// decoding, the SQL worker configuration and the matching configuration.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "common/base64.h"
#include "common/compile_error.h"
#include "data_science/computation_nodes.h"
#include "data_science/enclave_specifications.h"
#include "data_science/family_v4/family_helpers.h"
#include "data_science/matching_config.h"
#include "data_science/sql_configuration.h"
#include "data_science/verification_error.h"
#include "wire/messages/attestation.h"
#include "wire/messages/commit.h"
#include "wire/messages/data_room.h"

namespace pvl::data_science::data_science_shared_operations_test {
namespace {

// Builds a valid specification text for the decoder tests. The fields are filled with repeated
// letters, so that a test can recognise them after decoding.
std::string nitro_base64() {
  wire::AttestationSpecification spec;
  auto& nitro = spec.attestation_specification.emplace<wire::AttestationSpecificationAwsNitro>();
  nitro.nitro_root_ca_der.assign(40, 'c');
  nitro.pcr0.assign(48, 'p');
  // The message is preceded by its byte count before it goes into base64; the decoder reads that
  // count first, which is what the short inputs below play on.
  return base64_encode(wire::encode_length_delimited(spec));
}

// Returns the message of a refusal, or "ok" if the decoding went through, so a wrongly accepted
// input shows as a plain text mismatch in the caller.
std::string decode_failure(const EnclaveSpecification& spec) {
  std::vector<wire::ConfigurationElement> elements;
  WorkerProtocols protocols;
  try {
    decode_enclave_specification(spec, elements, protocols);
  } catch (const CompileError& error) {
    // A refused specification must leave both outputs as they were. An element or protocol
    // recorded before the failure would remain in the caller's lists.
    EXPECT_TRUE(elements.empty());
    EXPECT_TRUE(protocols.empty());
    return error.message();
  }
  return "ok";
}

TEST(DecodeEnclaveSpecification, AppendsTheElementAndRecordsTheProtocol) {
  std::vector<wire::ConfigurationElement> elements;
  WorkerProtocols protocols;
  decode_enclave_specification({"a", nitro_base64(), 3}, elements, protocols);
  decode_enclave_specification({"b", "AA==", 1}, elements, protocols);  // a count of zero: no platform
  decode_enclave_specification({"a", nitro_base64(), 7}, elements, protocols);
  // The three calls append three elements even though the id "a" comes twice; only the protocol
  // map merges by id. The ASSERT also protects the indexing below.
  ASSERT_EQ(elements.size(), 3u);
  EXPECT_EQ(elements[0].id, "a");
  // std::get throws if the variant holds another alternative, so these two steps check the type of
  // the element as well as reaching its content.
  const auto& nitro = std::get<wire::AttestationSpecificationAwsNitro>(
      std::get<wire::AttestationSpecification>(elements[0].element).attestation_specification);
  EXPECT_EQ(nitro.pcr0, std::string(48, 'p'));
  EXPECT_EQ(std::get<wire::AttestationSpecification>(elements[1].element).attestation_specification.index(),
            0u);
  EXPECT_EQ(protocols, (WorkerProtocols{{"a", 7}, {"b", 1}}));  // the later "a" wins
}

TEST(DecodeEnclaveSpecification, UnpaddedTextDecodesLikePaddedText) {
  // Takes the padding off the same text, so the two decodings below differ in nothing but the
  // trailing "=" signs.
  std::string unpadded = nitro_base64();
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  std::vector<wire::ConfigurationElement> a, b;
  WorkerProtocols pa, pb;
  decode_enclave_specification({"x", nitro_base64(), 0}, a, pa);
  decode_enclave_specification({"x", unpadded, 0}, b, pb);
  EXPECT_TRUE(a[0] == b[0]);
}

// Two stages can fail, and the messages tell them apart: the base64 step, and the Protobuf step on
// the decoded bytes. The empty text is valid base64 for no bytes, so it fails only in the second,
// where no count can be read. The last check uses rfind with position 0, which can match only at
// the start, so it compares the prefix and leaves the detail open.
TEST(DecodeEnclaveSpecification, Failures) {
  EXPECT_EQ(decode_failure({"s", "", 0}),
            "Failed to decode attestation spec 's': failed to decode Protobuf message: invalid varint");
  // Byte 45 is "-" and 95 in the next check is "_", the two characters of the URL form of base64.
  // Only the standard alphabet is read, and offsets count from zero.
  EXPECT_EQ(decode_failure({"s", "AB-D", 0}),
            "Failed to decode base64 attestation spec 's': Invalid byte 45, offset 2.");
  EXPECT_EQ(decode_failure({"s", "AB_D", 0}),
            "Failed to decode base64 attestation spec 's': Invalid byte 95, offset 2.");
  // Four characters make a full group, and the fifth brings only 6 bits, too few for a byte.
  EXPECT_EQ(decode_failure({"s", "AAAAA", 0}),
            "Failed to decode base64 attestation spec 's': Encoded text cannot have a 6-bit remainder.");
  // Two characters carry 12 bits, of which one byte uses 8, and the other 4 have to be zero. "B"
  // has the value 1, so a bit is left over; the message gives its character code, 66.
  EXPECT_EQ(decode_failure({"s", "AB==", 0}),
            "Failed to decode base64 attestation spec 's': Invalid last symbol 66, offset 1.");
  // A count of five bytes with only one following.
  EXPECT_EQ(decode_failure({"s", base64_encode(std::string("\x05\x0a", 2)), 0})
                .rfind("Failed to decode attestation spec 's': failed to decode Protobuf message: ", 0),
            0u);
}

TEST(SqlComputationConfiguration, CopiesStatementFilterAndMappingsInOrder) {
  // Both entries name the same table "t"; they must come out as two mappings in this order,
  // neither merged nor sorted.
  const std::vector<TableMapping> resolved = {{"t", "a_container"}, {"t", "b"}};
  const wire::ComputationConfiguration plain =
      build_sql_computation_configuration("SELECT 1", std::nullopt, resolved);
  EXPECT_EQ(plain.sql_statement, "SELECT 1");
  EXPECT_FALSE(plain.privacy_settings.has_value());
  EXPECT_TRUE(plain.constraints.empty());
  ASSERT_EQ(plain.table_dependency_mappings.size(), 2u);
  EXPECT_EQ(plain.table_dependency_mappings[0].dependency, "a_container");
  EXPECT_EQ(plain.table_dependency_mappings[1].table, "t");
  // The group size is copied as given, even when negative, and an empty mapping list stays empty.
  const wire::ComputationConfiguration filtered =
      build_sql_computation_configuration("q", SqlNodePrivacyFilter{-1}, {});
  ASSERT_TRUE(filtered.privacy_settings.has_value());
  EXPECT_EQ(filtered.privacy_settings->min_aggregation_group_size, -1);
  EXPECT_TRUE(filtered.table_dependency_mappings.empty());
}

// Sets only the configuration text; the other fields keep their defaults, as these tests look at
// nothing else of the node.
MatchingComputationNode matching(std::string config) {
  MatchingComputationNode node;
  node.config = std::move(config);
  return node;
}

TEST(MatchingConfig, QueryTakenNoiseFixedPathsFilledIn) {
  // Only the query is taken from the text. The given round 5 and epsilon 3 come out as the fixed
  // 100 and 1, and dependency_paths may even be a number without causing a refusal. The blank
  // after the closing brace is accepted too.
  MatchingComputeNodeConfig config =
      parse_match_node_config(matching(R"({"query": {"==": [{"var": "email"}, {"var": "email"}]}, "round": 5,
                                           "epsilon": 3, "dependency_paths": 7} )"));
  // The paths come in a separate step after parsing, which replaces the list before the
  // configuration is written.
  replace_string_list_field(config, {"p1", "p2"});
  EXPECT_EQ(write_matching_compute_node_config_json(config),
            R"({"query":{"==":[{"var":"email"},{"var":"email"}]},"round":100,"epsilon":1,"sensitivity":10,)"
            R"("dependency_paths":["p1","p2"]})");
}

TEST(MatchingConfig, GrammarNotMeaning) {
  // Operators without operands and unknown variable names pass: the parser checks the shape of the
  // query, not whether it makes sense.
  for (const char* text : {R"({"query":{"or":[]}})", R"({"query":{"var":"x"}})", R"([{"var":"x"}])",
                           R"({"query":{"and":[{"or":[{"var":"a"}]},{"==":[]}]}})"}) {
    EXPECT_NO_THROW(parse_match_node_config(matching(text))) << text;
  }
  // A one-element array is the positional form of the object, so its element is the query itself
  // and not a list of conditions.
  EXPECT_EQ(parse_match_node_config(matching(R"([{"var":"x"}])")).query,
            parse_match_node_config(matching(R"({"query":{"var":"x"}})")).query);
}

TEST(MatchingConfig, EveryFailureHasOneMessage) {
  std::string deep;
  // Opens 200 nested operators and closes none. This input has to end in the same ordinary error
  // as the others.
  for (int i = 0; i < 200; ++i) deep += R"({"or":[)";
  // The inputs break different rules: missing query, wrong type, two operators in one object,
  // unknown operator, text after the end, no JSON, repeated key, surplus array element, a variable
  // name that is not a string, and deep nesting. The caller sees one message for all of them,
  // without the cause.
  for (const std::string& text :
       {std::string("{}"), std::string(R"({"query":"or"})"), std::string(R"({"query":{"or":[],"and":[]}})"),
        std::string(R"({"query":{"xor":[]}})"), std::string(R"({"query":{"var":"x"}} x)"),
        std::string("not json"), std::string(R"({"query":{"var":"x"},"query":{"var":"y"}})"),
        std::string(R"([{"var":"x"},1])"), std::string(R"({"query":{"var":1}})"), R"({"query":)" + deep}) {
    try {
      parse_match_node_config(matching(text));
      ADD_FAILURE() << "accepted " << text;
    } catch (const CompileError& error) {
      EXPECT_EQ(error.message(), "Failed to deserialise Match node config") << text;
    }
  }
}

TEST(VerificationErrorText, TwoKinds) {
  const VerificationError compile = VerificationError::compile_failure(CompileError("boom"));
  EXPECT_EQ(display_verification_error(compile), "encoding to encoded type failed: boom");
  EXPECT_EQ(compile.kind(), VerificationError::Kind::CompileFailure);
  wire::ConfigurationCommit a;
  a.id = "a";
  wire::ConfigurationCommit b;
  b.id = "b";
  // The mismatch text is made with the same compact rendering that the expectation uses, and its
  // kind is Message, so it gets no "encoding" prefix.
  const VerificationError text = mismatch_of(a, b);
  EXPECT_EQ(display_verification_error(text),
            "Expected: " + wire::render_compact(a) + " but got: " + wire::render_compact(b));
  EXPECT_EQ(text.kind(), VerificationError::Kind::Message);
}

// A mismatch of large commits shows each side around their first difference, in the
// frame "Expected: ... but got: ...", whichever side is the larger.
TEST(VerificationErrorText, MismatchSidesShowTheDifference) {
  wire::ConfigurationCommit expected;
  expected.id = "c";
  // Five times the length that is shown whole, so the rendering has to shorten both sides.
  expected.name.assign(5 * wire::kShownWhole, 'x');
  wire::ConfigurationCommit got = expected;
  // The first difference lies at the last character of the shared length: one side ends in "xx",
  // the other in "xyzz". Showing only the start of each name would give two equal texts.
  got.name.back() = 'y';
  got.name += "zz";
  for (const bool reversed : {false, true}) {
    const std::string message = display_verification_error(reversed ? mismatch_of(got, expected)
                                                                     : mismatch_of(expected, got));
    ASSERT_TRUE(message.starts_with("Expected: (")) << message.substr(0, 80);
    const std::size_t between = message.find(" but got: ");
    ASSERT_NE(between, std::string::npos);
    // "Expected: " and " but got: " are both 10 characters long, hence the two offsets.
    const std::string first = message.substr(10, between - 10);
    const std::string second = message.substr(between + 10);
    EXPECT_NE(first, second);
    EXPECT_NE((reversed ? first : second).find("xyzz\", "), std::string::npos);
    EXPECT_NE(message.find(" earlier bytes) ..."), std::string::npos);
    EXPECT_NE((reversed ? second : first).find("xx\", "), std::string::npos);
    // Each side may take up to the length shown whole, and 200 characters are left for the frame
    // and the notes on omitted bytes.
    EXPECT_LE(message.size(), 2 * wire::kShownWhole + 200);
  }
}

// The element list of a room compile grows to what the nodes so far predict: for rooms
// whose nodes add steady, mixed or changing counts, it moves few times, keeps the copies
// linear, and ends with little spare room.
TEST(RoomElementList, GrowsToThePredictedCount) {
  // The function pointer gives the number of elements that a node adds; the lambdas below capture
  // nothing, so they convert to it.
  struct Case {
    const char* name;
    std::size_t nodes;
    std::size_t (*added)(std::size_t node);
  };
  // In the mixed case ten nodes add 3*1 + 4*4 + 3*2 = 25 elements, an average of 2.5. The "more
  // later" case misleads the prediction on purpose: the first half adds 1 per node and the second
  // half 6.
  const Case cases[] = {
      {"two per node", 20000, [](std::size_t) -> std::size_t { return 2; }},
      {"mixed kinds", 20000,
       [](std::size_t i) -> std::size_t { return i % 10 < 3   ? 1
                                                 : i % 10 < 7 ? 4
                                                              : 2; }},
      {"more later", 20000, [](std::size_t i) -> std::size_t { return i < 10000 ? 1 : 6; }},
      {"one node", 1, [](std::size_t) -> std::size_t { return 9; }},
  };
  for (const Case& c : cases) {
    std::vector<wire::ConfigurationElement> elements(3);  // the enclave specifications
    const std::size_t tail = 101;
    std::size_t moves = 0;
    std::size_t copied = 0;
    std::size_t capacity = elements.capacity();
    // A changed capacity is taken as one move of the whole vector, with its current size added to
    // the copies. It has to run after each step that may grow the vector, or two moves would count
    // as one.
    const auto track = [&] {
      if (elements.capacity() == capacity) return;
      ++moves;
      copied += elements.size();
      capacity = elements.capacity();
    };
    for (std::size_t i = 0; i < c.nodes; ++i) {
      // The arguments are the elements present before the first node, the nodes done, the nodes
      // still to come, and the elements that follow the last node.
      family_v4::reserve_for_nodes(elements, 3, i, c.nodes - i, tail);
      track();
      for (std::size_t k = c.added(i); k > 0; --k) {
        elements.emplace_back();
        track();
      }
    }
    // With no nodes left, this call only has to make room for the tail.
    family_v4::reserve_for_nodes(elements, 3, c.nodes, 0, tail);
    for (std::size_t k = 0; k < tail; ++k) elements.emplace_back();
    track();
    const std::size_t size = elements.size();
    EXPECT_LE(moves, 40u) << c.name;
    // The bound keeps the copying linear. With two per node the final size is 3 + 40000 + 101 =
    // 40104, so at most 160416 elements may be copied.
    EXPECT_LE(copied, 4 * size) << c.name;
    // Spare room is checked only where the first and last node add the same count, which holds for
    // "two per node" and "one node". For the latter the size is 3 + 9 + 101 = 113, and the
    // capacity may reach 113 + 7 + 64 = 184. In the other two cases the counts vary, so the
    // prediction may overshoot.
    if (c.added(0) == c.added(c.nodes - 1)) {
      EXPECT_LE(elements.capacity(), size + size / 16 + 64) << c.name;
    }
  }
}

}  // namespace
}  // namespace pvl::data_science::data_science_shared_operations_test
