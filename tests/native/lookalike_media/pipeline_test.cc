// The lookalike room graphs of every version, frozen as golden dumps, and the properties
// that tie the versions together. The package archives of the rooms are a release's
// assets; here every profile carries a small test archive in their place, so the graphs
// are checked whether or not a release's archives are in the module.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "../validation/element_dump.h"
#include "common/compile_error.h"
#include "lookalike_media/rooms.h"
#include "lookalike_media/tables.h"

namespace pvl::lookalike_media::lookalike_media_pipeline_test {
namespace {

using validation_test::compare_with_golden;
using validation_test::dump_elements;
using validation_test::quote;

constexpr std::string_view kTestArchive = "archives/test_package.tar.gz";

// Works on a copy, so the profiles that room_profile, compute_profile and the version constants
// give stay as they are. Just the archive is replaced; whatever else sets a version apart still
// reaches the compile.
Profile with_test_archive(const Profile& profile) {
  Profile out = profile;
  out.archive = kTestArchive;
  return out;
}

// "AA==" is the single byte 00: an empty attestation specification, length-delimited.
EnclaveSpecificationV0 enclave(std::string id, std::uint32_t protocol) {
  return {.id = std::move(id), .attestation_proto_base64 = "AA==", .worker_protocol = protocol};
}

// The callers pass one record three times, once for each group of fields it holds. The values form
// a valid room: both main emails are in their own lists and no email has two roles, since either
// mistake makes the compile refuse the room. The second advertiser lets the tests tell the main
// advertiser from the rest of the list.
void fill_common(LookalikeParticipants& people, LookalikeEnclaves& enclaves, LookalikeMatching& matching) {
  people.id = "room-id";
  people.name = "Room";
  people.main_publisher_email = "p1@x";
  people.main_advertiser_email = "a1@x";
  people.publisher_emails = {"p1@x"};
  people.advertiser_emails = {"a1@x", "a2@x"};
  people.observer_emails = {"o1@x"};
  people.agency_emails = {"g1@x"};
  enclaves.authentication_root_certificate_pem = "PEM";
  enclaves.driver_enclave_specification = enclave("driver", 3);
  enclaves.python_enclave_specification = enclave("python", 4);
  matching.matching_id_format = json::FormatType::Email;
}

// The valid starting point for the room tests. The failure cases change a fresh copy of it, so a
// refusal comes from that change alone.
LookalikeRoom flat_room() {
  LookalikeRoom room;
  fill_common(room, room, room);
  return room;
}

// The window and the count are set here for every compute, but they take effect through a feature.
// A limit made from them appears in a dump as 3600s/7.
LookalikeCompute compute() {
  LookalikeCompute out;
  fill_common(out, out, out);
  out.rate_limit_publish_data_window_seconds = 3600;
  out.rate_limit_publish_data_num_per_window = 7;
  return out;
}

// Every feature name that the tests below switch on is in this list, so it serves as the fullest
// compute.
const std::vector<std::string> kAllFeatures = {"ENABLE_AUDIT_LOG_RETRIEVAL", "ENABLE_DEV_COMPUTATIONS",
                                               "ENABLE_RATE_LIMITING_ON_PUBLISH_DATASET", "ENABLE_DEBUG_MODE",
                                               "ENABLE_MODEL_PERFORMANCE_EVALUATION"};

// The index of the held alternative selects the name, so the table must list the names in the
// order of the alternatives in the wire variant. An alternative added in the middle shifts all
// names after it, and the golden dumps would then show wrong permissions.
std::string permission_text(const wire::Permission& permission) {
  static constexpr const char* kNames[] = {"",
                                           "ExecuteCompute",
                                           "LeafCrud",
                                           "RetrieveDataRoom",
                                           "RetrieveAuditLog",
                                           "RetrieveDataRoomStatus",
                                           "UpdateDataRoomStatus",
                                           "RetrievePublishedDatasets",
                                           "DryRun",
                                           "GenerateMergeSignature",
                                           "ExecuteDevelopmentCompute",
                                           "MergeConfigurationCommit",
                                           "RetrieveComputeResult",
                                           "CasAuxiliaryState",
                                           "ReadAuxiliaryState"};
  std::string out = kNames[permission.permission.index()];
  // The three kinds that are tied to a node get its id after the name, as in "ExecuteCompute
  // compute_audience_sizes". The other kinds print their name alone.
  if (const auto* p = std::get_if<wire::ExecuteComputePermission>(&permission.permission))
    out += " " + p->compute_node_id;
  if (const auto* p = std::get_if<wire::RetrieveComputeResultPermission>(&permission.permission)) {
    out += " " + p->compute_node_id;
  }
  if (const auto* p = std::get_if<wire::LeafCrudPermission>(&permission.permission))
    out += " " + p->leaf_node_id;
  return out;
}

// Branch nodes as the validation dump shows them; every other element in a line or two.
std::string dump_room(const wire::DataRoom& room) {
  std::ostringstream out;
  out << "room " << quote(room.id) << " name " << quote(room.name) << " description "
      << quote(room.description) << "\n";
  // Elements are printed in the order in which the room holds them, so a golden dump also fixes
  // that order. The room must have an initial configuration, because it is dereferenced without a
  // test.
  for (const auto& element : room.initial_configuration->elements) {
    if (const auto* node = std::get_if<wire::ComputeNode>(&element.element)) {
      std::string limit = "none";
      if (node->rate_limiting.has_value()) {
        // std::get throws when the limit uses another method, so a new kind of limit stops the
        // test instead of being printed as a window.
        const auto& window = std::get<wire::WindowRateLimitingConfig>(node->rate_limiting->method);
        limit = std::to_string(window.time_window_seconds) + "s/" + std::to_string(window.num_max_executions);
      }
      if (const auto* leaf = std::get_if<wire::ComputeNodeLeaf>(&node->node)) {
        out << "leaf " << quote(element.id) << " required=" << leaf->is_required << " limit=" << limit
            << "\n";
      } else if (const auto* parameter = std::get_if<wire::ComputeNodeParameter>(&node->node)) {
        out << "parameter " << quote(element.id) << " required=" << parameter->is_required << "\n";
      } else {
        // What is neither a leaf nor a parameter is a branch, and its full content goes into the
        // dump through the shared validation helper, which takes a list.
        out << dump_elements({element});
      }
    } else if (std::holds_alternative<wire::AttestationSpecification>(element.element)) {
      out << "attestation " << quote(element.id) << "\n";
    } else if (const auto* method = std::get_if<wire::AuthenticationMethod>(&element.element)) {
      out << "authentication " << quote(element.id) << " kx_pki "
          << quote(method->kx_pki->root_certificate_pem) << "\n";
    } else {
      // By now a user permission is the one kind left. Any other kind makes std::get throw, so a
      // new element kind needs a branch of its own above.
      const auto& user = std::get<wire::UserPermission>(element.element);
      out << "user " << quote(element.id) << " " << quote(user.email) << " via "
          << quote(user.authentication_method_id) << "\n";
      for (const auto& permission : user.permissions) out << "  " << permission_text(permission) << "\n";
    }
  }
  return out.str();
}

// One golden file and the input that produces it. The version counts within its own family, rooms
// or computes, as chosen by compute_room. Features are passed on for computes alone, so room cases
// leave them empty.
struct GoldenCase {
  const char* file;
  bool compute_room;
  std::size_t version;
  std::vector<std::string> features;
};

class LookalikeGolden : public ::testing::TestWithParam<GoldenCase> {};

// Every compute case asks for debug mode and a ROC curve in its record, even the one without
// features. That way compute_v1_plain.txt freezes what comes out when the record asks for them but
// no feature is switched on.
wire::DataRoom compile_case(const GoldenCase& c) {
  if (!c.compute_room) return compile_flat_room(flat_room(), with_test_archive(room_profile(c.version)));
  LookalikeCompute record = compute();
  record.enable_debug_mode = true;
  record.model_evaluation = json::ModelEvaluationConfig{
      .pre_scope_merge = {json::ModelEvaluationType::RocCurve}, .post_scope_merge = {}};
  return compile_compute(record, with_test_archive(compute_profile(c.version)), c.features);
}

TEST_P(LookalikeGolden, RoomMatchesItsGolden) {
  const wire::DataRoom room = compile_case(GetParam());
  const std::string dump = dump_room(room);
  // An empty result means that the dump equals the file. Any other text is shown by the failed
  // comparison.
  EXPECT_EQ(compare_with_golden(std::string("lookalike_media/") + GetParam().file, dump), "");
  // The same input always gives the same bytes.
  EXPECT_EQ(wire::encode(room), wire::encode(compile_case(GetParam())));
}

// The plain and the full case of compute version 1 differ in their features alone, so comparing
// the two files shows what the features add.
INSTANTIATE_TEST_SUITE_P(Versions, LookalikeGolden,
                         ::testing::Values(GoldenCase{"room_v0.txt", false, 0, {}},
                                           GoldenCase{"room_v1.txt", false, 1, {}},
                                           GoldenCase{"room_v2.txt", false, 2, {}},
                                           GoldenCase{"compute_v0.txt", true, 0, kAllFeatures},
                                           GoldenCase{"compute_v1_plain.txt", true, 1, {}},
                                           GoldenCase{"compute_v1_all.txt", true, 1, kAllFeatures},
                                           GoldenCase{"compute_v2_all.txt", true, 2, kAllFeatures},
                                           GoldenCase{"compute_v3_all.txt", true, 3, kAllFeatures}));

// Keeps order and repeats, which the tests below rely on when they pair elements by index or look
// at the end of the list.
std::vector<std::string> ids(const wire::DataRoom& room) {
  std::vector<std::string> out;
  for (const auto& element : room.initial_configuration->elements) out.push_back(element.id);
  return out;
}

// Counts everything except user permissions, so attestation specifications and the authentication
// method are included along with the compute nodes.
std::size_t node_count(const wire::DataRoom& room) {
  std::size_t n = 0;
  for (const auto& element : room.initial_configuration->elements) {
    n += std::holds_alternative<wire::UserPermission>(element.element) ? 0 : 1;
  }
  return n;
}

// The result points into the room, so the room must be a named object that outlives it. An unknown
// id throws, and so does an id that belongs to another kind of element, through std::get.
const wire::UserPermission& user(const wire::DataRoom& room, std::string_view id) {
  for (const auto& element : room.initial_configuration->elements) {
    if (element.id == id) return std::get<wire::UserPermission>(element.element);
  }
  throw PVL_FAULT("no such user");
}

// The last four numbers are the permission counts of one user for each role, in the order
// advertiser, publisher, observer, agency. The cases are filled in by position, so reordering
// these fields would silently change their meaning.
struct CountCase {
  bool compute_room;
  std::size_t version;
  std::vector<std::string> features;
  std::size_t nodes;
  std::size_t advertiser, publisher, observer, agency;
};

class LookalikeCounts : public ::testing::TestWithParam<CountCase> {};

// Uses the plain compute record, without the debug and evaluation settings that the golden cases
// add. Differences between rows of one version therefore come from the features alone.
TEST_P(LookalikeCounts, NodesAndRolePermissions) {
  const CountCase& c = GetParam();
  const wire::DataRoom room =
      c.compute_room ? compile_compute(compute(), with_test_archive(compute_profile(c.version)), c.features)
                     : compile_flat_room(flat_room(), with_test_archive(room_profile(c.version)));
  EXPECT_EQ(node_count(room), c.nodes);
  EXPECT_EQ(user(room, "permission_advertiser_a1@x").permissions.size(), c.advertiser);
  EXPECT_EQ(user(room, "permission_publisher_p1@x").permissions.size(), c.publisher);
  EXPECT_EQ(user(room, "permission_observer_o1@x").permissions.size(), c.observer);
  EXPECT_EQ(user(room, "permission_agency_g1@x").permissions.size(), c.agency);
}

// Computes of versions 1 and 2 have the same element ids, so the rows can be compared: without
// features there are 53 nodes, with debug mode 79. Each role gains 52 permissions, for instance 17
// to 69 for the advertiser, which is two for each of the 26 added nodes.
const std::vector<std::string> kDebug = {"ENABLE_DEBUG_MODE"};
const std::vector<std::string> kModelQuality = {"ENABLE_MODEL_PERFORMANCE_EVALUATION"};
// Together the two features add 30 nodes and 58 permissions per role to version 1, more than the
// 26 and 52 of debug mode alone. On version 0 the pair changes none of the counts.
const std::vector<std::string> kDebugAndModelQuality = {"ENABLE_MODEL_PERFORMANCE_EVALUATION",
                                                        "ENABLE_DEBUG_MODE"};
// These two add permissions but no nodes. On version 0 the advertiser goes from 17 to 18, the
// observer from 5 to 6 and the agency from 14 to 15, while the publisher gains two, from 16 to 18.
const std::vector<std::string> kAuditAndDev = {"ENABLE_DEV_COMPUTATIONS", "ENABLE_AUDIT_LOG_RETRIEVAL"};

INSTANTIATE_TEST_SUITE_P(Versions, LookalikeCounts,
                         ::testing::Values(CountCase{false, 0, {}, 48, 15, 15, 4, 11},
                                           CountCase{false, 1, {}, 48, 15, 16, 5, 12},
                                           CountCase{false, 2, {}, 51, 17, 16, 5, 14},
                                           CountCase{true, 0, {}, 51, 17, 16, 5, 14},
                                           CountCase{true, 0, kAuditAndDev, 51, 18, 18, 6, 15},
                                           CountCase{true, 0, kDebugAndModelQuality, 51, 17, 16, 5, 14},
                                           CountCase{true, 1, {}, 53, 17, 16, 5, 14},
                                           CountCase{true, 2, kDebug, 79, 69, 68, 57, 66},
                                           CountCase{true, 3, kModelQuality, 55, 19, 18, 7, 16},
                                           CountCase{true, 1, kDebugAndModelQuality, 83, 75, 74, 63, 72},
                                           CountCase{true, 2, kAuditAndDev, 53, 18, 18, 6, 15}));

TEST(LookalikeVersions, ComputesV1AndV2DifferOnlyInTheActivatedAudiencesRateLimit) {
  const std::vector<std::string> limited = {"ENABLE_RATE_LIMITING_ON_PUBLISH_DATASET"};
  for (const auto& features : {std::vector<std::string>{}, limited, kAllFeatures}) {
    const auto one = compile_compute(compute(), with_test_archive(kComputeV1), features);
    const auto two = compile_compute(compute(), with_test_archive(kComputeV2), features);
    const auto& a = one.initial_configuration->elements;
    const auto& b = two.initial_configuration->elements;
    // Must hold before the loop: equal id lists mean equal lengths, so b[i] exists and is the
    // counterpart of a[i].
    ASSERT_EQ(ids(one), ids(two));
    for (std::size_t i = 0; i < a.size(); ++i) {
      const bool differs = !(a[i] == b[i]);
      // A non-empty feature set counts as rate limited, which is right because both non-empty sets
      // above contain the rate limiting feature. A set without it would need a real lookup here.
      const bool rate_limited = features.size() > 0 && a[i].id == "activated_audiences.json";
      // Checks both directions: the one element must differ when limited, and all others must be
      // equal.
      EXPECT_EQ(differs, rate_limited) << a[i].id;
    }
  }
}

TEST(LookalikeVersions, RoomsV0AndV1DifferInPackageScriptsAndTwoGrants) {
  const auto zero = compile_flat_room(flat_room(), with_test_archive(kRoomV0));
  const auto one = compile_flat_room(flat_room(), with_test_archive(kRoomV1));
  ASSERT_EQ(ids(zero), ids(one));
  const auto& observer_zero = user(zero, "permission_observer_o1@x").permissions;
  const auto& observer_one = user(one, "permission_observer_o1@x").permissions;
  // An assertion and not an expectation, because it also ensures that the list is not empty before
  // back() is called on it.
  ASSERT_EQ(observer_one.size(), observer_zero.size() + 1);
  EXPECT_EQ(permission_text(observer_one.back()), "ExecuteCompute compute_audience_sizes");
  // The agency's added grant is last too. In the count table its permissions go from 11 to 12
  // between these versions.
  EXPECT_EQ(permission_text(user(one, "permission_agency_g1@x").permissions.back()),
            "LeafCrud activated_audiences.json");
}

// Compares encoded bytes, so a switch that starts to influence any part of the room fails here and
// has to be covered by a test of its own.
TEST(LookalikeVersions, RoomSwitchesThatNoCompileConsultsChangeNothing) {
  LookalikeRoom changed = flat_room();
  changed.enable_download_by_advertiser = changed.enable_download_by_agency = true;
  changed.enable_download_by_publisher = changed.enable_overlap_insights = true;
  for (std::size_t version = 0; version < 3; ++version) {
    const Profile profile = with_test_archive(room_profile(version));
    EXPECT_EQ(wire::encode(compile_flat_room(flat_room(), profile)),
              wire::encode(compile_flat_room(changed, profile)));
  }
}

// The change is a plain function pointer, so the lambdas in the cases cannot capture anything.
struct FailureCase {
  void (*change)(LookalikeRoom&);
  const char* message;
};

class LookalikeFailures : public ::testing::TestWithParam<FailureCase> {};

// All room versions must refuse with the same message. ADD_FAILURE records the failure without
// throwing, so the remaining versions still run when one compiles.
TEST_P(LookalikeFailures, RoomRefusedWithItsMessage) {
  LookalikeRoom room = flat_room();
  GetParam().change(room);
  for (std::size_t version = 0; version < 3; ++version) {
    try {
      compile_flat_room(room, with_test_archive(room_profile(version)));
      ADD_FAILURE() << "compiled";
    } catch (const CompileError& error) {
      EXPECT_EQ(error.message(), GetParam().message);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LookalikeFailures,
    ::testing::Values(
        FailureCase{
            [](LookalikeRoom& r) { r.advertiser_emails.clear(); },
            "User a1@x is set as the main advertiser, however is not listed in the advertiser list []"},
        FailureCase{[](LookalikeRoom& r) {
                      // Both main emails are wrong here and the advertiser is the one reported,
                      // which fixes the order of the two checks. The advertiser differs from its
                      // list entry in letter case alone, so emails are compared exactly.
                      r.main_advertiser_email = "A1@x";
                      r.main_publisher_email = "nobody";
                    },
                    "User A1@x is set as the main advertiser, however is not listed in the advertiser list "
                    "[\"a1@x\", \"a2@x\"]"},
        FailureCase{[](LookalikeRoom& r) {
                      // The quote and the tab show that listed emails are printed in escaped form.
                      r.publisher_emails = {"q\"@x", "tab\t"};
                    },
                    "User p1@x is set as the main publisher, however is not listed in the publisher list "
                    "[\"q\\\"@x\", \"tab\\t\"]"},
        FailureCase{[](LookalikeRoom& r) { r.observer_emails.push_back("a2@x"); },
                    "User a2@x cannot have multiple roles"},
        FailureCase{[](LookalikeRoom& r) { r.agency_emails.push_back("p1@x"); },
                    "User p1@x cannot have multiple roles"},
        FailureCase{[](LookalikeRoom& r) { r.agency_emails.push_back("o1@x"); },
                    "User o1@x cannot have multiple roles"},
        FailureCase{[](LookalikeRoom& r) {
                      // The character ! has the byte value 33 and stands at offset 0, as the
                      // message says. The emptied advertiser list would be refused as well, so
                      // this case fixes that the specification is decoded before the roles are
                      // checked.
                      r.driver_enclave_specification.attestation_proto_base64 = "!AAA";
                      r.advertiser_emails.clear();
                    },
                    "Failed to decode attestation specification: Invalid byte 33, offset 0."},
        FailureCase{[](LookalikeRoom& r) { r.python_enclave_specification.attestation_proto_base64 = ""; },
                    "failed to decode Protobuf message: invalid varint"},
        FailureCase{
            [](LookalikeRoom& r) { r.driver_enclave_specification.attestation_proto_base64 = "BQ=="; },
            "failed to decode Protobuf message: buffer underflow"}));

// A repeat within one role is accepted, unlike an email in two roles, and gives two elements with
// the same id. A lookup by id such as user() then finds the first.
TEST(LookalikeVersions, RepeatedEmailsGiveRepeatedUsersAndPass) {
  LookalikeRoom room = flat_room();
  room.observer_emails = {"o1@x", "o1@x"};
  room.agency_emails.clear();
  const auto compiled = compile_flat_room(room, with_test_archive(kRoomV2));
  const auto all = ids(compiled);
  // User permissions come last, in role order. With the agency list cleared, the five are two
  // advertisers, one publisher and the observer twice.
  const std::vector<std::string> tail(all.end() - 5, all.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"permission_advertiser_a1@x", "permission_advertiser_a2@x",
                                            "permission_publisher_p1@x", "permission_observer_o1@x",
                                            "permission_observer_o1@x"}));
}

TEST(LookalikeVersions, MissingArchiveIsNotAvailableYet) {
  // Copied directly and not through with_test_archive, since the archive that cannot be found is
  // the point. The message takes its version, v3, from this profile.
  Profile profile = kComputeV3;
  profile.archive = "archives/no-such-archive.tar.gz";
  try {
    compile_compute(compute(), profile, {});
    ADD_FAILURE() << "compiled";
  } catch (const CompileError& error) {
    EXPECT_EQ(error.message(),
              "Lookalike media computes of version v3 are not available yet: the asset "
              "archives/no-such-archive.tar.gz is not built into the module");
  }
}

}  // namespace
}  // namespace pvl::lookalike_media::lookalike_media_pipeline_test
