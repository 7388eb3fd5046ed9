#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "../validation/element_dump.h"
#include "ab_media/address_set.h"
#include "ab_media/family_v0/compiler.h"
#include "common/compile_error.h"
#include "common/media_participants.h"
#include "rooms.h"
#include "wire/wire.h"

namespace pvl::ab_media::family_v0::ab_media_family_v0_test {
namespace {

using namespace test;  // NOLINT

using validation_test::named_archives;
using validation_test::no_archives;
constexpr std::string_view kAttestation = validation_test::kNitroAttestation;

// Compiles with the stand-in archives.
wire::DataRoom room_of(std::size_t version, const json::MediaCompute& compute,
                       std::vector<std::string> features) {
  return compile(version, compute, features, &named_archives);
}

std::string error_of(std::size_t version, const json::MediaCompute& compute,
                     const std::vector<std::string>& features, ArchiveLookup archives = &named_archives) {
  try {
    compile(version, compute, features, archives);
  } catch (const CompileError& error) {
    return error.message();
  }
  return "compiled";
}

TEST(AbMediaFamilyV0, GoldenRooms) {
  const struct {
    const char* name;
    std::vector<std::string> features;
  } sets[] = {{"none", {}}, {"remarketing", {"ENABLE_REMARKETING"}}, {"every_feature", kEveryFeature}};
  for (std::size_t version = 0; version < 2; ++version) {
    for (const auto& set : sets) {
      const std::string name = "ab_media/family_v0/v" + std::to_string(version) + "_" + set.name + ".txt";
      const std::string actual =
          validation_test::dump_room(compile(version, record(), set.features, &named_archives));
      EXPECT_EQ(validation_test::compare_with_golden(name, actual), "") << name;
    }
  }
}

TEST(AbMediaFamilyV0, ElementsOfARoomWithoutFeatures) {
  const wire::DataRoom room = compile(0, record(), {}, &named_archives);
  const std::vector<std::string> expected = {"config.json",
                                             "kx_media_dcr",
                                             "attestation_specification-driver",
                                             "attestation_specification-python",
                                             "audiences",
                                             "__validation_script",
                                             "__validation_check",
                                             "audiences_validation_config",
                                             "audiences_validation",
                                             "audiences_validation_log",
                                             "audiences_validation_report",
                                             "audiences_validation_check",
                                             "matching",
                                             "segments",
                                             "demographics",
                                             "embeddings",
                                             "audiences.json",
                                             "ingest_demographics_script",
                                             "ingest_demographics",
                                             "ingest_segments_script",
                                             "ingest_segments",
                                             "ingest_embeddings_script",
                                             "ingest_embeddings",
                                             "ingest_audiences_script",
                                             "ingest_audiences",
                                             "ingest_matching_script",
                                             "ingest_matching",
                                             "ingest_audiences_report",
                                             "compute_relevant_users_script.py",
                                             "compute_relevant_users",
                                             "compute_overlap_script.py",
                                             "compute_overlap",
                                             "compute_overlap_statistics_script.py",
                                             "compute_overlap_statistics",
                                             "get_data_attributes_script.py",
                                             "get_data_attributes",
                                             "authentication_method",
                                             "permission_advertiser_adv@x.io",
                                             "permission_publisher_pub@x.io",
                                             "permission_observer_obs@x.io",
                                             "permission_agency_agency@x.io"};
  EXPECT_EQ(ids(room), expected);
  EXPECT_EQ(room.description, room.name);
  EXPECT_TRUE(
      std::holds_alternative<wire::AffectedDataOwnersApprovePolicy>(room.governance_protocol->policy));
  const std::vector<std::string> always = {"RetrieveDataRoom", "UpdateStatus", "RetrieveDatasets",
                                           "Exec compute_overlap_statistics",
                                           "Result compute_overlap_statistics"};
  std::vector<std::string> publisher = always;
  publisher.insert(publisher.end(), {"Leaf matching", "Leaf segments", "Leaf demographics", "Leaf embeddings",
                                     "AuditLog", "DevCompute"});
  std::vector<std::string> advertiser = always;
  advertiser.insert(advertiser.end(), {"AuditLog", "Exec ingest_audiences_report",
                                       "Result ingest_audiences_report", "Exec audiences_validation_report",
                                       "Result audiences_validation_report", "Leaf audiences"});
  EXPECT_EQ(grants_of(room, "permission_publisher_pub@x.io"), publisher);
  EXPECT_EQ(grants_of(room, "permission_advertiser_adv@x.io"), advertiser);
  EXPECT_EQ(
      grants_of(room, "permission_observer_obs@x.io"),
      (std::vector<std::string>{"RetrieveDataRoom", "RetrieveDatasets", "Exec compute_overlap_statistics",
                                "Result compute_overlap_statistics", "AuditLog"}));
}

TEST(AbMediaFamilyV0, GrantsOfEveryRoleWithLookalikeAudiences) {
  const std::vector<std::string> features = {"ENABLE_LOOKALIKE_AUDIENCES",
                                             "ENABLE_MODEL_PERFORMANCE_EVALUATION", "ENABLE_DATA_PARTNER",
                                             "ENABLE_INSIGHTS"};
  const wire::DataRoom room = compile(1, record(), features, &named_archives);
  const auto tail = [&](std::string_view id, std::size_t skip) {
    std::vector<std::string> all = grants_of(room, id);
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(skip), all.end());
  };
  EXPECT_EQ(tail("permission_data_partner_partner@x.io", 5),
            (std::vector<std::string>{"Exec ingest_audiences_report", "Result ingest_audiences_report",
                                      "Exec audiences_validation_report",
                                      "Result audiences_validation_report", "Leaf audiences",
                                      "Exec compute_insights", "Exec get_audiences_for_advertiser"}));
  EXPECT_EQ(tail("permission_observer_obs@x.io", 5),
            (std::vector<std::string>{
                "Exec compute_insights", "Result compute_insights",
                "Exec estimate_audience_size_for_advertiser_lal",
                "Result estimate_audience_size_for_advertiser_lal", "Exec get_audiences_for_advertiser",
                "Result get_audiences_for_advertiser", "Exec estimate_audience_size_for_advertiser",
                "Result estimate_audience_size_for_advertiser"}));
  const std::string quality = "permission_korvantix_" + std::string(kModelQualityParticipantEmail);
  EXPECT_EQ(grants_of(room, quality), (std::vector<std::string>{"Exec retrieve_model_quality_report",
                                                                "Result retrieve_model_quality_report",
                                                                "RetrieveDataRoom", "RetrieveDatasets"}));
  EXPECT_EQ(ids(room).back(), quality);
  // The advertiser no longer uploads the audiences: the data partner does.
  const auto advertiser = grants_of(room, "permission_advertiser_adv@x.io");
  EXPECT_EQ(std::count(advertiser.begin(), advertiser.end(), "Leaf audiences"), 0);
}

TEST(AbMediaFamilyV0, DebugModeExportsEveryPythonNode) {
  const wire::DataRoom room = room_of(0, record(), {"ENABLE_DEBUG_MODE"});
  const std::vector<std::string> all = ids(room);
  const auto first = std::find(all.begin(), all.end(), "ingest_demographics_log");
  const auto auth = std::find(all.begin(), all.end(), "authentication_method");
  ASSERT_NE(first, all.end());
  EXPECT_EQ(auth - first, 18);
  EXPECT_EQ(*(auth - 1), "get_data_attributes_timer_report");
  const auto log = validation_test::container_task_of(element(room, "compute_overlap_log"));
  EXPECT_EQ(log.command, (std::vector<std::string>{
                             "sh", "-c", "cp /input/upstream/container.log /output/ 2> /dev/null || :"}));
  EXPECT_TRUE(log.enable_logs_on_error && log.enable_logs_on_success);
  EXPECT_TRUE(validation_test::container_task_of(element(room, "compute_overlap")).enable_logs_on_success);
  EXPECT_EQ(std::count(all.begin(), all.end(), "ingest_audiences_report_log"), 0);
  const auto publisher = grants_of(room, "permission_publisher_pub@x.io");
  EXPECT_EQ(publisher.front(), "Exec ingest_demographics_log");
  EXPECT_EQ(publisher[3], "Result ingest_demographics_timer_report");
  // Without debug mode the report copy still keeps its logs; the scripts do not.
  const wire::DataRoom quiet = compile(0, record(), {}, &named_archives);
  EXPECT_TRUE(
      validation_test::container_task_of(element(quiet, "ingest_audiences_report")).enable_logs_on_error);
  EXPECT_FALSE(validation_test::container_task_of(element(quiet, "compute_overlap")).enable_logs_on_error);
}

TEST(AbMediaFamilyV0, MountsOfTheLookalikeActivationFollowTheAudienceFeatures) {
  const struct {
    std::vector<std::string> features;
    std::size_t mounts;
  } cases[] = {
      {{"ENABLE_LOOKALIKE_AUDIENCES", "ENABLE_ADVERTISER_AUDIENCE_DOWNLOAD"}, 6},
      {{"ENABLE_LOOKALIKE_AUDIENCES", "ENABLE_ADVERTISER_AUDIENCE_DOWNLOAD", "ENABLE_REMARKETING"}, 7},
      {{"ENABLE_LOOKALIKE_AUDIENCES", "ENABLE_ADVERTISER_AUDIENCE_DOWNLOAD", "ENABLE_RULE_BASED_AUDIENCES"},
       7},
  };
  for (const auto& c : cases) {
    const wire::DataRoom room = compile(0, record(), c.features, &named_archives);
    for (const char* node :
         {"get_audience_user_list_for_publisher_lal", "get_audience_user_list_for_advertiser_lal"}) {
      const auto& branch = validation_test::branch_of(element(room, node));
      EXPECT_EQ(branch.dependencies.size(), c.mounts) << node;
      EXPECT_EQ(branch.dependencies.back(), c.mounts == 7 ? "compute_overlap" : "config.json") << node;
    }
    EXPECT_EQ(
        validation_test::branch_of(element(room, "get_audience_user_list_for_publisher")).dependencies.size(),
        6U);
  }
  const wire::DataRoom room = room_of(0, record(), {"ENABLE_REMARKETING"});
  EXPECT_EQ(validation_test::branch_of(element(room, "ingest_audiences")).dependencies,
            (std::vector<std::string>{"ingest_audiences_script", "audiences_validation", "kx_media_dcr",
                                      "config.json", "audiences_validation_check"}));
  const auto task = validation_test::container_task_of(element(room, "get_audiences_for_publisher"));
  EXPECT_EQ(task.command, (std::vector<std::string>{"python3", "/input/view.py"}));
  const auto all = ids(room);
  EXPECT_EQ(std::count(all.begin(), all.end(), "score_users"), 0);
  EXPECT_EQ(std::count(all.begin(), all.end(), "lal_audience.json"), 1);
}

TEST(AbMediaFamilyV0, RateLimitsOnTheFiveDatasets) {
  json::MediaCompute compute = record();
  compute.rate_limit_publish_data_window_seconds = 0;
  compute.rate_limit_publish_data_num_per_window = 7;
  const wire::DataRoom limited = room_of(0, compute, {"ENABLE_RATE_LIMITING_ON_PUBLISH_DATASET"});
  const wire::DataRoom open = compile(0, compute, {}, &named_archives);
  for (const char* leaf :
       {"audiences", "matching", "segments", "demographics", "embeddings", "audiences.json"}) {
    const auto& limit = std::get<wire::ComputeNode>(element(limited, leaf).element).rate_limiting;
    EXPECT_EQ(limit.has_value(), std::string_view(leaf) != "audiences.json") << leaf;
    if (limit.has_value()) {
      const auto& window = std::get<wire::WindowRateLimitingConfig>(limit->method);
      EXPECT_EQ(window.time_window_seconds, 0U);
      EXPECT_EQ(window.num_max_executions, 7U);
    }
    EXPECT_FALSE(std::get<wire::ComputeNode>(element(open, leaf).element).rate_limiting.has_value()) << leaf;
  }
}

TEST(AbMediaFamilyV0, VersionsDifferInArchiveAndActivationScripts) {
  const std::vector<std::string> features = {"ENABLE_REMARKETING", "ENABLE_ADVERTISER_AUDIENCE_DOWNLOAD"};
  const wire::DataRoom v0 = compile(0, record(), features, &named_archives);
  const wire::DataRoom v1 = compile(1, record(), features, &named_archives);
  EXPECT_EQ(validation_test::static_content_of(element(v0, "kx_media_dcr")), kArchiveV0);
  EXPECT_EQ(validation_test::static_content_of(element(v1, "kx_media_dcr")), kArchiveV1);
  const std::string refusal = "remarketing is not allowed in this DCR";
  for (const char* node : {"get_audience_user_list_for_publisher_script.py",
                           "get_audience_user_list_for_advertiser_script.py"}) {
    EXPECT_EQ(validation_test::static_content_of(element(v0, node)).find(refusal), std::string::npos) << node;
    EXPECT_NE(validation_test::static_content_of(element(v1, node)).find(refusal), std::string::npos) << node;
  }
  EXPECT_EQ(validation_test::static_content_of(element(v1, "run_create_audience_user_list_script.py")),
            validation_test::static_content_of(element(v0, "run_create_audience_user_list_script.py")));
  EXPECT_EQ(ids(v0), ids(v1));
}

TEST(AbMediaFamilyV0, Failures) {
  const auto with = [](auto change) {
    json::MediaCompute c = record();
    change(c);
    return c;
  };
  const struct {
    json::MediaCompute compute;
    std::vector<std::string> features;
    std::string message;
  } cases[] = {
      {with([](auto& c) { c.advertiser_emails = {}; }),
       {},
       "User adv@x.io is set as the main advertiser, however is not listed in the advertiser list []"},
      {with([](auto& c) {
         c.advertiser_emails = {"a\"b@x.io", "Adv@x.io"};
         c.publisher_emails = {};
       }),
       {},
       R"(User adv@x.io is set as the main advertiser, however is not listed in the advertiser list ["a\"b@x.io", "Adv@x.io"])"},
      {with([](auto& c) { c.publisher_emails = {"p\tq"}; }),
       {},
       R"(User pub@x.io is set as the main publisher, however is not listed in the publisher list ["p\tq"])"},
      {with([](auto& c) { c.agency_emails = {"obs@x.io"}; }), {}, "User obs@x.io cannot have multiple roles"},
      {with([](auto& c) { c.observer_emails = {"adv@x.io"}; }),
       {},
       "User adv@x.io cannot have multiple roles"},
      {with([](auto& c) { c.data_partner_emails = std::nullopt; }),
       {"ENABLE_DATA_PARTNER"},
       "Data partner emails not provided"},
      {with([](auto& c) { c.driver_enclave_specification.attestation_proto_base64 = "!!!!"; }),
       {},
       "Failed to decode attestation specification: Invalid byte 33, offset 0."},
      // The driver is decoded first, and the graph's errors come before the participants'.
      {with([](auto& c) {
         c.python_enclave_specification.attestation_proto_base64 = "A";
         c.driver_enclave_specification.attestation_proto_base64 = "AB";
         c.advertiser_emails = {};
       }),
       {},
       "Failed to decode attestation specification: Invalid last symbol 66, offset 1."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(0, c.compute, c.features), c.message);
    EXPECT_EQ(error_of(1, c.compute, c.features), c.message);
  }
  EXPECT_EQ(error_of(1, record(), {}, &no_archives),
            "The package archive of this AB media compute version is not available yet: "
            "archives/ab_media/kx_media_dcr_v1.tar.gz is not built into the module");
}

TEST(AbMediaFamilyV0, ParticipantsThatPass) {
  json::MediaCompute compute = record();
  compute.observer_emails = {"twice@x.io", "twice@x.io", "ADV@x.io"};
  compute.data_partner_emails = std::vector<std::string>{"pub@x.io"};
  const wire::DataRoom with_partner = room_of(0, compute, {"ENABLE_DATA_PARTNER"});
  const std::vector<std::string> all = ids(with_partner);
  EXPECT_EQ(std::count(all.begin(), all.end(), "permission_observer_twice@x.io"), 2);
  EXPECT_EQ(std::count(all.begin(), all.end(), "permission_data_partner_pub@x.io"), 1);
  compute.data_partner_emails = std::nullopt;
  const wire::DataRoom without = compile(0, compute, {}, &named_archives);
  EXPECT_EQ(ids(without).back(), "permission_agency_agency@x.io");
  compute.data_partner_emails = std::vector<std::string>{};
  EXPECT_EQ(ids(room_of(0, compute, {"ENABLE_DATA_PARTNER"})).back(), "permission_agency_agency@x.io");
}

TEST(AbMediaAddressSet, SipHashAndStorageOrder) {
  // Reference values of an independent SipHash-1-3 with both keys zero: a tail alone, one
  // whole word, a word and a tail, and addresses keyed with their closing 0xFF byte.
  EXPECT_EQ(sip_hash_1_3("a"), 4644417185603328019ULL);
  EXPECT_EQ(sip_hash_1_3("abcdefgh"), 4574395652268504554ULL);
  EXPECT_EQ(sip_hash_1_3("abcdefghi"), 17913969820989044453ULL);
  EXPECT_EQ(sip_hash_1_3("user@x.io\xff"), 13848609410802168585ULL);
  EXPECT_EQ(sip_hash_1_3("adv@x.io\xff"), 11418117820092623137ULL);
  // Storage orders worked out by hand from those hashes: ten entries (one repeated) take 16
  // buckets and one group, twenty take 32 buckets and probe past full groups.
  const std::vector<std::string> list = {"c@x", "a@x", "b@x", "a@x", "d@x",
                                         "e@x", "f@x", "g@x", "h@x", "i@x"};
  EXPECT_EQ(address_set_order(list),
            (std::vector<std::string_view>{"g@x", "b@x", "d@x", "h@x", "e@x", "c@x", "f@x", "i@x", "a@x"}));
  std::vector<std::string> many;
  for (int i = 0; i < 20; ++i) many.push_back(std::string("p").append(std::to_string(i)).append("@x.io"));
  EXPECT_EQ(address_set_order(many),
            (std::vector<std::string_view>{"p4@x.io",  "p12@x.io", "p15@x.io", "p6@x.io",  "p17@x.io",
                                           "p13@x.io", "p0@x.io",  "p1@x.io",  "p3@x.io",  "p5@x.io",
                                           "p10@x.io", "p2@x.io",  "p11@x.io", "p14@x.io", "p9@x.io",
                                           "p16@x.io", "p18@x.io", "p7@x.io",  "p8@x.io",  "p19@x.io"}));
  EXPECT_TRUE(address_set_order({}).empty());
  // A large list lands once per distinct address.
  std::vector<std::string> large;
  for (int i = 0; i < 1000; ++i)
    large.push_back(std::string("user").append(std::to_string(i % 700)).append("@x.io"));
  EXPECT_EQ(address_set_order(large).size(), 700U);
}

TEST(AbMediaAddressSet, MultipleRolesNamesTheFirstSharedAddressOfTheSmallerSet) {
  // The agencies are the smaller set; in storage order their addresses are s1, s2, s3.
  json::MediaCompute compute = record();
  compute.observer_emails = {"s1@x.io", "s2@x.io", "s3@x.io", "o@x.io"};
  compute.agency_emails = {"s3@x.io", "s2@x.io", "s1@x.io"};
  EXPECT_EQ(error_of(0, compute, {}), "User s1@x.io cannot have multiple roles");
  compute.agency_emails = {"s3@x.io", "s2@x.io"};
  EXPECT_EQ(error_of(1, compute, {}), "User s2@x.io cannot have multiple roles");
}

}  // namespace
}  // namespace pvl::ab_media::family_v0::ab_media_family_v0_test
