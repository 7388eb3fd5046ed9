#pragma once

// The v5 room and commit documents. A v5 room holds what a v4 room holds (node format
// V2, the same participants, enclave specifications and commit kind) and one more
// configuration flag, enableAllowEmptyFilesInValidation.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "data_science/enclave_specifications.h"
#include "data_science/family_v4/documents.h"
#include "data_science/family_v4/node_v2.h"
#include "data_science/participants.h"
#include "json/declare.h"

namespace pvl::data_science::v5 {

// 15 keys: the 14 keys of v4 in their order, then enableAllowEmptyFilesInValidation.
struct DataScienceDataRoomConfigurationV5 {
  std::string id;
  std::string title;
  std::string description;
  std::vector<Participant> participants;
  std::vector<v4::NodeV2> nodes;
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
  friend bool operator==(const DataScienceDataRoomConfigurationV5&,
                         const DataScienceDataRoomConfigurationV5&) = default;
};
PVL_JSON_DECLARE_RECORD(DataScienceDataRoomConfigurationV5);

// The five commit keys; the kind is the add-computation kind of v4.
struct DataScienceCommitV5 {
  std::string id;
  std::string name;
  std::string enclave_data_room_id;
  std::string history_pin;
  v4::DataScienceCommitKindV2 kind;
  friend bool operator==(const DataScienceCommitV5&, const DataScienceCommitV5&) = default;
};
PVL_JSON_DECLARE_RECORD(DataScienceCommitV5);

struct InteractiveDataScienceDataRoomV5 {
  DataScienceDataRoomConfigurationV5 initial_configuration;
  std::vector<DataScienceCommitV5> commits;
  bool enable_automerge_feature = false;
  friend bool operator==(const InteractiveDataScienceDataRoomV5&,
                         const InteractiveDataScienceDataRoomV5&) = default;
};
PVL_JSON_DECLARE_RECORD(InteractiveDataScienceDataRoomV5);

// "static" or "interactive".
struct DataScienceDataRoomV5
    : std::variant<DataScienceDataRoomConfigurationV5, InteractiveDataScienceDataRoomV5> {
  enum Kind : std::size_t { kStatic = 0, kInteractive = 1 };
  using variant::variant;
  friend bool operator==(const DataScienceDataRoomV5&, const DataScienceDataRoomV5&) = default;
};
PVL_JSON_DECLARE(DataScienceDataRoomV5);

}  // namespace pvl::data_science::v5
