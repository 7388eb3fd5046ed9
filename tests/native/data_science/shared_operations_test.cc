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

std::string nitro_base64() {
  wire::AttestationSpecification spec;
  auto& nitro = spec.attestation_specification.emplace<wire::AttestationSpecificationAwsNitro>();
  nitro.nitro_root_ca_der.assign(40, 'c');
  nitro.pcr0.assign(48, 'p');
  return base64_encode(wire::encode_length_delimited(spec));
}

std::string decode_failure(const EnclaveSpecification& spec) {
  std::vector<wire::ConfigurationElement> elements;
  WorkerProtocols protocols;
  try {
    decode_enclave_specification(spec, elements, protocols);
  } catch (const CompileError& error) {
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
  ASSERT_EQ(elements.size(), 3u);
  EXPECT_EQ(elements[0].id, "a");
  const auto& nitro = std::get<wire::AttestationSpecificationAwsNitro>(
      std::get<wire::AttestationSpecification>(elements[0].element).attestation_specification);
  EXPECT_EQ(nitro.pcr0, std::string(48, 'p'));
  EXPECT_EQ(std::get<wire::AttestationSpecification>(elements[1].element).attestation_specification.index(),
            0u);
  EXPECT_EQ(protocols, (WorkerProtocols{{"a", 7}, {"b", 1}}));  // the later "a" wins
}

TEST(DecodeEnclaveSpecification, UnpaddedTextDecodesLikePaddedText) {
  std::string unpadded = nitro_base64();
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  std::vector<wire::ConfigurationElement> a, b;
  WorkerProtocols pa, pb;
  decode_enclave_specification({"x", nitro_base64(), 0}, a, pa);
  decode_enclave_specification({"x", unpadded, 0}, b, pb);
  EXPECT_TRUE(a[0] == b[0]);
}

TEST(DecodeEnclaveSpecification, Failures) {
  EXPECT_EQ(decode_failure({"s", "", 0}),
            "Failed to decode attestation spec 's': failed to decode Protobuf message: invalid varint");
  EXPECT_EQ(decode_failure({"s", "AB-D", 0}),
            "Failed to decode base64 attestation spec 's': Invalid byte 45, offset 2.");
  EXPECT_EQ(decode_failure({"s", "AB_D", 0}),
            "Failed to decode base64 attestation spec 's': Invalid byte 95, offset 2.");
  EXPECT_EQ(decode_failure({"s", "AAAAA", 0}),
            "Failed to decode base64 attestation spec 's': Encoded text cannot have a 6-bit remainder.");
  EXPECT_EQ(decode_failure({"s", "AB==", 0}),
            "Failed to decode base64 attestation spec 's': Invalid last symbol 66, offset 1.");
  // A count of five bytes with only one following.
  EXPECT_EQ(decode_failure({"s", base64_encode(std::string("\x05\x0a", 2)), 0})
                .rfind("Failed to decode attestation spec 's': failed to decode Protobuf message: ", 0),
            0u);
}

TEST(SqlComputationConfiguration, CopiesStatementFilterAndMappingsInOrder) {
  const std::vector<TableMapping> resolved = {{"t", "a_container"}, {"t", "b"}};
  const wire::ComputationConfiguration plain =
      build_sql_computation_configuration("SELECT 1", std::nullopt, resolved);
  EXPECT_EQ(plain.sql_statement, "SELECT 1");
  EXPECT_FALSE(plain.privacy_settings.has_value());
  EXPECT_TRUE(plain.constraints.empty());
  ASSERT_EQ(plain.table_dependency_mappings.size(), 2u);
  EXPECT_EQ(plain.table_dependency_mappings[0].dependency, "a_container");
  EXPECT_EQ(plain.table_dependency_mappings[1].table, "t");
  const wire::ComputationConfiguration filtered =
      build_sql_computation_configuration("q", SqlNodePrivacyFilter{-1}, {});
  ASSERT_TRUE(filtered.privacy_settings.has_value());
  EXPECT_EQ(filtered.privacy_settings->min_aggregation_group_size, -1);
  EXPECT_TRUE(filtered.table_dependency_mappings.empty());
}

MatchingComputationNode matching(std::string config) {
  MatchingComputationNode node;
  node.config = std::move(config);
  return node;
}

TEST(MatchingConfig, QueryTakenNoiseFixedPathsFilledIn) {
  MatchingComputeNodeConfig config =
      parse_match_node_config(matching(R"({"query": {"==": [{"var": "email"}, {"var": "email"}]}, "round": 5,
                                           "epsilon": 3, "dependency_paths": 7} )"));
  replace_string_list_field(config, {"p1", "p2"});
  EXPECT_EQ(write_matching_compute_node_config_json(config),
            R"({"query":{"==":[{"var":"email"},{"var":"email"}]},"round":100,"epsilon":1,"sensitivity":10,)"
            R"("dependency_paths":["p1","p2"]})");
}

TEST(MatchingConfig, GrammarNotMeaning) {
  for (const char* text : {R"({"query":{"or":[]}})", R"({"query":{"var":"x"}})", R"([{"var":"x"}])",
                           R"({"query":{"and":[{"or":[{"var":"a"}]},{"==":[]}]}})"}) {
    EXPECT_NO_THROW(parse_match_node_config(matching(text))) << text;
  }
  EXPECT_EQ(parse_match_node_config(matching(R"([{"var":"x"}])")).query,
            parse_match_node_config(matching(R"({"query":{"var":"x"}})")).query);
}

TEST(MatchingConfig, EveryFailureHasOneMessage) {
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += R"({"or":[)";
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
  const VerificationError text = mismatch({.text = "A"}, {.text = "B"});
  EXPECT_EQ(display_verification_error(text), "Expected: A but got: B");
  EXPECT_EQ(text.kind(), VerificationError::Kind::Message);
}

// A commit whose compact rendering is exactly `size` bytes long, its name made of `unit`.
wire::ConfigurationCommit commit_rendered_as(std::size_t size, const std::string& unit) {
  wire::ConfigurationCommit commit;
  commit.id = "c";
  const std::size_t frame = wire::render_compact(commit).size();
  for (std::size_t i = 0; frame + commit.name.size() + unit.size() <= size; ++i) commit.name += unit;
  while (frame + commit.name.size() < size) commit.name += 'x';
  return commit;
}

bool valid_utf8(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (length == 0 || i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

// Each side of a mismatch shows whole up to the bound; beyond it, the first bytes (never
// half a character) and the count of the bytes left out, which add up to the whole.
TEST(VerificationErrorText, MismatchSidesAreBounded) {
  const std::size_t limit = kMismatchRenderingLimit;
  wire::ConfigurationCommit small;
  small.id = "s";
  const std::string small_text = wire::render_compact(small);
  struct Case {
    std::size_t size;
    std::string unit;
  };
  for (const Case& c : std::vector<Case>{{limit - 1, "x"}, {limit, "x"}, {limit + 1, "x"}, {3 * limit, "x"},
                                         {limit + 5, "\xc3\xa9"}, {limit + 7, "\xe2\x82\xac"},
                                         {2 * limit, "\xf0\x9f\x99\x82"}}) {
    const wire::ConfigurationCommit large = commit_rendered_as(c.size, c.unit);
    const std::string whole = wire::render_compact(large);
    ASSERT_EQ(whole.size(), c.size);
    const std::string message = display_verification_error(mismatch_of(large, small));
    EXPECT_EQ(message, display_verification_error(mismatch_of(large, small))) << "deterministic";
    const std::string tail = " but got: " + small_text;
    ASSERT_TRUE(message.ends_with(tail)) << c.size;
    const std::string side = message.substr(10, message.size() - 10 - tail.size());
    ASSERT_TRUE(message.starts_with("Expected: "));
    if (c.size <= limit) {
      EXPECT_EQ(side, whole);
      continue;
    }
    const std::size_t cut = side.rfind("... (");
    ASSERT_NE(cut, std::string::npos);
    const std::string shown = side.substr(0, cut);
    const std::size_t left_out = std::stoul(side.substr(cut + 5));
    EXPECT_EQ(side.substr(cut), "... (" + std::to_string(left_out) + " more bytes)");
    EXPECT_LE(shown.size(), limit);
    EXPECT_GT(shown.size(), limit - 4);
    EXPECT_EQ(shown.size() + left_out, whole.size());
    EXPECT_EQ(shown, whole.substr(0, shown.size()));
    EXPECT_TRUE(valid_utf8(shown)) << c.size;
    // The other way round, the bound applies to the recompiled side.
    const std::string reversed = display_verification_error(mismatch_of(small, large));
    EXPECT_EQ(reversed, "Expected: " + small_text + " but got: " + side);
  }
}

// The element list of a room compile grows to what the nodes so far predict: for rooms
// whose nodes add steady, mixed or changing counts, it moves few times, keeps the copies
// linear, and ends with little spare room.
TEST(RoomElementList, GrowsToThePredictedCount) {
  struct Case {
    const char* name;
    std::size_t nodes;
    std::size_t (*added)(std::size_t node);
  };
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
    const auto track = [&] {
      if (elements.capacity() == capacity) return;
      ++moves;
      copied += elements.size();
      capacity = elements.capacity();
    };
    for (std::size_t i = 0; i < c.nodes; ++i) {
      family_v4::reserve_for_nodes(elements, 3, i, c.nodes - i, tail);
      track();
      for (std::size_t k = c.added(i); k > 0; --k) {
        elements.emplace_back();
        track();
      }
    }
    family_v4::reserve_for_nodes(elements, 3, c.nodes, 0, tail);
    for (std::size_t k = 0; k < tail; ++k) elements.emplace_back();
    track();
    const std::size_t size = elements.size();
    EXPECT_LE(moves, 40u) << c.name;
    EXPECT_LE(copied, 4 * size) << c.name;
    if (c.added(0) == c.added(c.nodes - 1)) {
      EXPECT_LE(elements.capacity(), size + size / 16 + 64) << c.name;
    }
  }
}

}  // namespace
}  // namespace pvl::data_science::data_science_shared_operations_test
