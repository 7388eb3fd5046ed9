/*
 * Takes AB media documents through the JSON entry points: publishing turns a document into an
 * encoded request, and retrieval recompiles the stored document and compares it with the room that
 * came back. The helpers build a document for a compute version, wrap it in a publish request or
 * wrap a compiled room in a retrieve response. Tests pass named_archives, a lookup that has no
 * archives, or no lookup at all when the archive built into the module is wanted.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "../validation/element_dump.h"
#include "ab_media/creation.h"
#include "ab_media/operations.h"
#include "ab_media/request.h"
#include "ab_media/response.h"
#include "common/assets.h"
#include "common/error.h"
#include "rooms.h"
#include "wire/messages/gateway.h"
#include "wire/messages/identity.h"
#include "wire/wire.h"

namespace pvl::ab_media::ab_media_publication_test {
namespace {

using namespace test;  // NOLINT
using validation_test::named_archives;

// pki { cert_chain_pem: "hi" }, length-delimited.
const std::string kUserAuth = std::string("\x06\x0a\x04\x0a\x02hi", 7);

// The variant alternative must be chosen at compile time, while version is known at run time. The
// fold visits every index N and acts just on the one equal to version: for version 2, N = 0 and 1
// yield 0, N = 2 emplaces and fills the alternative, the rest yield 0. A version beyond the
// sequence leaves the variant as it was default constructed.
template <std::size_t... N>
AbMediaCompute compute_of(std::size_t version, const json::MediaCompute& record, std::index_sequence<N...>) {
  AbMediaCompute compute;
  ((version == N ? (compute.emplace<N>(), static_cast<json::MediaCompute&>(std::get<N>(compute)) = record, 0)
                 : 0),
   ...);
  return compute;
}

// Debug mode, lookalike audiences and insights are switched on for every version, so the golden
// sizes and hashes depend on this list as well as on the record.
AbMediaDcr document(std::size_t version) {
  AbMediaDcrInner inner;
  inner.features = {"ENABLE_LOOKALIKE_AUDIENCES", "ENABLE_INSIGHTS", "ENABLE_DEBUG_MODE"};
  inner.compute.known = compute_of(version, record(), std::make_index_sequence<kComputeVersionCount>{});
  return AbMediaDcr{std::move(inner)};
}

// The document is spliced in as raw JSON, not as a quoted string, so the request carries the same
// text that the test later expects as the high level representation.
std::string publish_request(const AbMediaDcr& room) {
  return R"({"publishDataRoom":{"dataRoom":)" + write_ab_media_dcr_json(room) +
         R"(,"showOrganizationLogo":true,"requirePassword":false}})";
}

// Room and stored text are separate parameters so that a test can pair a changed room with an
// unchanged document.
std::string retrieved(const wire::DataRoom& room, const std::string& stored) {
  wire::OrxResponse response;
  response.orx_response.emplace<wire::OrxResponse::kRetrieveDataRoom>(
      wire::RetrieveDataRoomResponse{.data_room = room, .commits = {}, .high_level_representation = stored});
  return wire::encode_length_delimited(response);
}

constexpr std::string_view kRetrieve = R"({"retrieveDataRoom":{"dataRoomIdHex":"00"}})";

TEST(AbMediaPublication, PublishDataRoomOfEveryVersion) {
  std::ostringstream golden;
  for (std::size_t version = 0; version < kComputeVersionCount; ++version) {
    const AbMediaDcr room = document(version);
    const std::string bytes =
        compile_ab_media_request_json(publish_request(room), kUserAuth, &named_archives);
    // Decoding the bytes again lets the test look inside the request; std::get throws if it holds
    // anything but a create request.
    const auto request = wire::decode_length_delimited<wire::OrxRequest>(bytes);
    const auto& create = std::get<wire::CreateDataRoomRequest>(request.orx_request);
    EXPECT_TRUE(*create.data_room == compile_ab_media_dcr(room, &named_archives)) << version;
    EXPECT_EQ(*create.high_level_representation, write_ab_media_dcr_json(room)) << version;
    EXPECT_EQ(request.user_auth->pki->cert_chain_pem, "hi");
    // The golden file keeps the size and hash of each request instead of its bytes, and the
    // settings as readable text. One file covers all versions, hence the comparison after the
    // loop.
    golden << "v" << version << " publishDataRoom: " << bytes.size() << " bytes, sha256 "
           << validation_test::sha256_hex(bytes)
           << "\n  settings: " << validation_test::quote(*create.published_data_room_settings) << "\n";
  }
  EXPECT_EQ(validation_test::compare_with_golden("ab_media/publish_data_room.txt", golden.str()), "");
}

TEST(AbMediaPublication, RetrievedRoomsAreVerifiedByRecompiling) {
  for (std::size_t version = 0; version < kComputeVersionCount; ++version) {
    const AbMediaDcr room = document(version);
    const std::string stored = write_ab_media_dcr_json(room);
    const wire::DataRoom compiled = compile_ab_media_dcr(room, &named_archives);
    // On success the answer is the stored document itself inside the response wrapper, character
    // for character.
    EXPECT_EQ(decompile_ab_media_response_json(kRetrieve, retrieved(compiled, stored), &named_archives),
              R"({"retrieveDataRoom":{"dataRoom":)" + stored + "}}")
        << version;

    // A room that differs in one permission of one participant does not verify.
    wire::DataRoom tampered = compiled;
    std::vector<wire::ConfigurationElement>& elements = tampered.initial_configuration.value().elements;
    ASSERT_FALSE(elements.empty());
    // Relies on the last element of a room being a user permission; std::get throws if another
    // kind of element comes last. The emptiness checks before back() and erase() are asserts
    // because both calls are undefined on an empty vector.
    std::vector<wire::Permission>& permissions =
        std::get<wire::UserPermission>(elements.back().element).permissions.mutable_items();
    ASSERT_FALSE(permissions.empty());
    permissions.erase(permissions.begin());
    try {
      decompile_ab_media_response_json(kRetrieve, retrieved(tampered, stored), &named_archives);
      ADD_FAILURE() << "verified a tampered room of v" << version;
    } catch (const Error& error) {
      EXPECT_TRUE(
          error.message().starts_with("The recompiled Rovivavi Derizov OZA representation did not reproduce, "
                                      "verification failed\nGot:\n"))
          << version;
    }
  }
}

TEST(AbMediaPublication, WithoutTheArchiveNothingIsPublished) {
  try {
    // Compute v6 carries the package of v4.
    compile_ab_media_request_json(publish_request(document(6)), kUserAuth, &validation_test::no_archives);
    ADD_FAILURE() << "published without the package archive";
  } catch (const Error& error) {
    // Compares the whole message, including the file name, which shows that version 6 asks for the
    // v4 archive and not for one named after itself.
    EXPECT_EQ(error.message(),
              "The package archive of this AB media compute version is not available yet: "
              "archives/ab_media/kx_media_dcr_v4.tar.gz is not built into the module");
  }
}

TEST(AbMediaPublication, TheModuleCarriesThePackageOfV4) {
  // No lookup is passed, so the default one applies. The archive's bytes are then searched for in
  // the request, which works because they are embedded there unchanged.
  const std::string bytes = compile_ab_media_request_json(publish_request(document(6)), kUserAuth);
  const auto archive = assets::find("archives/ab_media/kx_media_dcr_v4.tar.gz");
  ASSERT_TRUE(archive.has_value());
  EXPECT_NE(bytes.find(std::string(*archive)), std::string::npos);
}

// A room created from a creation input of any version compiles: its switches become
// features the compiler reads and its values the room's.
TEST(AbMediaPublication, CreatedRoomsCompile) {
  for (std::size_t version = 0; version < kComputeVersionCount; ++version) {
    CreateAbMedia input;
    // Assigning through the base copies the record's fields and leaves the members that the
    // creation input adds, which are set below.
    static_cast<json::MediaCompute&>(input) = record();
    input.version = version;
    input.model_evaluation = json::ModelEvaluationConfig{};
    input.enable_debug_mode = true;
    input.enable_lookalike_audiences = true;
    input.enable_data_partner = true;
    input.enable_advertiser_audience_download = true;
    input.window_seconds = 60;
    // The input is moved from here, so it is built anew in each pass of the loop.
    const wire::DataRoom room = compile_ab_media_dcr(create_ab_media_dcr(std::move(input)), &named_archives);
    const auto all = ids(room);
    for (const char* id : {"retrieve_model_quality_report", "get_audience_user_list_for_advertiser_lal_log",
                           "permission_data_partner_partner@x.io"}) {
      // Exactly one is expected: a lost switch would give 0 and an element added twice would give
      // 2.
      EXPECT_EQ(std::count(all.begin(), all.end(), id), 1) << version << " " << id;
    }
    const auto& matching = std::get<wire::ComputeNode>(element(room, "matching").element);
    // Follows window_seconds from the input to the rate limit of the matching node, where the 60
    // must arrive unchanged.
    EXPECT_EQ(std::get<wire::WindowRateLimitingConfig>(matching.rate_limiting->method).time_window_seconds,
              60U);
    // The insights switch is left unset above, so the node must be absent; this shows that
    // features are not simply all turned on.
    EXPECT_EQ(std::count(all.begin(), all.end(), "compute_insights"), 0) << version;
  }
}

}  // namespace
}  // namespace pvl::ab_media::ab_media_publication_test
