#pragma once

// The v7 room and commit documents: the sixteen keys of v6 under their own record
// names, node format V6 and the v6 commit kind.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "data_science/enclave_specifications.h"
#include "data_science/node_v6/node_v6.h"
#include "data_science/participants.h"
#include "data_science/v6/documents.h"
#include "json/declare.h"

namespace pvl::data_science::v7 {

// 16 keys, every one required but dcrSecretIdBase64 (absent or null: none; written as
// null when none).
struct DataScienceDataRoomConfigurationV7 {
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
  friend bool operator==(const DataScienceDataRoomConfigurationV7&,
                         const DataScienceDataRoomConfigurationV7&) = default;
};
PVL_JSON_DECLARE_RECORD(DataScienceDataRoomConfigurationV7);

// `enclaveDataRoomId` and `historyPin` hold hexadecimal text, decoded by the commit
// compile, not by the reader.
struct DataScienceCommitV7 {
  std::string id;
  std::string name;
  std::string enclave_data_room_id;
  std::string history_pin;
  v6::DataScienceCommitKindV6 kind;
  friend bool operator==(const DataScienceCommitV7&, const DataScienceCommitV7&) = default;
};
PVL_JSON_DECLARE_RECORD(DataScienceCommitV7);

struct InteractiveDataScienceDataRoomV7 {
  DataScienceDataRoomConfigurationV7 initial_configuration;
  std::vector<DataScienceCommitV7> commits;
  bool enable_automerge_feature = false;  // carried unchanged
  friend bool operator==(const InteractiveDataScienceDataRoomV7&,
                         const InteractiveDataScienceDataRoomV7&) = default;
};
PVL_JSON_DECLARE_RECORD(InteractiveDataScienceDataRoomV7);

// "static" or "interactive".
struct DataScienceDataRoomV7
    : std::variant<DataScienceDataRoomConfigurationV7, InteractiveDataScienceDataRoomV7> {
  enum Kind : std::size_t { kStatic = 0, kInteractive = 1 };
  using variant::variant;
  friend bool operator==(const DataScienceDataRoomV7&, const DataScienceDataRoomV7&) = default;
};
PVL_JSON_DECLARE(DataScienceDataRoomV7);

}  // namespace pvl::data_science::v7
