#pragma once

// The v6 room and commit documents: the v5 configuration over node format V6, plus the
// flag enableAirlock, and the commit kind that v6, v7 and v8 share.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "data_science/commit_kind.h"
#include "data_science/enclave_specifications.h"
#include "data_science/node_v6/node_v6.h"
#include "data_science/participants.h"
#include "json/declare.h"

namespace pvl::data_science::v6 {

// The one commit kind of v6, v7 and v8, over node format V6.
using AddComputationCommitV6 = AddComputationCommitOf<node_v6::NodeV6>;
using DataScienceCommitKindV6 = CommitKindOf<node_v6::NodeV6>;

// 16 keys, every one required but dcrSecretIdBase64 (absent or null: none; written as
// null when none).
struct DataScienceDataRoomConfigurationV6 {
  std::string id;
  std::string title;
  std::string description;
  std::vector<Participant> participants;
  std::vector<node_v6::NodeV6> nodes;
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
  friend bool operator==(const DataScienceDataRoomConfigurationV6&,
                         const DataScienceDataRoomConfigurationV6&) = default;
};
PVL_JSON_DECLARE_RECORD(DataScienceDataRoomConfigurationV6);

// `enclaveDataRoomId` and `historyPin` hold hexadecimal text, decoded by the commit
// compile, not by the reader.
struct DataScienceCommitV6 {
  std::string id;
  std::string name;
  std::string enclave_data_room_id;
  std::string history_pin;
  DataScienceCommitKindV6 kind;
  friend bool operator==(const DataScienceCommitV6&, const DataScienceCommitV6&) = default;
};
PVL_JSON_DECLARE_RECORD(DataScienceCommitV6);

struct InteractiveDataScienceDataRoomV6 {
  DataScienceDataRoomConfigurationV6 initial_configuration;
  std::vector<DataScienceCommitV6> commits;
  bool enable_automerge_feature = false;  // carried unchanged
  friend bool operator==(const InteractiveDataScienceDataRoomV6&,
                         const InteractiveDataScienceDataRoomV6&) = default;
};
PVL_JSON_DECLARE_RECORD(InteractiveDataScienceDataRoomV6);

// "static" or "interactive".
struct DataScienceDataRoomV6
    : std::variant<DataScienceDataRoomConfigurationV6, InteractiveDataScienceDataRoomV6> {
  enum Kind : std::size_t { kStatic = 0, kInteractive = 1 };
  using variant::variant;
  friend bool operator==(const DataScienceDataRoomV6&, const DataScienceDataRoomV6&) = default;
};
PVL_JSON_DECLARE(DataScienceDataRoomV6);

}  // namespace pvl::data_science::v6

namespace pvl::data_science {
PVL_JSON_DECLARE_RECORD(v6::AddComputationCommitV6);
PVL_JSON_DECLARE(v6::DataScienceCommitKindV6);
}  // namespace pvl::data_science
