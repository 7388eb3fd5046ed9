#pragma once

// The v4 room and commit documents: a static or interactive room, its configuration,
// and the configuration commits of an interactive room, with their JSON form.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "data_science/enclave_specifications.h"
#include "data_science/family_v4/node_v2.h"
#include "data_science/participants.h"
#include "json/declare.h"

namespace pvl::data_science::v4 {

// 14 keys; every one required but dcrSecretIdBase64 (absent or null: none; written as
// null when none).
struct DataScienceDataRoomConfigurationV4 {
  std::string id;
  std::string title;
  std::string description;
  std::vector<Participant> participants;
  std::vector<NodeV2> nodes;
  bool enable_development = false;
  std::string enclave_root_certificate_pem;
  std::vector<EnclaveSpecification> enclave_specifications;
  std::optional<std::string> dcr_secret_id_base64;
  // Carried unchanged; the v4 compile does not consult them.
  bool enable_serverside_wasm_validation = false;
  bool enable_test_datasets = false;
  bool enable_post_worker = false;
  bool enable_sqlite_worker = false;
  bool enable_safe_python_worker_stacktrace = false;
  friend bool operator==(const DataScienceDataRoomConfigurationV4&,
                         const DataScienceDataRoomConfigurationV4&) = default;
};
PVL_JSON_DECLARE_RECORD(DataScienceDataRoomConfigurationV4);

// The one commit kind of v4 and v5: a node, the users who become its analysts and the
// enclave specifications that the node may need.
struct AddComputationCommitV2 {
  NodeV2 node;
  std::vector<std::string> analysts;
  std::vector<EnclaveSpecification> enclave_specifications;
  friend bool operator==(const AddComputationCommitV2&, const AddComputationCommitV2&) = default;
};
PVL_JSON_DECLARE_RECORD(AddComputationCommitV2);

// "addComputation".
struct DataScienceCommitKindV2 : std::variant<AddComputationCommitV2> {
  using variant::variant;
  friend bool operator==(const DataScienceCommitKindV2&, const DataScienceCommitKindV2&) = default;
};
PVL_JSON_DECLARE(DataScienceCommitKindV2);

// `enclaveDataRoomId` and `historyPin` hold hexadecimal text, decoded by the commit
// compile, not by the reader.
struct DataScienceCommitV4 {
  std::string id;
  std::string name;
  std::string enclave_data_room_id;
  std::string history_pin;
  DataScienceCommitKindV2 kind;
  friend bool operator==(const DataScienceCommitV4&, const DataScienceCommitV4&) = default;
};
PVL_JSON_DECLARE_RECORD(DataScienceCommitV4);

struct InteractiveDataScienceDataRoomV4 {
  DataScienceDataRoomConfigurationV4 initial_configuration;
  std::vector<DataScienceCommitV4> commits;
  bool enable_automerge_feature = false;  // carried unchanged
  friend bool operator==(const InteractiveDataScienceDataRoomV4&,
                         const InteractiveDataScienceDataRoomV4&) = default;
};
PVL_JSON_DECLARE_RECORD(InteractiveDataScienceDataRoomV4);

// "static" or "interactive".
struct DataScienceDataRoomV4
    : std::variant<DataScienceDataRoomConfigurationV4, InteractiveDataScienceDataRoomV4> {
  enum Kind : std::size_t { kStatic = 0, kInteractive = 1 };
  using variant::variant;
  friend bool operator==(const DataScienceDataRoomV4&, const DataScienceDataRoomV4&) = default;
};
PVL_JSON_DECLARE(DataScienceDataRoomV4);

// The node that a commit adds.
const NodeV2& committed_node(const DataScienceCommitV4& commit);

}  // namespace pvl::data_science::v4
