#pragma once

// The room and commit records of every data-science version, v4 to v16. They repeat one
// another key for key and differ in four points only, all read from the version's row
// (profiles.h): the node format of their nodes (NodeOf), how many of the configuration
// keys below the version has (`configuration_keys`: 14 in v4, 15 in v5, 16 in v6 and v7,
// 17 from v8 on; each version's keys are the first ones of the list), whether a value
// skipped under a key they do not define takes nesting levels (`skipped_nesting`: it
// does up to v7, not from v8 on), and the version suffix of their type names, which the
// reading errors show ("struct DataScienceCommitV10 with 5 elements"). They are declared
// once as templates over the version number, and each version names its instances with
// one line below.

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "data_science/commit_kind.h"
#include "data_science/enclave_specifications.h"
#include "data_science/family_v4/node_v2.h"
#include "data_science/node_v6/node_v6.h"
#include "data_science/node_v9/node_v9.h"
#include "data_science/participants.h"
#include "data_science/profiles.h"
#include "json/declare.h"

namespace pvl::data_science {

template <family_v4::NodeFormat Format>
struct NodeRecord;
template <>
struct NodeRecord<family_v4::NodeFormat::V2> {
  using type = family_v4::NodeV2;
};
template <>
struct NodeRecord<family_v4::NodeFormat::V6> {
  using type = node_v6::NodeV6;
};
template <>
struct NodeRecord<family_v4::NodeFormat::V9> {
  using type = node_v9::NodeV9;
};

// The node record of a version's rooms and commits.
template <unsigned Version>
using NodeOf = typename NodeRecord<profile_of<Version>.node_format>::type;

// The one commit kind of each node format: a node, the users who become its analysts and
// the enclave specifications that the node may need.
using AddComputationCommitV2 = AddComputationCommitOf<family_v4::NodeV2>;
using DataScienceCommitKindV2 = CommitKindOf<family_v4::NodeV2>;
using AddComputationCommitV6 = AddComputationCommitOf<node_v6::NodeV6>;
using DataScienceCommitKindV6 = CommitKindOf<node_v6::NodeV6>;
using AddComputationCommitV9 = AddComputationCommitOf<node_v9::NodeV9>;
using DataScienceCommitKindV9 = CommitKindOf<node_v9::NodeV9>;
PVL_JSON_DECLARE_RECORD(AddComputationCommitV2);
PVL_JSON_DECLARE(DataScienceCommitKindV2);
PVL_JSON_DECLARE_RECORD(AddComputationCommitV6);
PVL_JSON_DECLARE(DataScienceCommitKindV6);
PVL_JSON_DECLARE_RECORD(AddComputationCommitV9);
PVL_JSON_DECLARE(DataScienceCommitKindV9);

// The configuration keys of the latest version in their order; every one required but
// dcrSecretIdBase64 (absent or null: none; written as null when none) and
// enableForceSparkValidation (absent: false). A version reads and writes the first
// `configuration_keys` of its row; the flags behind them stay false. The flags compile
// to nothing but enableForceSparkValidation (read where the row's force_spark says so).
template <unsigned Version>
struct ConfigurationOf {
  std::string id;
  std::string title;
  std::string description;
  std::vector<Participant> participants;
  std::vector<NodeOf<Version>> nodes;
  bool enable_development = false;
  std::string enclave_root_certificate_pem;
  std::vector<EnclaveSpecification> enclave_specifications;
  std::optional<std::string> dcr_secret_id_base64;
  bool enable_serverside_wasm_validation = false;
  bool enable_test_datasets = false;
  bool enable_post_worker = false;
  bool enable_sqlite_worker = false;
  bool enable_safe_python_worker_stacktrace = false;
  bool enable_allow_empty_files_in_validation = false;  // from v5 (key 15)
  bool enable_airlock = false;                          // from v6 (key 16)
  bool enable_force_spark_validation = false;           // from v8 (key 17)
  friend bool operator==(const ConfigurationOf&, const ConfigurationOf&) = default;
};

// `enclaveDataRoomId` and `historyPin` hold hexadecimal text, decoded by the commit
// compile, not by the reader.
template <unsigned Version>
struct CommitOf {
  std::string id;
  std::string name;
  std::string enclave_data_room_id;
  std::string history_pin;
  CommitKindOf<NodeOf<Version>> kind;
  friend bool operator==(const CommitOf&, const CommitOf&) = default;
};

template <unsigned Version>
struct InteractiveOf {
  ConfigurationOf<Version> initial_configuration;
  std::vector<CommitOf<Version>> commits;
  bool enable_automerge_feature = false;  // carried unchanged
  friend bool operator==(const InteractiveOf&, const InteractiveOf&) = default;
};

// "static" or "interactive".
template <unsigned Version>
struct RoomOf : std::variant<ConfigurationOf<Version>, InteractiveOf<Version>> {
  enum Kind : std::size_t { kStatic = 0, kInteractive = 1 };
  using std::variant<ConfigurationOf<Version>, InteractiveOf<Version>>::variant;
  friend bool operator==(const RoomOf&, const RoomOf&) = default;
};

// The node that a commit adds.
template <unsigned Version>
const NodeOf<Version>& committed_node(const CommitOf<Version>& commit) {
  return std::get<0>(commit.kind).node;
}

// The names of one version's records and their codecs.
#define PVL_DATA_SCIENCE_DOCUMENTS(N)                              \
  using DataScienceDataRoomConfigurationV##N = ConfigurationOf<N>; \
  using DataScienceCommitV##N = CommitOf<N>;                       \
  using InteractiveDataScienceDataRoomV##N = InteractiveOf<N>;     \
  using DataScienceDataRoomV##N = RoomOf<N>;                       \
  PVL_JSON_DECLARE_RECORD(DataScienceDataRoomConfigurationV##N);   \
  PVL_JSON_DECLARE_RECORD(DataScienceCommitV##N);                  \
  PVL_JSON_DECLARE_RECORD(InteractiveDataScienceDataRoomV##N);     \
  PVL_JSON_DECLARE(DataScienceDataRoomV##N)

PVL_DATA_SCIENCE_DOCUMENTS(4);
PVL_DATA_SCIENCE_DOCUMENTS(5);
PVL_DATA_SCIENCE_DOCUMENTS(6);
PVL_DATA_SCIENCE_DOCUMENTS(7);
PVL_DATA_SCIENCE_DOCUMENTS(8);
PVL_DATA_SCIENCE_DOCUMENTS(9);
PVL_DATA_SCIENCE_DOCUMENTS(10);
PVL_DATA_SCIENCE_DOCUMENTS(11);
PVL_DATA_SCIENCE_DOCUMENTS(12);
PVL_DATA_SCIENCE_DOCUMENTS(13);
PVL_DATA_SCIENCE_DOCUMENTS(14);
PVL_DATA_SCIENCE_DOCUMENTS(15);
PVL_DATA_SCIENCE_DOCUMENTS(16);

}  // namespace pvl::data_science
