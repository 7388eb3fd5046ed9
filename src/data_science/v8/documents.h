#pragma once

// The v8 room and commit documents: the v7 keys and enableForceSparkValidation, which
// switches the validation of the configuration's own table leaves to Spark.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "data_science/enclave_specifications.h"
#include "data_science/node_v6/node_v6.h"
#include "data_science/participants.h"
#include "data_science/v6/documents.h"
#include "json/declare.h"

namespace pvl::data_science::v8 {

// 17 keys, every one required but dcrSecretIdBase64 (absent or null: none; written as
// null when none), and enableForceSparkValidation (absent: false).
struct DataScienceDataRoomConfigurationV8 {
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
  bool enable_force_spark_validation = false;
  friend bool operator==(const DataScienceDataRoomConfigurationV8&,
                         const DataScienceDataRoomConfigurationV8&) = default;
};
PVL_JSON_DECLARE_RECORD(DataScienceDataRoomConfigurationV8);

// `enclaveDataRoomId` and `historyPin` hold hexadecimal text, decoded by the commit
// compile, not by the reader.
struct DataScienceCommitV8 {
  std::string id;
  std::string name;
  std::string enclave_data_room_id;
  std::string history_pin;
  v6::DataScienceCommitKindV6 kind;
  friend bool operator==(const DataScienceCommitV8&, const DataScienceCommitV8&) = default;
};
PVL_JSON_DECLARE_RECORD(DataScienceCommitV8);

struct InteractiveDataScienceDataRoomV8 {
  DataScienceDataRoomConfigurationV8 initial_configuration;
  std::vector<DataScienceCommitV8> commits;
  bool enable_automerge_feature = false;  // carried unchanged
  friend bool operator==(const InteractiveDataScienceDataRoomV8&,
                         const InteractiveDataScienceDataRoomV8&) = default;
};
PVL_JSON_DECLARE_RECORD(InteractiveDataScienceDataRoomV8);

// "static" or "interactive".
struct DataScienceDataRoomV8
    : std::variant<DataScienceDataRoomConfigurationV8, InteractiveDataScienceDataRoomV8> {
  enum Kind : std::size_t { kStatic = 0, kInteractive = 1 };
  using variant::variant;
  friend bool operator==(const DataScienceDataRoomV8&, const DataScienceDataRoomV8&) = default;
};
PVL_JSON_DECLARE(DataScienceDataRoomV8);

}  // namespace pvl::data_science::v8
