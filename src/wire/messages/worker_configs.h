#pragma once

// The worker configurations that branch nodes carry in their `config` (length-delimited):
// container and static-content nodes, synthetic data, dataset sink, import connector,
// Azure connector and S3 sink, and the settings of a published media data room. None of
// these names is stored on the wire; descriptors use the camelCase field names of the
// high-level fields that feed them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "wire/messages/compute_sql.h"
#include "wire/wire.h"

namespace pvl::wire {

// ---- Container and static content ----

struct ContainerMount {
  std::string path;  // name under "/input"
  std::string dependency;
};

struct ContainerScopeAll {};

struct ContainerScopeList {
  std::vector<std::string> entries;
};

struct ContainerScope {
  std::variant<std::monostate, ContainerScopeAll, ContainerScopeList> selection;
};

struct ContainerTask {
  std::vector<std::string> command;  // program first, then its arguments
  std::vector<ContainerMount> mounts;
  std::string output_path;
  bool enable_logs_on_error = false;
  bool enable_logs_on_success = false;
  std::optional<std::uint64_t> minimum_container_memory_size;
  std::optional<float> extra_chunk_cache_size_to_available_memory_ratio;
  std::optional<ContainerScope> scope;
};

struct ContainerWorkerConfiguration {
  std::optional<ContainerTask> task;
};

struct StaticContentEmpty {};

struct StaticContentData {
  std::string content;
};

struct StaticContentConfiguration {
  std::variant<std::monostate, StaticContentEmpty, StaticContentData> source;
};

// ---- Synthetic data ----

struct MaskType {
  static constexpr std::int32_t genericString = 0;
  static constexpr std::int32_t genericNumber = 1;
  static constexpr std::int32_t name = 2;
  static constexpr std::int32_t address = 3;
  static constexpr std::int32_t postcode = 4;
  static constexpr std::int32_t phoneNumber = 5;
  static constexpr std::int32_t socialSecurityNumber = 6;
  static constexpr std::int32_t email = 7;
  static constexpr std::int32_t date = 8;
  static constexpr std::int32_t timestamp = 9;
  static constexpr std::int32_t iban = 10;
};

struct SyntheticDataMask {
  std::int32_t mask_type = MaskType::genericString;
};

struct SyntheticDataColumn {
  std::int32_t index = 0;
  std::optional<ColumnType> column_type;
  std::optional<SyntheticDataMask> mask;
};

struct SyntheticDataConfiguration {
  std::vector<SyntheticDataColumn> columns;
  bool output_original_data_statistics = false;
  float epsilon = 0.0f;
};

// ---- Dataset sink ----

struct RawInput {};
struct ZipAllFiles {};

struct ZipFileEntry {
  std::string path;
  std::optional<std::string> entry_label;
};

struct ZipFileList {
  std::vector<ZipFileEntry> entries;
};

struct ZipInput {
  std::variant<std::monostate, ZipAllFiles, ZipFileList> selection;
};

struct DatasetSinkInputConfiguration {
  std::string dependency;
  std::string dataset_name;
  std::variant<std::monostate, RawInput, ZipInput> input_type;
};

struct DatasetSinkWorkerConfiguration {
  std::vector<DatasetSinkInputConfiguration> inputs;
  std::string encryption_key_dependency;
  std::optional<std::string> dataset_import_id;
  bool is_key_hex_encoded = false;
};

// ---- Import connector (object storage) ----

struct ObjectStorageLocation {
  std::string bucket;
  std::string region;
  std::string object_key;
};

// Providers of the import connector and the S3 sink.
struct StorageProvider {
  static constexpr std::int32_t Aws = 0;
  static constexpr std::int32_t Gcs = 1;
};

struct ImportConnectorWorkerConfiguration {
  std::optional<ObjectStorageLocation> location;
  std::string credentials_dependency;
  std::int32_t provider = StorageProvider::Aws;
};

// ---- Azure connector ----

struct AzureImport {};
struct AzureRawExport {};

struct ZipSingleFile {
  std::string file_name;
};

struct AzureZipExport {
  std::variant<std::monostate, ZipSingleFile> selection;
};

struct AzureExportTarget {
  std::string dependency;
  std::string target_label;
  std::variant<std::monostate, AzureRawExport, AzureZipExport> export_type;
};

struct AzureExport {
  std::optional<AzureExportTarget> target;
};

struct AzureConnectorWorkerConfiguration {
  std::string credentials_dependency;
  std::variant<std::monostate, AzureImport, AzureExport> direction;
};

// ---- S3 sink ----

struct S3ZipSingleFile {
  std::string object_key;
  std::string file_name;
};

struct S3ZipAllFiles {};

struct S3ZipUpload {
  std::variant<std::monostate, S3ZipSingleFile, S3ZipAllFiles> selection;
};

struct S3RawUpload {
  std::string object_key;
};

struct S3Upload {
  std::string dependency;
  std::variant<std::monostate, S3ZipUpload, S3RawUpload> upload_type;
};

struct S3CredentialsDependency {
  std::string dependency;
};

struct S3DefaultCredentials {
  std::int32_t credentials_kind = 0;
};

// There is no field 3.
struct S3SinkWorkerConfiguration {
  std::string endpoint;
  std::string region;
  std::vector<S3Upload> uploads;
  std::int32_t s3_provider = StorageProvider::Aws;
  std::variant<std::monostate, S3CredentialsDependency, S3DefaultCredentials> credentials;
  std::optional<std::string> sink_label;
};

// ---- Published media data room ----

struct PublishedDataRoomKind {
  static constexpr std::int32_t LookalikeMedia = 3;
  static constexpr std::int32_t MediaInsights = 4;
  static constexpr std::int32_t AbMedia = 5;
};

struct PublishedDataRoomSettings {
  std::int32_t mode = 0;
  bool show_organization_logo = false;
  bool require_password = false;
  std::int32_t data_room_kind = 0;
};

PVL_WIRE_MESSAGE(ContainerMount);
PVL_WIRE_MESSAGE(ContainerScopeAll);
PVL_WIRE_MESSAGE(ContainerScopeList);
PVL_WIRE_MESSAGE(ContainerScope);
PVL_WIRE_MESSAGE(ContainerTask);
PVL_WIRE_MESSAGE(ContainerWorkerConfiguration);
PVL_WIRE_MESSAGE(StaticContentEmpty);
PVL_WIRE_MESSAGE(StaticContentData);
PVL_WIRE_MESSAGE(StaticContentConfiguration);
PVL_WIRE_MESSAGE(SyntheticDataMask);
PVL_WIRE_MESSAGE(SyntheticDataColumn);
PVL_WIRE_MESSAGE(SyntheticDataConfiguration);
PVL_WIRE_MESSAGE(RawInput);
PVL_WIRE_MESSAGE(ZipAllFiles);
PVL_WIRE_MESSAGE(ZipFileEntry);
PVL_WIRE_MESSAGE(ZipFileList);
PVL_WIRE_MESSAGE(ZipInput);
PVL_WIRE_MESSAGE(DatasetSinkInputConfiguration);
PVL_WIRE_MESSAGE(DatasetSinkWorkerConfiguration);
PVL_WIRE_MESSAGE(ObjectStorageLocation);
PVL_WIRE_MESSAGE(ImportConnectorWorkerConfiguration);
PVL_WIRE_MESSAGE(AzureImport);
PVL_WIRE_MESSAGE(AzureRawExport);
PVL_WIRE_MESSAGE(ZipSingleFile);
PVL_WIRE_MESSAGE(AzureZipExport);
PVL_WIRE_MESSAGE(AzureExportTarget);
PVL_WIRE_MESSAGE(AzureExport);
PVL_WIRE_MESSAGE(AzureConnectorWorkerConfiguration);
PVL_WIRE_MESSAGE(S3ZipSingleFile);
PVL_WIRE_MESSAGE(S3ZipAllFiles);
PVL_WIRE_MESSAGE(S3ZipUpload);
PVL_WIRE_MESSAGE(S3RawUpload);
PVL_WIRE_MESSAGE(S3Upload);
PVL_WIRE_MESSAGE(S3CredentialsDependency);
PVL_WIRE_MESSAGE(S3DefaultCredentials);
PVL_WIRE_MESSAGE(S3SinkWorkerConfiguration);
PVL_WIRE_MESSAGE(PublishedDataRoomSettings);

inline std::string encode_container_worker_configuration_length_delimited(
    const ContainerWorkerConfiguration& c) {
  return encode_length_delimited(c);
}
// The configuration of a container node whose only setting is its task.
inline std::string encode_container_worker_configuration_length_delimited(const ContainerTask& task) {
  ContainerWorkerConfiguration configuration;
  configuration.task = task;
  return encode_length_delimited(configuration);
}
inline std::string encode_static_content_configuration_length_delimited(const StaticContentConfiguration& c) {
  return encode_length_delimited(c);
}
// The configuration of a static-content node that publishes `content` (member `data`):
// the encoding of that message, written straight from the bytes without copying them
// into one first.
std::string encode_static_content_configuration_length_delimited(std::string_view content);
inline std::string encode_synthetic_data_configuration_length_delimited(const SyntheticDataConfiguration& c) {
  return encode_length_delimited(c);
}
inline std::string encode_dataset_sink_worker_configuration_length_delimited(
    const DatasetSinkWorkerConfiguration& c) {
  return encode_length_delimited(c);
}
inline std::string encode_import_connector_worker_configuration_length_delimited(
    const ImportConnectorWorkerConfiguration& c) {
  return encode_length_delimited(c);
}
inline std::string encode_azure_connector_worker_configuration_length_delimited(
    const AzureConnectorWorkerConfiguration& c) {
  return encode_length_delimited(c);
}
inline std::string encode_s3_sink_worker_configuration_length_delimited(const S3SinkWorkerConfiguration& c) {
  return encode_length_delimited(c);
}
inline std::string encode_published_data_room_settings_length_delimited(const PublishedDataRoomSettings& s) {
  return encode_length_delimited(s);
}

}  // namespace pvl::wire
