/*
 * Defines the JSON codecs of the v8 documents: the sixteen configuration keys of v7 plus
 * enableForceSparkValidation, and commit and room records shaped as before. The commit's kind is
 * read by the codec defined with the v6 documents, so none is defined here. As in the earlier
 * versions, the room enum lists static before interactive to match the order of the variant's
 * alternatives.
 */
#include "data_science/v8/documents.h"

#include "json/enumeration.h"
#include "json/record.h"

namespace pvl::data_science::v8 {

// The last entry is the only defaulted one. A configuration with just the sixteen older keys still
// reads, and gets false for enableForceSparkValidation, which is also the value that the upgrade
// from v7 leaves there. The other flags stay required: leaving out enableAirlock is an error, not
// false. dcrSecretIdBase64 differs from both, since its absence is kept as an empty optional and
// not replaced by a value. A key added to this version later needs a default as well if documents
// already written are to stay readable.
PVL_JSON_DEFINE_RECORD(
    DataScienceDataRoomConfigurationV8, json::required("id", &DataScienceDataRoomConfigurationV8::id),
    json::required("title", &DataScienceDataRoomConfigurationV8::title),
    json::required("description", &DataScienceDataRoomConfigurationV8::description),
    json::required("participants", &DataScienceDataRoomConfigurationV8::participants),
    json::required("nodes", &DataScienceDataRoomConfigurationV8::nodes),
    json::required("enableDevelopment", &DataScienceDataRoomConfigurationV8::enable_development),
    json::required("enclaveRootCertificatePem",
                   &DataScienceDataRoomConfigurationV8::enclave_root_certificate_pem),
    json::required("enclaveSpecifications", &DataScienceDataRoomConfigurationV8::enclave_specifications),
    json::optional("dcrSecretIdBase64", &DataScienceDataRoomConfigurationV8::dcr_secret_id_base64),
    json::required("enableServersideWasmValidation",
                   &DataScienceDataRoomConfigurationV8::enable_serverside_wasm_validation),
    json::required("enableTestDatasets", &DataScienceDataRoomConfigurationV8::enable_test_datasets),
    json::required("enablePostWorker", &DataScienceDataRoomConfigurationV8::enable_post_worker),
    json::required("enableSqliteWorker", &DataScienceDataRoomConfigurationV8::enable_sqlite_worker),
    json::required("enableSafePythonWorkerStacktrace",
                   &DataScienceDataRoomConfigurationV8::enable_safe_python_worker_stacktrace),
    json::required("enableAllowEmptyFilesInValidation",
                   &DataScienceDataRoomConfigurationV8::enable_allow_empty_files_in_validation),
    json::required("enableAirlock", &DataScienceDataRoomConfigurationV8::enable_airlock),
    json::defaulted("enableForceSparkValidation",
                    &DataScienceDataRoomConfigurationV8::enable_force_spark_validation, false))

PVL_JSON_DEFINE_RECORD(DataScienceCommitV8, json::required("id", &DataScienceCommitV8::id),
                       json::required("name", &DataScienceCommitV8::name),
                       json::required("enclaveDataRoomId", &DataScienceCommitV8::enclave_data_room_id),
                       json::required("historyPin", &DataScienceCommitV8::history_pin),
                       json::required("kind", &DataScienceCommitV8::kind))

PVL_JSON_DEFINE_RECORD(InteractiveDataScienceDataRoomV8,
                       json::required("initialConfiguration",
                                      &InteractiveDataScienceDataRoomV8::initial_configuration),
                       json::required("commits", &InteractiveDataScienceDataRoomV8::commits),
                       json::required("enableAutomergeFeature",
                                      &InteractiveDataScienceDataRoomV8::enable_automerge_feature))

PVL_JSON_DEFINE_ENUM(DataScienceDataRoomV8, json::newtype("static"), json::newtype("interactive"))

}  // namespace pvl::data_science::v8
