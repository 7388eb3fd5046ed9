/*
 * Defines the JSON form of the v5 room and commit documents by pairing each key with a struct
 * member. The definitions build on each other: the configuration and the commit are parts of the
 * interactive room, and the room itself is an enumeration that holds either a configuration or an
 * interactive room. Nodes and the commit kind are v4 types, so their JSON form is not defined
 * here.
 */
#include "data_science/v5/documents.h"

#include "json/enumeration.h"
#include "json/record.h"

namespace pvl::data_science::v5 {

// The keys follow the order of the struct's members, with the flag that v5 adds at the end.
// dcrSecretIdBase64 is the one key marked optional, matching its std::optional member. The new
// flag is marked required although the struct gives it a default, so that default serves
// configurations built in code and does not stand in for a key left out of a document.
PVL_JSON_DEFINE_RECORD(
    DataScienceDataRoomConfigurationV5, json::required("id", &DataScienceDataRoomConfigurationV5::id),
    json::required("title", &DataScienceDataRoomConfigurationV5::title),
    json::required("description", &DataScienceDataRoomConfigurationV5::description),
    json::required("participants", &DataScienceDataRoomConfigurationV5::participants),
    json::required("nodes", &DataScienceDataRoomConfigurationV5::nodes),
    json::required("enableDevelopment", &DataScienceDataRoomConfigurationV5::enable_development),
    json::required("enclaveRootCertificatePem",
                   &DataScienceDataRoomConfigurationV5::enclave_root_certificate_pem),
    json::required("enclaveSpecifications", &DataScienceDataRoomConfigurationV5::enclave_specifications),
    json::optional("dcrSecretIdBase64", &DataScienceDataRoomConfigurationV5::dcr_secret_id_base64),
    json::required("enableServersideWasmValidation",
                   &DataScienceDataRoomConfigurationV5::enable_serverside_wasm_validation),
    json::required("enableTestDatasets", &DataScienceDataRoomConfigurationV5::enable_test_datasets),
    json::required("enablePostWorker", &DataScienceDataRoomConfigurationV5::enable_post_worker),
    json::required("enableSqliteWorker", &DataScienceDataRoomConfigurationV5::enable_sqlite_worker),
    json::required("enableSafePythonWorkerStacktrace",
                   &DataScienceDataRoomConfigurationV5::enable_safe_python_worker_stacktrace),
    json::required("enableAllowEmptyFilesInValidation",
                   &DataScienceDataRoomConfigurationV5::enable_allow_empty_files_in_validation))

PVL_JSON_DEFINE_RECORD(DataScienceCommitV5, json::required("id", &DataScienceCommitV5::id),
                       json::required("name", &DataScienceCommitV5::name),
                       json::required("enclaveDataRoomId", &DataScienceCommitV5::enclave_data_room_id),
                       json::required("historyPin", &DataScienceCommitV5::history_pin),
                       json::required("kind", &DataScienceCommitV5::kind))

PVL_JSON_DEFINE_RECORD(InteractiveDataScienceDataRoomV5,
                       json::required("initialConfiguration",
                                      &InteractiveDataScienceDataRoomV5::initial_configuration),
                       json::required("commits", &InteractiveDataScienceDataRoomV5::commits),
                       json::required("enableAutomergeFeature",
                                      &InteractiveDataScienceDataRoomV5::enable_automerge_feature))

PVL_JSON_DEFINE_ENUM(DataScienceDataRoomV5, json::newtype("static"), json::newtype("interactive"))

}  // namespace pvl::data_science::v5
