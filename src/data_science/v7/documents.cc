/*
 * Defines the JSON codecs of the v7 documents, with the same keys and the same required and
 * optional entries as v6 but bound to the v7 types. Reading a room picks the static or the
 * interactive case, and the interactive one goes on to the configuration and the commits. No codec
 * for the commit kind appears here: the kind field has the v6 type, whose codec is defined with
 * the v6 documents.
 */
#include "data_science/v7/documents.h"

#include "json/enumeration.h"
#include "json/record.h"

namespace pvl::data_science::v7 {

// These entries repeat the v6 list because a member pointer belongs to one struct, so a v6 list
// cannot fill a v7 configuration. A key changed in one version therefore has to be weighed for the
// other by hand. dcrSecretIdBase64 is the single entry that may be missing; for example, a
// document without enableSqliteWorker is refused even though the member starts as false.
PVL_JSON_DEFINE_RECORD(
    DataScienceDataRoomConfigurationV7, json::required("id", &DataScienceDataRoomConfigurationV7::id),
    json::required("title", &DataScienceDataRoomConfigurationV7::title),
    json::required("description", &DataScienceDataRoomConfigurationV7::description),
    json::required("participants", &DataScienceDataRoomConfigurationV7::participants),
    json::required("nodes", &DataScienceDataRoomConfigurationV7::nodes),
    json::required("enableDevelopment", &DataScienceDataRoomConfigurationV7::enable_development),
    json::required("enclaveRootCertificatePem",
                   &DataScienceDataRoomConfigurationV7::enclave_root_certificate_pem),
    json::required("enclaveSpecifications", &DataScienceDataRoomConfigurationV7::enclave_specifications),
    json::optional("dcrSecretIdBase64", &DataScienceDataRoomConfigurationV7::dcr_secret_id_base64),
    json::required("enableServersideWasmValidation",
                   &DataScienceDataRoomConfigurationV7::enable_serverside_wasm_validation),
    json::required("enableTestDatasets", &DataScienceDataRoomConfigurationV7::enable_test_datasets),
    json::required("enablePostWorker", &DataScienceDataRoomConfigurationV7::enable_post_worker),
    json::required("enableSqliteWorker", &DataScienceDataRoomConfigurationV7::enable_sqlite_worker),
    json::required("enableSafePythonWorkerStacktrace",
                   &DataScienceDataRoomConfigurationV7::enable_safe_python_worker_stacktrace),
    json::required("enableAllowEmptyFilesInValidation",
                   &DataScienceDataRoomConfigurationV7::enable_allow_empty_files_in_validation),
    json::required("enableAirlock", &DataScienceDataRoomConfigurationV7::enable_airlock))

PVL_JSON_DEFINE_RECORD(DataScienceCommitV7, json::required("id", &DataScienceCommitV7::id),
                       json::required("name", &DataScienceCommitV7::name),
                       json::required("enclaveDataRoomId", &DataScienceCommitV7::enclave_data_room_id),
                       json::required("historyPin", &DataScienceCommitV7::history_pin),
                       json::required("kind", &DataScienceCommitV7::kind))

PVL_JSON_DEFINE_RECORD(InteractiveDataScienceDataRoomV7,
                       json::required("initialConfiguration",
                                      &InteractiveDataScienceDataRoomV7::initial_configuration),
                       json::required("commits", &InteractiveDataScienceDataRoomV7::commits),
                       json::required("enableAutomergeFeature",
                                      &InteractiveDataScienceDataRoomV7::enable_automerge_feature))

PVL_JSON_DEFINE_ENUM(DataScienceDataRoomV7, json::newtype("static"), json::newtype("interactive"))

}  // namespace pvl::data_science::v7
