#pragma once

// The room and commit documents of the versions that share node format V9 and its
// commit kind (v9 to v16). Their records repeat one another key for key and differ only
// in the version suffix of their type names, which the reading errors show ("struct
// DataScienceCommitV10 with 5 elements"); they are declared once as templates over the
// version number, and each version names its instances with one line below.

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "data_science/commit_kind.h"
#include "data_science/enclave_specifications.h"
#include "data_science/node_v9/node_v9.h"
#include "data_science/participants.h"
#include "json/declare.h"

namespace pvl::data_science::family_v9 {

// The one commit kind of every version of the family, over node format V9.
using AddComputationCommitV9 = AddComputationCommitOf<node_v9::NodeV9>;
using DataScienceCommitKindV9 = CommitKindOf<node_v9::NodeV9>;

// 17 keys, every one required but dcrSecretIdBase64 (absent or null: none; written as
// null when none) and enableForceSparkValidation (absent: false).
template <unsigned Version>
struct ConfigurationOf {
  std::string id;
  std::string title;
  std::string description;
  std::vector<Participant> participants;
  std::vector<node_v9::NodeV9> nodes;
  bool enable_development = false;
  std::string enclave_root_certificate_pem;
  std::vector<EnclaveSpecification> enclave_specifications;
  std::optional<std::string> dcr_secret_id_base64;
  bool enable_serverside_wasm_validation = false;
  bool enable_test_datasets = false;
  bool enable_post_worker = false;
  bool enable_sqlite_worker = false;
  bool enable_safe_python_worker_stacktrace = false;
  bool enable_allow_empty_files_in_validation = false;
  bool enable_airlock = false;
  bool enable_force_spark_validation = false;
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
  DataScienceCommitKindV9 kind;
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

// The names of one version's records and their codecs.
#define PVL_DATA_SCIENCE_FAMILY_V9_DOCUMENTS(N)                    \
  using DataScienceDataRoomConfigurationV##N = ConfigurationOf<N>; \
  using DataScienceCommitV##N = CommitOf<N>;                       \
  using InteractiveDataScienceDataRoomV##N = InteractiveOf<N>;     \
  using DataScienceDataRoomV##N = RoomOf<N>;                       \
  PVL_JSON_DECLARE_RECORD(DataScienceDataRoomConfigurationV##N);   \
  PVL_JSON_DECLARE_RECORD(DataScienceCommitV##N);                  \
  PVL_JSON_DECLARE_RECORD(InteractiveDataScienceDataRoomV##N);     \
  PVL_JSON_DECLARE(DataScienceDataRoomV##N)

PVL_DATA_SCIENCE_FAMILY_V9_DOCUMENTS(9);
PVL_DATA_SCIENCE_FAMILY_V9_DOCUMENTS(10);
PVL_DATA_SCIENCE_FAMILY_V9_DOCUMENTS(11);
PVL_DATA_SCIENCE_FAMILY_V9_DOCUMENTS(12);
PVL_DATA_SCIENCE_FAMILY_V9_DOCUMENTS(13);
PVL_DATA_SCIENCE_FAMILY_V9_DOCUMENTS(14);
PVL_DATA_SCIENCE_FAMILY_V9_DOCUMENTS(15);
PVL_DATA_SCIENCE_FAMILY_V9_DOCUMENTS(16);

}  // namespace pvl::data_science::family_v9

namespace pvl::data_science {
PVL_JSON_DECLARE_RECORD(family_v9::AddComputationCommitV9);
PVL_JSON_DECLARE(family_v9::DataScienceCommitKindV9);
}  // namespace pvl::data_science
