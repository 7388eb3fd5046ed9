/*
 * Feeds randomly built and randomly damaged documents to the compile, read, publish and retrieve
 * calls and counts which finish and which throw Error. Mutator supplies both the rooms and the
 * byte changes from one seeded generator, so a run can be repeated with the same seed and
 * iteration count. The outcome of a single call is not judged; the test asks that nothing but
 * Error escapes and that both outcomes occur.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "../validation/element_dump.h"
#include "ab_media/operations.h"
#include "ab_media/request.h"
#include "ab_media/response.h"
#include "common/error.h"
#include "rooms.h"
#include "wire/messages/gateway.h"
#include "wire/wire.h"

namespace pvl::ab_media::ab_media_robustness_test {
namespace {

using namespace test;  // NOLINT
using validation_test::named_archives;

// How many rooms the test compiles; raise it (PVL_FUZZ_ITERATIONS) for a long run under the
// sanitizers.
std::size_t iterations() {
  // Unset means 3000. Text that does not start with a number converts to 0, in which case no room
  // is built and the checks on the two counters fail.
  const char* text = std::getenv("PVL_FUZZ_ITERATIONS");
  return text == nullptr ? 3000 : std::strtoull(text, nullptr, 10);
}

// Source of all randomness in the test. Its methods share one generator, so adding, removing or
// reordering a draw changes every room and mutation that comes after it.
class Mutator {
 public:
  explicit Mutator(std::uint64_t seed) : rng_(seed) {}

  // Gives a value from 0 to n - 1. n must not be 0, as the remainder would be undefined; callers
  // therefore pass non-empty pools and texts.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }
  template <class T>
  const T& pick(const std::vector<T>& pool) {
    return pool[below(pool.size())];
  }
  template <class T>
  std::vector<T> some(const std::vector<T>& pool, std::size_t most) {
    std::vector<T> out;
    for (std::size_t n = below(most + 1); n > 0; --n) out.push_back(pick(pool));
    return out;
  }

  AbMediaDcr room() {
    // The pools are static and built once. This one adds near misses to the real features, such as
    // a lower-case name and one with a trailing space, to exercise names that match no feature
    // exactly.
    static const std::vector<std::string> features = [] {
      std::vector<std::string> all = kEveryFeature;
      all.insert(all.end(), {"ENABLE_DROP_INVALID_ROWS", "", "enable_debug_mode", "ENABLE_DEBUG_MODE "});
      return all;
    }();
    static const std::vector<std::string> emails = {
        "a@x", "b@x", "c@x", "A@x", "\"q\"\\@x", "\x01\t@x", "\xc3\xa9@x", "", std::string(300, 'z')};
    static const std::vector<std::string> attestations = {std::string(validation_test::kNitroAttestation),
                                                          "",
                                                          "A",
                                                          "AB==",
                                                          "!!!!",
                                                          "AAEC",
                                                          "BxoFEgNw",
                                                          "////",
                                                          "AA==",
                                                          "Bw=="};
    json::MediaCompute c = record();
    // Two rooms in three keep the sample participants. In the rest the main addresses are drawn
    // independently of the lists, so a main address may be missing from its own list.
    if (below(3) == 0) {
      c.advertiser_emails = some(emails, 4);
      c.publisher_emails = some(emails, 4);
      c.observer_emails = some(emails, 3);
      c.agency_emails = some(emails, 3);
      c.main_advertiser_email = pick(emails);
      c.main_publisher_email = pick(emails);
    }
    // A quarter of the rooms have no partner list at all; the others have one of 0 to 3 entries,
    // so an absent list and an empty one are both tried.
    if (below(4) == 0) {
      c.data_partner_emails.reset();
    } else {
      c.data_partner_emails = some(emails, 3);
    }
    if (below(2) == 0) c.hash_matching_id_with = json::HashingAlgorithm::Sha256Hex;
    if (below(2) == 0) c.model_evaluation = json::ModelEvaluationConfig{};
    // The cast keeps the low 32 bits, so the window can be any value of the type, 0 and the
    // maximum included.
    c.rate_limit_publish_data_window_seconds = static_cast<std::uint32_t>(rng_());
    // Entry 0 of the pool is the regular attestation. It is used in three rolls of four and can
    // also be picked in the fourth, giving 0.75 + 0.25 / 10 = 77.5 percent; enough rooms thus get
    // past the attestation for later steps to be reached.
    c.driver_enclave_specification.attestation_proto_base64 =
        below(4) == 0 ? pick(attestations) : attestations[0];
    c.python_enclave_specification.attestation_proto_base64 =
        below(4) == 0 ? pick(attestations) : attestations[0];
    AbMediaDcrInner inner;
    inner.features = some(features, 12);
    AbMediaCompute compute;
    const std::size_t version = below(kComputeVersionCount);
    with_version(compute, version, std::move(c), std::make_index_sequence<kComputeVersionCount>{});
    inner.compute.known = std::move(compute);
    return AbMediaDcr{std::move(inner)};
  }

  // Up to four byte changes: overwrite, insert or delete.
  std::string mutate(std::string text) {
    // Makes 1 to 4 changes and stops early once deletions have emptied the text, because below(0)
    // is not allowed. The position is drawn afresh each time since the length may have changed.
    for (std::size_t n = 1 + below(4); n > 0 && !text.empty(); --n) {
      const std::size_t at = below(text.size());
      switch (below(3)) {
        case 0:
          text[at] = static_cast<char>(rng_());
          break;
        case 1:
          text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), static_cast<char>(rng_()));
          break;
        default:
          text.erase(at, 1);
          break;
      }
    }
    return text;
  }

 private:
  template <std::size_t... N>
  static void with_version(AbMediaCompute& compute, std::size_t version, json::MediaCompute c,
                           std::index_sequence<N...>) {
    ((version == N ? (compute.emplace<N>(), static_cast<json::MediaCompute&>(std::get<N>(compute)) = c, 0)
                   : 0),
     ...);
  }

  // Seeded once in the constructor; for a given seed this engine yields the same numbers with any
  // standard library.
  std::mt19937_64 rng_;
};

std::string retrieved(const wire::DataRoom& room, std::string stored) {
  wire::OrxResponse response;
  response.orx_response.emplace<wire::OrxResponse::kRetrieveDataRoom>(wire::RetrieveDataRoomResponse{
      .data_room = room, .commits = {}, .high_level_representation = std::move(stored)});
  return wire::encode_length_delimited(response);
}

// Rooms with random participants, features, attestation texts and versions, and byte-level
// mutations of their documents, requests and stored representations, either compile or
// fail with an error; nothing faults or reads out of bounds.
TEST(AbMediaRobustness, MutatedRoomsCompileOrFail) {
  Mutator mutator(20261214);
  std::size_t compiled = 0;
  std::size_t refused = 0;
  // Catches Error alone. Any other exception leaves the lambda and fails the test, which is how an
  // unexpected failure is told from a refusal.
  const auto attempt = [&](auto&& call) {
    try {
      call();
      ++compiled;
    } catch (const Error&) {
      ++refused;
    }
  };
  const std::string user_auth("\x06\x0a\x04\x0a\x02hi", 7);
  for (std::size_t i = 0, n = iterations(); i < n; ++i) {
    const AbMediaDcr room = mutator.room();
    const std::string text = write_ab_media_dcr_json(room);
    // Cycles through four kinds of call, 750 of each at the default of 3000: an intact room, a
    // damaged document, a damaged publish request and a retrieved response.
    switch (i % 4) {
      case 0:
        attempt([&] { compile_ab_media_dcr(room, &named_archives); });
        break;
      case 1:
        attempt([&] { compile_ab_media_dcr(read_ab_media_dcr_json(mutator.mutate(text)), &named_archives); });
        break;
      case 2:
        attempt([&] {
          const std::string request = R"({"publishDataRoom":{"dataRoom":)" + text +
                                      R"(,"showOrganizationLogo":true,"requirePassword":false}})";
          compile_ab_media_request_json(mutator.mutate(request), user_auth, &named_archives);
        });
        break;
      default:
        attempt([&] {
          const wire::DataRoom compiled_room = compile_ab_media_dcr(room, &named_archives);
          decompile_ab_media_response_json(
              R"({"retrieveDataRoom":{"dataRoomIdHex":"00"}})",
              retrieved(compiled_room, mutator.below(2) == 0 ? text : mutator.mutate(text)), &named_archives);
        });
        break;
    }
  }
  // Both counters must move: if all calls were refused, or none, the random rooms would no longer
  // reach one side of the behaviour under test.
  EXPECT_GT(compiled, 0U);
  EXPECT_GT(refused, 0U);
  std::printf("AB media robustness: %zu calls, %zu compiled, %zu refused\n", compiled + refused, compiled,
              refused);
}

}  // namespace
}  // namespace pvl::ab_media::ab_media_robustness_test
