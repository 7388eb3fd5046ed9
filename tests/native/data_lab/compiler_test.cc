/*
 * Builds data labs in memory, compiles them to data rooms and checks the elements, permissions,
 * configuration text and error messages that come out. lab() supplies the input and varies it by
 * compute version and by a minimal or full set of datasets; the rest of the record is fixed, so
 * with the same flag two rooms differ because of the version. Successful rooms are read through
 * the helpers shared with the validation tests, while failures are turned into text by error_of
 * and compared as strings.
 */
#include "data_lab/compiler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../validation/element_dump.h"
#include "common/compile_error.h"
#include "data_lab/validation_configs.h"
#include "wire/messages/worker_configs.h"
#include "wire/wire.h"

namespace pvl::data_lab::data_lab_compiler_test {
namespace {


using validation_test::named_archives;
using validation_test::no_archives;
// Used for both the driver and the python specification, which therefore differ only in id and
// worker protocol.
constexpr std::string_view kAttestation = validation_test::kNitroAttestation;

// With every_dataset false the lab has the matching dataset alone; with true it has all four. The
// tests edit the returned lab in place when they need a broken record.
DataLab lab(std::size_t version, bool every_dataset) {
  DataLabV0 v0;
  v0.features = {"COMPUTE_STATISTICS", "VALIDATE_MATCHING"};
  v0.provides.optional.push_back(dataset_requirement_flag(kMatchingDataFlag));
  if (every_dataset) {
    // These two features come with the full lab only, so a minimal and a full room of one version
    // can differ through features as well as datasets.
    v0.features.emplace_back("FORCE_SPARK_VALIDATION");
    v0.features.emplace_back("DROP_INVALID_ROWS");
    v0.provides.optional.push_back(dataset_requirement_flag(kSegmentsDataFlag));
    v0.provides.optional.push_back(dataset_requirement_flag(kDemographicsDataFlag));
    // Goes into the required list while the other three are optional, so the full lab covers both
    // lists; PermissionAndDatasetCounts expects a leaf for each of the four.
    v0.provides.required.push_back(dataset_requirement_flag(kEmbeddingsDataFlag));
  } else {
    // Flags of the right names but not DATASET do not make a dataset present.
    v0.provides.optional.push_back(supported_requirement_flag(kSegmentsDataFlag));
    // Embeddings gets no flag at all, so the minimal lab covers three ways of being absent: a
    // supported flag, a property flag and nothing.
    v0.provides.optional.push_back(property_requirement_flag(kDemographicsDataFlag, "yes"));
  }
  // The record does not depend on every_dataset: the embedding count is 3 even in the minimal lab,
  // which has no embeddings dataset.
  DataLabComputeRecord record{
      .id = "lab-1",
      .name = "Lab one",
      .publisher_email = "publisher@example.com",
      .num_embeddings = 3,
      .matching_id_format = json::FormatType::Email,
      .matching_id_hashing_algorithm = std::nullopt,
      .authentication_root_certificate_pem = "-----CERT-----",
      .driver_enclave_specification = {.id = "driver",
                                       .attestation_proto_base64 = std::string(kAttestation),
                                       .worker_protocol = 1},
      .python_enclave_specification = {.id = "python",
                                       .attestation_proto_base64 = std::string(kAttestation),
                                       .worker_protocol = 2},
  };
  // The known compute is an optional: Failures edits the record through it and resets it to get
  // the unknown case.
  v0.compute.known = DataLabCompute{.version = version, .record = std::move(record)};
  return DataLab{std::move(v0)};
}

const wire::ConfigurationElement& element(const wire::DataRoom& room, std::string_view id) {
  return validation_test::element_of(room, id);
}

std::vector<std::string> ids(const wire::DataRoom& room) {
  return validation_test::element_ids(room);
}

// Relies on the publisher's permission being the last element of the room. If another kind of
// element came last, std::get would throw std::bad_variant_access and the calling test would fail.
std::size_t publisher_permissions(const wire::DataRoom& room) {
  const auto& last = room.initial_configuration->elements.back();
  return std::get<wire::UserPermission>(last.element).permissions.size();
}

// Returns the message of a CompileError, or the word "compiled" when nothing is thrown, so success
// and failure can be checked with the same string comparison. Exceptions of other types pass
// through and fail the test.
std::string error_of(const DataLab& data_lab, ArchiveLookup archives = &named_archives) {
  try {
    compile_data_lab(data_lab, archives);
  } catch (const CompileError& error) {
    return error.message();
  }
  return "compiled";
}

// The loop runs up to kComputeVersionCount, so raising that count calls for two more golden files,
// one minimal and one full.
TEST(DataLabCompiler, GoldenRoomsOfEveryVersion) {
  for (std::size_t version = 0; version < kComputeVersionCount; ++version) {
    for (const bool every : {false, true}) {
      // Version 3 gives data_lab/v3_minimal.txt and data_lab/v3_every_dataset.txt.
      const std::string name =
          "data_lab/v" + std::to_string(version) + (every ? "_every_dataset" : "_minimal") + ".txt";
      const std::string actual =
          validation_test::dump_room(compile_data_lab(lab(version, every), &named_archives));
      EXPECT_EQ(validation_test::compare_with_golden(name, actual), "") << name;
    }
  }
}

// The gap between the two counts grows with the graph. Version 2 goes from 11 to 29, 18 more for
// three added datasets or six each; version 3 adds 24, eight each; version 7 adds 30, ten each.
// Versions 0 and 1 add only 12, and ConfigurationFileByGraph shows that the minimal room of
// version 0 already names the segments dataset.
TEST(DataLabCompiler, PermissionAndDatasetCounts) {
  // version, permissions with users only, with all four datasets, leaves of the full room
  const struct {
    std::size_t version;
    std::size_t minimal;
    std::size_t every;
    std::vector<std::string> leaves;
  } cases[] = {
      {0, 17, 29, {"dataset_users", "dataset_segments", "dataset_demographics", "dataset_embeddings"}},
      {1, 17, 29, {"dataset_users", "dataset_segments", "dataset_demographics", "dataset_embeddings"}},
      {2, 11, 29, {"dataset_users", "dataset_segments", "dataset_demographics", "dataset_embeddings"}},
      {3, 13, 37, {"dataset_users", "dataset_segments", "dataset_demographics", "dataset_embeddings"}},
      {6, 13, 37, {"dataset_users", "dataset_segments", "dataset_demographics", "dataset_embeddings"}},
      {7, 15, 45, {"matching", "segments", "demographics", "embeddings"}},
      {9, 15, 45, {"matching", "segments", "demographics", "embeddings"}},
      {12, 15, 45, {"matching", "segments", "demographics", "embeddings"}},
      {13, 17, 47, {"matching", "segments", "demographics", "embeddings"}},
      {15, 17, 47, {"matching", "segments", "demographics", "embeddings"}},
  };
  for (const auto& c : cases) {
    const wire::DataRoom minimal = compile_data_lab(lab(c.version, false), &named_archives);
    const wire::DataRoom every = compile_data_lab(lab(c.version, true), &named_archives);
    EXPECT_EQ(publisher_permissions(minimal), c.minimal) << c.version;
    EXPECT_EQ(publisher_permissions(every), c.every) << c.version;
    std::vector<std::string> leaves;
    // Leaves are collected in element order and compared as a vector, so their order is checked
    // along with their names. get_if gives null for elements that are not compute nodes, which
    // must be tested before node is read.
    for (const auto& e : every.initial_configuration->elements) {
      const auto* node = std::get_if<wire::ComputeNode>(&e.element);
      if (node != nullptr && std::holds_alternative<wire::ComputeNodeLeaf>(node->node))
        leaves.push_back(e.id);
    }
    EXPECT_EQ(leaves, c.leaves) << c.version;
    EXPECT_EQ(every.description, every.name);
    // Backs the assumption in publisher_permissions that the publisher's permission comes last.
    EXPECT_EQ(ids(every).back(), "permission_publisher_publisher@example.com");
  }
}

// The text is compared byte for byte, so key order and spacing count. The rows show how an absent
// dataset is written: version 2 leaves its key out, version 4 writes null. In version 7 the keys
// keep their dataset_ prefix although the paths use the newer names, as in dataset_users with
// /input/matching.
TEST(DataLabCompiler, ConfigurationFileByGraph) {
  const struct {
    std::size_t version;
    bool every;
    const char* text;
  } cases[] = {
      {0, false,
       R"({"dataset_users":{"path":"/input/dataset_users"},"dataset_segments":{"path":"/input/dataset_segments"}})"},
      {2, false, R"({"dataset_users":{"path":"/input/dataset_users"}})"},
      {2, true,
       R"({"dataset_users":{"path":"/input/dataset_users"},"dataset_segments":{"path":"/input/dataset_segments"},)"
       R"("dataset_demographics":{"path":"/input/dataset_demographics"},"dataset_embeddings":{"path":"/input/dataset_embeddings"}})"},
      {4, false,
       R"({"dataset_users":{"path":"/input/dataset_users/dataset.parquet"},"dataset_segments":null,)"
       R"("dataset_demographics":null,"dataset_embeddings":null})"},
      {7, true,
       R"({"dataset_users":{"path":"/input/matching/dataset.parquet"},"dataset_segments":{"path":"/input/segments/dataset.parquet"},)"
       R"("dataset_demographics":{"path":"/input/demographics/dataset.parquet"},"dataset_embeddings":{"path":"/input/embeddings/dataset.parquet"}})"},
  };
  for (const auto& c : cases) {
    const wire::DataRoom room = compile_data_lab(lab(c.version, c.every), &named_archives);
    EXPECT_EQ(validation_test::static_content_of(element(room, "data_lab_config")), c.text) << c.version;
  }
}

// Takes one version from each of three graph shapes and compares the first element, the mounts and
// the command of the statistics node.
TEST(DataLabCompiler, LegacyAndNewerGraphsDiffer) {
  const wire::DataRoom v2 = compile_data_lab(lab(2, true), &named_archives);
  const wire::DataRoom v3 = compile_data_lab(lab(3, true), &named_archives);
  const wire::DataRoom v13 = compile_data_lab(lab(13, true), &named_archives);
  EXPECT_EQ(ids(v2).front(), "attestation_specification-driver");
  EXPECT_EQ(ids(v3).front(), "kx_media_dcr");
  EXPECT_EQ(ids(v13).front(), "__data_lab_python_env_env_creation_script");
  const auto v2_task = validation_test::container_task_of(element(v2, "publisher_data_statistics"));
  const auto v3_task = validation_test::container_task_of(element(v3, "publisher_data_statistics"));
  const auto v13_task = validation_test::container_task_of(element(v13, "publisher_data_statistics"));
  EXPECT_EQ(v2_task.mounts.size(), 6U);
  EXPECT_EQ(v3_task.mounts.size(), 7U);
  EXPECT_EQ(v13_task.mounts.size(), 10U);
  EXPECT_EQ(v13_task.command, (std::vector<std::string>{"bash", "/input/env_activation.sh",
                                                        "/input/publisher_data_statistics.py"}));
  // A reference into v13, which is a named local and so outlives it.
  const auto& v13_deps = validation_test::branch_of(element(v13, "publisher_data_statistics")).dependencies;
  EXPECT_EQ(v13_deps.front(), "publisher_data_statistics_script");
  // In version 13 the statistics node must not depend directly on a validation check.
  EXPECT_EQ(std::count_if(v13_deps.begin(), v13_deps.end(),
                          [](const std::string& d) { return d.ends_with("_validation_check"); }),
            0);
}

TEST(DataLabCompiler, SameBytesWhereVersionsShareThem) {
  const auto content = [](std::size_t version, std::string_view id) {
    // The room is a temporary that lives until the end of this full expression, long enough for
    // the element reference to be read. Each call compiles a full room again.
    return validation_test::static_content_of(
        element(compile_data_lab(lab(version, true), &named_archives), id));
  };
  // Rows with false mark where content changes: kx_media_dcr is equal in 3 and 4 but not in 4 and
  // 5. A wider pair such as 6 and 10 compares just the two ends, not the versions between.
  const struct {
    std::size_t a, b;
    const char* node;
    bool same;
  } cases[] = {
      {0, 1, "publisher_data_statistics_script", true},
      {1, 2, "publisher_data_statistics_script", false},
      {3, 4, "publisher_data_statistics_script", true},
      {3, 4, "kx_media_dcr", true},
      {4, 5, "kx_media_dcr", false},
      {5, 10, "publisher_data_statistics_script", true},
      {6, 10, "kx_media_dcr", true},
      {10, 11, "kx_media_dcr", false},
      {11, 12, "publisher_data_statistics_script", true},
      {11, 12, "kx_media_dcr", true},
      {13, 14, "kx_media_dcr", true},
      {14, 15, "kx_media_dcr", false},
      {13, 15, "kx_media_dcr_api", true},
      {13, 15, "publisher_data_statistics_script", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(content(c.a, c.node) == content(c.b, c.node), c.same) << c.a << " " << c.b << " " << c.node;
  }
  EXPECT_EQ(content(13, "__data_lab_python_env_env_requirements"), "pydantic==2.9.2");
}

// The ids of the elements whose encodings differ between the rooms of two versions built
// from the same record, features and requirements.
std::vector<std::string> differing_elements(std::size_t a, std::size_t b) {
  // The elements are copied out because the room is a temporary; a reference bound here would
  // dangle after this statement.
  const auto first = compile_data_lab(lab(a, true), &named_archives).initial_configuration->elements;
  const auto second = compile_data_lab(lab(b, true), &named_archives).initial_configuration->elements;
  // A structural mismatch is returned as a one-entry list of descriptive text. It equals none of
  // the expected id lists, so the test fails and prints the reason. Equal sizes also keep
  // second[i] in range below.
  if (first.size() != second.size()) return {"element count"};
  std::vector<std::string> out;
  for (std::size_t i = 0; i < first.size(); ++i) {
    if (first[i].id != second[i].id) return {"order at " + first[i].id};
    if (wire::encode(first[i]) != wire::encode(second[i])) out.push_back(first[i].id);
  }
  return out;
}

// Expected ids are listed in element order, since the vectors are compared position by position.
// An element missing from a list is thereby required to encode identically in both versions.
TEST(DataLabCompiler, VersionsDifferOnlyWhereTheirRowsDo) {
  using Ids = std::vector<std::string>;
  EXPECT_EQ(differing_elements(0, 1), (Ids{"dataset_users_validation_config"}));
  EXPECT_EQ(differing_elements(5, 6), (Ids{"kx_media_dcr"}));
  EXPECT_EQ(differing_elements(10, 11), (Ids{"kx_media_dcr", "__validation_python_env_env_requirements",
                                             "publisher_data_statistics_script"}));
  EXPECT_EQ(differing_elements(11, 12), (Ids{"__validation_python_env_env_requirements"}));
  EXPECT_EQ(differing_elements(13, 15), (Ids{"kx_media_dcr", "__validation_python_env_env_requirements"}));
}

TEST(DataLabCompiler, Failures) {
  DataLab bad_driver = lab(5, true);
  // Both specifications are changed, yet the expected message is about the driver's: byte 42 is
  // the '*' at offset 1.
  bad_driver.inner().compute.known->record.driver_enclave_specification.attestation_proto_base64 = "a*";
  bad_driver.inner().compute.known->record.python_enclave_specification.attestation_proto_base64 = "";
  DataLab bad_python = lab(0, true);
  // Unlike the driver text above, this one is expected to get past the base64 step and fail in
  // Protobuf decoding.
  bad_python.inner().compute.known->record.python_enclave_specification.attestation_proto_base64 = "Ag==";
  DataLab empty_python = lab(9, false);
  empty_python.inner().compute.known->record.python_enclave_specification.attestation_proto_base64 = "";
  DataLab many_embeddings = lab(13, true);
  // One above the limit gives the 4097 in the message; at_bound shows that 4096 itself is
  // accepted.
  many_embeddings.inner().compute.known->record.num_embeddings = kMaxEmbeddings + 1;
  DataLab many_without_embeddings = lab(13, false);
  // The largest 64-bit unsigned value still compiles, because this lab has no embeddings dataset
  // and the limit is not applied to it.
  many_without_embeddings.inner().compute.known->record.num_embeddings = 18446744073709551615ULL;
  DataLab at_bound = lab(13, true);
  at_bound.inner().compute.known->record.num_embeddings = kMaxEmbeddings;
  DataLab unknown = lab(0, true);
  unknown.inner().compute.known.reset();

  EXPECT_EQ(error_of(bad_driver), "Failed to decode attestation specification: Invalid byte 42, offset 1.");
  EXPECT_EQ(error_of(bad_python), "failed to decode Protobuf message: buffer underflow");
  EXPECT_EQ(error_of(empty_python), "failed to decode Protobuf message: invalid varint");
  EXPECT_EQ(error_of(many_embeddings),
            "Cannot compile a data lab with 4097 embeddings: at most 4096 are supported");
  EXPECT_EQ(error_of(many_without_embeddings), "compiled");
  EXPECT_EQ(error_of(at_bound), "compiled");
  EXPECT_EQ(error_of(unknown), std::string(kUnknownComputeMessage));
  // Version 2 compiles without any package archive, whereas version 3 needs one and reports its
  // path.
  EXPECT_EQ(error_of(lab(2, true), &no_archives), "compiled");
  EXPECT_EQ(error_of(lab(3, true), &no_archives),
            "The package archive of this data-lab compute version is not available yet: "
            "archives/media_insights/kx_media_dcr_v3.tar.gz is not built into the module");
  // Looks for the archive path alone, not the whole message, and uses the minimal lab to show that
  // the archive is needed there too.
  EXPECT_NE(error_of(lab(15, false), &no_archives).find("archives/data_lab/kx_media_dcr_v15.tar.gz"),
            std::string::npos);
}

}  // namespace
}  // namespace pvl::data_lab::data_lab_compiler_test
