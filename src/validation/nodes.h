#pragma once

// The validation nodes of a table: the compute nodes that check an uploaded dataset
// inside the data room against the table's validation configuration, publish a validated
// copy and a report, and fail a check node when the dataset does not pass.
//
// Two families share one builder. The script family (v2 to v7) places a validation
// driver script that runs the worker image's validation program; the package family
// (v8 to v15) runs a pinned validation package inside a Python environment that the
// room builds for itself. Each version is a constant profile row; every compiler pins
// one version and calls the builder once per validated table. Nodes shared by the tables
// of a room ("__validation_script", "__validation_check" and, from v9 on, the environment
// "__validation_python_env") are created by the first call and found by element id by
// the later ones.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/compute_elements.h"
#include "validation/config.h"
#include "wire/messages/data_room.h"

namespace pvl::validation {

inline constexpr std::string_view kValidationScriptId = "__validation_script";
inline constexpr std::string_view kValidationCheckId = "__validation_check";
// The Python environment that the tables of a room share from version v9 on.
inline constexpr std::string_view kValidationEnvironmentId = "__validation_python_env";

// Suffixes of the per-table ids of the arguments and configuration nodes, appended to the
// dataset id. The validation, log, report and check nodes are named by common/node_names.h
// (dataset_id + "_validation", "_validation_log", "_validation_report", "_validation_check").
inline constexpr std::string_view kArgsSuffix = "_validation_args";
inline constexpr std::string_view kConfigSuffix = "_validation_config";

// The error of a shared environment of which only one of its creation and activation
// nodes exists.
inline constexpr std::string_view kHalfBuiltEnvironmentMessage =
    "The python environment for the validation was not constructed correctly. The environment needs to have "
    "both a creation and an activation node!";

enum class ValidationFamily : std::uint8_t {
  Script,   // a driver script runs the validation program of the worker image
  Package,  // a run script calls the pinned validation package inside a Python environment
};

enum class EnvironmentPolicy : std::uint8_t {
  None,      // script family: no environment
  PerTable,  // one environment per table, id dataset_id + "_validation"
  Shared,    // one environment per room, "__validation_python_env"
};

// What distinguishes one validation version from the others of its family.
struct ValidationProfile {
  std::string_view tag{};  // "v2" ... "v15"
  ValidationFamily family = ValidationFamily::Script;
  // Asset placed into "__validation_script".
  std::string_view script_asset{};
  // Script family: a log node exports the validation container's log (the validation
  // node then keeps its log on success too).
  bool log_node = false;
  // Script family: `write_parquet` chooses "/output/dataset.parquet" over ".csv".
  bool parquet_output = false;
  // Script family: `force_spark` appends "--force-spark" to the validation command.
  bool force_spark_option = false;
  EnvironmentPolicy environment = EnvironmentPolicy::None;
  // Package family: asset holding the environment's requirements text.
  std::string_view requirements_asset{};
  // Package family: the arguments node carries the node name of the configuration node
  // (dataset_id + "_validation_config") under its own element id. Kept because rooms
  // compiled by these versions are verified by recompiling them byte for byte.
  bool args_node_named_as_config = false;
  // Columns with a hashing algorithm are written with format "HASH_SHA256_HEX".
  bool hashed_columns_as_digests = true;
};

inline constexpr std::string_view kDriverV2 = "validation/driver_v2.py";
inline constexpr std::string_view kDriverV4 = "validation/driver_v4.py";
inline constexpr std::string_view kDriverV5 = "validation/driver_v5.py";
inline constexpr std::string_view kDriverV6 = "validation/driver_v6.py";
inline constexpr std::string_view kPackageRunScript = "validation/run_validation.py";

// clang-format off
inline constexpr ValidationProfile kV2{.tag = "v2", .family = ValidationFamily::Script, .script_asset = kDriverV2};
inline constexpr ValidationProfile kV3{.tag = "v3", .family = ValidationFamily::Script, .script_asset = kDriverV2};
inline constexpr ValidationProfile kV4{.tag = "v4", .family = ValidationFamily::Script, .script_asset = kDriverV4,
                                       .log_node = true, .parquet_output = true};
inline constexpr ValidationProfile kV5{.tag = "v5", .family = ValidationFamily::Script, .script_asset = kDriverV5,
                                       .log_node = true, .parquet_output = true, .force_spark_option = true};
inline constexpr ValidationProfile kV6{.tag = "v6", .family = ValidationFamily::Script, .script_asset = kDriverV6,
                                       .log_node = true, .parquet_output = true, .force_spark_option = true};
inline constexpr ValidationProfile kV7{.tag = "v7", .family = ValidationFamily::Script, .script_asset = kDriverV6,
                                       .log_node = true, .parquet_output = true, .force_spark_option = true};
// clang-format on

// A package-family version with one environment for the room, whose arguments node
// carries the configuration node's name; the rows below say where a version differs.
constexpr ValidationProfile shared_package(std::string_view tag, std::string_view requirements_asset) {
  return {.tag = tag,
          .family = ValidationFamily::Package,
          .script_asset = kPackageRunScript,
          .environment = EnvironmentPolicy::Shared,
          .requirements_asset = requirements_asset,
          .args_node_named_as_config = true};
}

// v8: one environment per table.
inline constexpr ValidationProfile kV8 = [] {
  ValidationProfile p = shared_package("v8", "validation/requirements_v8.txt");
  p.environment = EnvironmentPolicy::PerTable;
  return p;
}();
inline constexpr ValidationProfile kV9 = shared_package("v9", "validation/requirements_v9.txt");
// v10: the arguments node under its own name; hashed columns keep their own format.
inline constexpr ValidationProfile kV10 = [] {
  ValidationProfile p = shared_package("v10", "validation/requirements_v10.txt");
  p.args_node_named_as_config = false;
  p.hashed_columns_as_digests = false;
  return p;
}();
inline constexpr ValidationProfile kV11 = shared_package("v11", "validation/requirements_v11.txt");
inline constexpr ValidationProfile kV12 = shared_package("v12", "validation/requirements_v12.txt");
inline constexpr ValidationProfile kV13 = shared_package("v13", "validation/requirements_v13.txt");
// v14: the arguments node under its own name.
inline constexpr ValidationProfile kV14 = [] {
  ValidationProfile p = shared_package("v14", "validation/requirements_v14.txt");
  p.args_node_named_as_config = false;
  return p;
}();
inline constexpr ValidationProfile kV15 = shared_package("v15", "validation/requirements_v15.txt");

// A room kind's profile row (any struct with a `validation` pointer) with another
// validation version, for the rows that change nothing else.
template <class Profile>
constexpr Profile with_validation(Profile profile, const ValidationProfile& version) {
  profile.validation = &version;
  return profile;
}

// Every version, oldest first.
inline constexpr const ValidationProfile* kAllVersions[] = {&kV2, &kV3,  &kV4,  &kV5,  &kV6,  &kV7,  &kV8,
                                                            &kV9, &kV10, &kV11, &kV12, &kV13, &kV14, &kV15};

struct ValidationNodesInput;

// The nodes that the tables of a room share ("__validation_script", "__validation_check"
// and a shared environment's nodes), as one profile builds them for one pair of workers,
// with the positions of the element list whose elements are known to equal one of them.
struct SharedValidationNodes {
  const ValidationProfile* profile = nullptr;
  std::string driver_id;
  std::uint32_t driver_protocol = 0;
  std::string python_id;
  std::uint32_t python_protocol = 0;
  wire::ConfigurationElement script;
  wire::ConfigurationElement check;
  std::vector<wire::ConfigurationElement> environment;
  std::vector<std::size_t> known_positions;

  bool known(std::size_t position) const;
};

// The positions of a growing element list's elements by id. The owner of the list calls
// `extend` as the list grows (elements are only appended while the index is in use); the
// builder then looks existing ids up here and scans only the elements added since, instead
// of scanning the whole room once per table. The index also keeps the shared validation
// nodes that the builder built for its list, so that a room of many tables builds, copies
// and compares each of them once rather than once per table: elements are never changed
// once appended, so an element found equal stays equal.
class ElementIdIndex {
 public:
  // Indexes the elements appended since the previous call.
  void extend(const std::vector<wire::ConfigurationElement>& elements);
  // How many leading elements of the list are indexed.
  std::size_t covered() const { return covered_; }
  // Appends to `out`, in list order, the positions of the indexed elements with this id;
  // `elements` is the list the index was extended with.
  void find(std::string_view id, const std::vector<wire::ConfigurationElement>& elements,
            std::vector<std::size_t>& out) const;
  // The shared nodes of `profile` for the workers of `input`, built by `build` on the first
  // call that asks for them. The reference is valid until the next call.
  SharedValidationNodes& shared_nodes(const ValidationProfile& profile, const ValidationNodesInput& input,
                                      SharedValidationNodes (*build)(const ValidationProfile&,
                                                                     const ValidationNodesInput&)) const;

 private:
  // An open-addressing table of positions with the hashes of their ids; the ids stay in
  // the list, so the index costs two words per slot and no copy of any id.
  // Eight bytes a slot, so that the table of a large room stays in the cache. Positions
  // from 2^31 on are not indexed: the builder scans them.
  struct Slot {
    std::uint32_t position_plus_one = 0;  // 0: empty
    std::uint32_t hash = 0;
  };
  static constexpr std::size_t kMaxIndexed = std::size_t{1} << 31;
  void place(std::size_t position, std::uint32_t hash);
  std::vector<Slot> slots_;
  std::size_t covered_ = 0;
  // A memo of what the builder built and compared; it changes no answer of the index.
  mutable std::vector<SharedValidationNodes> shared_;
};

// The inputs of one builder call. The versions order these differently in their own
// descriptions, so they are always passed by name.
struct ValidationNodesInput {
  // Stem of the per-table node ids (dataset_id + "_validation", ...).
  std::string_view dataset_id{};
  // The node whose output is the uploaded dataset; mounted as "input_data".
  std::string_view input_node_id{};
  const ValidationConfigV0& validation_config;
  EnclaveTarget driver{};  // static-content nodes
  EnclaveTarget python{};  // container nodes
  // Flags that a version does not carry are not used by it: write_parquet from v4 on,
  // force_spark from v5 on, drop_invalid_rows from v8 on.
  bool write_parquet = false;
  bool force_spark = false;
  bool drop_invalid_rows = false;
  // An index of `elements` kept by the caller, or none (then every element is scanned).
  const ElementIdIndex* element_ids = nullptr;
};

// Appends the validation nodes of one table to `elements`: the shared nodes that are not
// there yet, then the table's own nodes.
// Throws pvl::CompileError, leaving `elements` unchanged, when a shared node id is taken
// by an element other than the one this call would add, when the shared environment is
// half built, or when one of the table's own ids is taken.
void build_validation_nodes(const ValidationProfile& profile,
                            std::vector<wire::ConfigurationElement>& elements,
                            const ValidationNodesInput& input);

inline void build_validation_nodes_v2(std::vector<wire::ConfigurationElement>& e,
                                      const ValidationNodesInput& i) {
  build_validation_nodes(kV2, e, i);
}
inline void build_validation_nodes_v3(std::vector<wire::ConfigurationElement>& e,
                                      const ValidationNodesInput& i) {
  build_validation_nodes(kV3, e, i);
}
inline void build_validation_nodes_v4(std::vector<wire::ConfigurationElement>& e,
                                      const ValidationNodesInput& i) {
  build_validation_nodes(kV4, e, i);
}
inline void build_validation_nodes_v5(std::vector<wire::ConfigurationElement>& e,
                                      const ValidationNodesInput& i) {
  build_validation_nodes(kV5, e, i);
}
inline void build_validation_nodes_v6(std::vector<wire::ConfigurationElement>& e,
                                      const ValidationNodesInput& i) {
  build_validation_nodes(kV6, e, i);
}
inline void build_validation_nodes_v7(std::vector<wire::ConfigurationElement>& e,
                                      const ValidationNodesInput& i) {
  build_validation_nodes(kV7, e, i);
}
inline void build_validation_nodes_v8(std::vector<wire::ConfigurationElement>& e,
                                      const ValidationNodesInput& i) {
  build_validation_nodes(kV8, e, i);
}
inline void build_validation_nodes_v9(std::vector<wire::ConfigurationElement>& e,
                                      const ValidationNodesInput& i) {
  build_validation_nodes(kV9, e, i);
}
inline void build_validation_nodes_v10(std::vector<wire::ConfigurationElement>& e,
                                       const ValidationNodesInput& i) {
  build_validation_nodes(kV10, e, i);
}
inline void build_validation_nodes_v11(std::vector<wire::ConfigurationElement>& e,
                                       const ValidationNodesInput& i) {
  build_validation_nodes(kV11, e, i);
}
inline void build_validation_nodes_v12(std::vector<wire::ConfigurationElement>& e,
                                       const ValidationNodesInput& i) {
  build_validation_nodes(kV12, e, i);
}
inline void build_validation_nodes_v13(std::vector<wire::ConfigurationElement>& e,
                                       const ValidationNodesInput& i) {
  build_validation_nodes(kV13, e, i);
}
inline void build_validation_nodes_v14(std::vector<wire::ConfigurationElement>& e,
                                       const ValidationNodesInput& i) {
  build_validation_nodes(kV14, e, i);
}
inline void build_validation_nodes_v15(std::vector<wire::ConfigurationElement>& e,
                                       const ValidationNodesInput& i) {
  build_validation_nodes(kV15, e, i);
}

// "__validation_python_env_env_report": the installation report of the shared
// validation environment (v9 and later).
std::string shared_environment_report_node_name();

}  // namespace pvl::validation
