/*
 * Describes how the room, configuration and commit records of versions 4 to 16 map to JSON keys,
 * and defines their codecs. The descriptions are templates that take key count and skipping rule
 * from the version's row, and the macros below instantiate them under each version's type names.
 * Configurations, commits and interactive rooms carry the skipping rule themselves; the room
 * enumeration only chooses between "static" and "interactive" and leaves the rest to the record
 * inside.
 */
#include "data_science/version_documents.h"

#include <string_view>
#include <tuple>
#include <utility>

#include "data_science/commit_kind_codec.h"
#include "json/enumeration.h"
#include "json/record.h"

namespace pvl::data_science {

namespace {

// The one description of each record, named per version. A configuration has the first
// `Keys` of the keys in this order.
template <class T, std::size_t... Key>
constexpr auto configuration_record(std::string_view name, std::index_sequence<Key...>) {
  // The order is part of the format: a version takes a prefix of this list, so a key inserted in
  // the middle would shift the keys of older versions. New keys belong at the end.
  const auto keys = std::make_tuple(
      json::required("id", &T::id), json::required("title", &T::title),
      json::required("description", &T::description), json::required("participants", &T::participants),
      json::required("nodes", &T::nodes), json::required("enableDevelopment", &T::enable_development),
      json::required("enclaveRootCertificatePem", &T::enclave_root_certificate_pem),
      json::required("enclaveSpecifications", &T::enclave_specifications),
      json::optional("dcrSecretIdBase64", &T::dcr_secret_id_base64),
      json::required("enableServersideWasmValidation", &T::enable_serverside_wasm_validation),
      json::required("enableTestDatasets", &T::enable_test_datasets),
      json::required("enablePostWorker", &T::enable_post_worker),
      json::required("enableSqliteWorker", &T::enable_sqlite_worker),
      json::required("enableSafePythonWorkerStacktrace", &T::enable_safe_python_worker_stacktrace),
      json::required("enableAllowEmptyFilesInValidation", &T::enable_allow_empty_files_in_validation),
      json::required("enableAirlock", &T::enable_airlock),
      json::defaulted("enableForceSparkValidation", &T::enable_force_spark_validation, false));
  // The list has 17 entries, so a row that asks for 18 stops the build here.
  static_assert(sizeof...(Key) <= std::tuple_size_v<decltype(keys)>);
  // Expands to one argument per index: indices 0 to 13 pass the 14 keys from "id" to
  // "enableSafePythonWorkerStacktrace". Members behind the prefix are not part of the record and
  // keep their default of false.
  return json::record<T>(name, std::get<Key>(keys)...);
}

// The room and commit records of a version read under its row's rule for skipped
// values; the nodes, participants and other records inside them follow it.
template <unsigned Version, class R>
constexpr R of_version(R rec) {
  // Works on any record description, so the three kinds of record below share one place where the
  // rule is applied.
  return json::with_skipped_nesting(profile_of<Version>.skipped_nesting, rec);
}

// Overloads the function above by the kind of its first template argument: a number selects this
// one, a record type the other.
template <unsigned Version>
constexpr auto configuration_record(std::string_view name) {
  // The row's count becomes the indices 0 to count - 1. For v5 the count is 15, so the last index
  // is 14 and the last key "enableAllowEmptyFilesInValidation".
  return of_version<Version>(configuration_record<ConfigurationOf<Version>>(
      name, std::make_index_sequence<profile_of<Version>.configuration_keys>{}));
}

// The record type is a second template argument, and the preprocessor would split a macro argument
// at that comma. This is why the macro below wraps the call in parentheses.
template <unsigned Version, class T>
constexpr auto commit_record(std::string_view name) {
  return of_version<Version>(json::record<T>(
      name, json::required("id", &T::id), json::required("name", &T::name),
      json::required("enclaveDataRoomId", &T::enclave_data_room_id), json::required("historyPin", &T::history_pin),
      json::required("kind", &T::kind)));
}

template <unsigned Version, class T>
constexpr auto interactive_record(std::string_view name) {
  // "enableAutomergeFeature" is required in the text although the member defaults to false; the
  // default only serves records built in code.
  return of_version<Version>(json::record<T>(
      name, json::required("initialConfiguration", &T::initial_configuration),
      json::required("commits", &T::commits),
      json::required("enableAutomergeFeature", &T::enable_automerge_feature)));
}

}  // namespace

// Commit kinds are defined per node format, not per version: versions with the same node format
// share one C++ type, whose codec may be defined only once. The suffix also becomes part of the
// record name, as in "AddComputationCommitV2".
#define PVL_DATA_SCIENCE_DEFINE_COMMIT_KIND(F)                                                               \
  PVL_JSON_DEFINE_RECORD_AS(AddComputationCommit##F, add_computation_commit_record<AddComputationCommit##F>( \
                                                         "AddComputationCommit" #F))                         \
  PVL_JSON_DEFINE_ENUM(DataScienceCommitKind##F, json::newtype("addComputation"))

// These formats must match the commit kinds declared in the header.
PVL_DATA_SCIENCE_DEFINE_COMMIT_KIND(V2)
PVL_DATA_SCIENCE_DEFINE_COMMIT_KIND(V6)
PVL_DATA_SCIENCE_DEFINE_COMMIT_KIND(V9)

#define PVL_DATA_SCIENCE_DEFINE_DOCUMENTS(N)                                                             \
  PVL_JSON_DEFINE_RECORD_AS(DataScienceDataRoomConfigurationV##N,                                        \
                            configuration_record<N>("DataScienceDataRoomConfigurationV" #N))             \
  PVL_JSON_DEFINE_RECORD_AS(DataScienceCommitV##N,                                                       \
                            (commit_record<N, DataScienceCommitV##N>("DataScienceCommitV" #N)))          \
  PVL_JSON_DEFINE_RECORD_AS(                                                                             \
      InteractiveDataScienceDataRoomV##N,                                                                \
      (interactive_record<N, InteractiveDataScienceDataRoomV##N>("InteractiveDataScienceDataRoomV" #N))) \
  PVL_JSON_DEFINE_ENUM_AS(                                                                               \
      DataScienceDataRoomV##N,                                                                           \
      json::enumeration("DataScienceDataRoomV" #N, json::newtype("static"), json::newtype("interactive")))

PVL_DATA_SCIENCE_DEFINE_DOCUMENTS(4)
PVL_DATA_SCIENCE_DEFINE_DOCUMENTS(5)
PVL_DATA_SCIENCE_DEFINE_DOCUMENTS(6)
PVL_DATA_SCIENCE_DEFINE_DOCUMENTS(7)
PVL_DATA_SCIENCE_DEFINE_DOCUMENTS(8)
PVL_DATA_SCIENCE_DEFINE_DOCUMENTS(9)
PVL_DATA_SCIENCE_DEFINE_DOCUMENTS(10)
PVL_DATA_SCIENCE_DEFINE_DOCUMENTS(11)
PVL_DATA_SCIENCE_DEFINE_DOCUMENTS(12)
PVL_DATA_SCIENCE_DEFINE_DOCUMENTS(13)
PVL_DATA_SCIENCE_DEFINE_DOCUMENTS(14)
PVL_DATA_SCIENCE_DEFINE_DOCUMENTS(15)
PVL_DATA_SCIENCE_DEFINE_DOCUMENTS(16)

}  // namespace pvl::data_science
