/*
 * Defines the JSON codecs of the v6 documents, each record as a list that pairs a camelCase key
 * with the member it fills. The codecs nest as the types do: a room is one of two cases, the
 * interactive case holds a configuration and a list of commits, and each commit holds its kind.
 * The room enum names its cases by key alone, so their order has to follow the variant's
 * alternatives, static at index 0 and interactive at index 1.
 */
#include "data_science/v6/documents.h"

#include "data_science/commit_kind_codec.h"
#include "json/enumeration.h"
#include "json/record.h"

namespace pvl::data_science::v6 {

// The `= false` initialisers in the struct do not make a flag optional on reading: a configuration
// that lacks enableAirlock is refused, because its entry here is required. Key and member are tied
// by nothing but their pairing on one entry, and since most flags share the type bool, swapped
// members would still compile.
PVL_JSON_DEFINE_RECORD(
    DataScienceDataRoomConfigurationV6, json::required("id", &DataScienceDataRoomConfigurationV6::id),
    json::required("title", &DataScienceDataRoomConfigurationV6::title),
    json::required("description", &DataScienceDataRoomConfigurationV6::description),
    json::required("participants", &DataScienceDataRoomConfigurationV6::participants),
    json::required("nodes", &DataScienceDataRoomConfigurationV6::nodes),
    json::required("enableDevelopment", &DataScienceDataRoomConfigurationV6::enable_development),
    json::required("enclaveRootCertificatePem",
                   &DataScienceDataRoomConfigurationV6::enclave_root_certificate_pem),
    json::required("enclaveSpecifications", &DataScienceDataRoomConfigurationV6::enclave_specifications),
    json::optional("dcrSecretIdBase64", &DataScienceDataRoomConfigurationV6::dcr_secret_id_base64),
    json::required("enableServersideWasmValidation",
                   &DataScienceDataRoomConfigurationV6::enable_serverside_wasm_validation),
    json::required("enableTestDatasets", &DataScienceDataRoomConfigurationV6::enable_test_datasets),
    json::required("enablePostWorker", &DataScienceDataRoomConfigurationV6::enable_post_worker),
    json::required("enableSqliteWorker", &DataScienceDataRoomConfigurationV6::enable_sqlite_worker),
    json::required("enableSafePythonWorkerStacktrace",
                   &DataScienceDataRoomConfigurationV6::enable_safe_python_worker_stacktrace),
    json::required("enableAllowEmptyFilesInValidation",
                   &DataScienceDataRoomConfigurationV6::enable_allow_empty_files_in_validation),
    json::required("enableAirlock", &DataScienceDataRoomConfigurationV6::enable_airlock))

PVL_JSON_DEFINE_RECORD(DataScienceCommitV6, json::required("id", &DataScienceCommitV6::id),
                       json::required("name", &DataScienceCommitV6::name),
                       json::required("enclaveDataRoomId", &DataScienceCommitV6::enclave_data_room_id),
                       json::required("historyPin", &DataScienceCommitV6::history_pin),
                       json::required("kind", &DataScienceCommitV6::kind))

PVL_JSON_DEFINE_RECORD(InteractiveDataScienceDataRoomV6,
                       json::required("initialConfiguration",
                                      &InteractiveDataScienceDataRoomV6::initial_configuration),
                       json::required("commits", &InteractiveDataScienceDataRoomV6::commits),
                       json::required("enableAutomergeFeature",
                                      &InteractiveDataScienceDataRoomV6::enable_automerge_feature))

PVL_JSON_DEFINE_ENUM(DataScienceDataRoomV6, json::newtype("static"), json::newtype("interactive"))

}  // namespace pvl::data_science::v6

namespace pvl::data_science {

using AddComputationCommitV6 = v6::AddComputationCommitV6;
using DataScienceCommitKindV6 = v6::DataScienceCommitKindV6;
// The kind's codecs are defined in the outer namespace because the header declares them there; the
// two aliases give the macros unqualified names. v7 and v8 commits carry this same kind type, so
// this one definition serves them too, and a change to its keys changes three document versions at
// once.
PVL_JSON_DEFINE_RECORD_AS(AddComputationCommitV6,
                          add_computation_commit_record<AddComputationCommitV6>("AddComputationCommitV6"))
PVL_JSON_DEFINE_ENUM(DataScienceCommitKindV6, json::newtype("addComputation"))

}  // namespace pvl::data_science
