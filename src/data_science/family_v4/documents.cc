/*
 * Ties the v4 room and commit types to their JSON form: a record pairs each key with a member,
 * while an enum lists only names, which belong to the variant's alternatives by position. Swapping
 * "static" and "interactive" would therefore attach each name to the other's record. The
 * definitions nest, from the room through its configuration and commits down to the node that a
 * commit adds.
 */
#include "data_science/family_v4/documents.h"

#include "json/enumeration.h"
#include "json/record.h"

namespace pvl::data_science::v4 {

// The entries stand in the order in which the keys are written, so moving one changes the text of
// every v4 room. A member's default does not stand in for a required key: a configuration without
// enableSqliteWorker is refused, although the member starts as false.
PVL_JSON_DEFINE_RECORD(
    DataScienceDataRoomConfigurationV4, json::required("id", &DataScienceDataRoomConfigurationV4::id),
    json::required("title", &DataScienceDataRoomConfigurationV4::title),
    json::required("description", &DataScienceDataRoomConfigurationV4::description),
    json::required("participants", &DataScienceDataRoomConfigurationV4::participants),
    json::required("nodes", &DataScienceDataRoomConfigurationV4::nodes),
    json::required("enableDevelopment", &DataScienceDataRoomConfigurationV4::enable_development),
    json::required("enclaveRootCertificatePem",
                   &DataScienceDataRoomConfigurationV4::enclave_root_certificate_pem),
    json::required("enclaveSpecifications", &DataScienceDataRoomConfigurationV4::enclave_specifications),
    json::optional("dcrSecretIdBase64", &DataScienceDataRoomConfigurationV4::dcr_secret_id_base64),
    json::required("enableServersideWasmValidation",
                   &DataScienceDataRoomConfigurationV4::enable_serverside_wasm_validation),
    json::required("enableTestDatasets", &DataScienceDataRoomConfigurationV4::enable_test_datasets),
    json::required("enablePostWorker", &DataScienceDataRoomConfigurationV4::enable_post_worker),
    json::required("enableSqliteWorker", &DataScienceDataRoomConfigurationV4::enable_sqlite_worker),
    json::required("enableSafePythonWorkerStacktrace",
                   &DataScienceDataRoomConfigurationV4::enable_safe_python_worker_stacktrace))

PVL_JSON_DEFINE_RECORD(AddComputationCommitV2, json::required("node", &AddComputationCommitV2::node),
                       json::required("analysts", &AddComputationCommitV2::analysts),
                       json::required("enclaveSpecifications",
                                      &AddComputationCommitV2::enclave_specifications))

PVL_JSON_DEFINE_ENUM(DataScienceCommitKindV2, json::newtype("addComputation"))

PVL_JSON_DEFINE_RECORD(DataScienceCommitV4, json::required("id", &DataScienceCommitV4::id),
                       json::required("name", &DataScienceCommitV4::name),
                       json::required("enclaveDataRoomId", &DataScienceCommitV4::enclave_data_room_id),
                       json::required("historyPin", &DataScienceCommitV4::history_pin),
                       json::required("kind", &DataScienceCommitV4::kind))

PVL_JSON_DEFINE_RECORD(InteractiveDataScienceDataRoomV4,
                       json::required("initialConfiguration",
                                      &InteractiveDataScienceDataRoomV4::initial_configuration),
                       json::required("commits", &InteractiveDataScienceDataRoomV4::commits),
                       json::required("enableAutomergeFeature",
                                      &InteractiveDataScienceDataRoomV4::enable_automerge_feature))

PVL_JSON_DEFINE_ENUM(DataScienceDataRoomV4, json::newtype("static"), json::newtype("interactive"))

const NodeV2& committed_node(const DataScienceCommitV4& commit) {
  // The kind has a single alternative, so the get needs no check; with a second one it would throw
  // std::bad_variant_access for commits of that other kind. The result refers into `commit` and
  // must not outlive it.
  return std::get<AddComputationCommitV2>(commit.kind).node;
}

}  // namespace pvl::data_science::v4
