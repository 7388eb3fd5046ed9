#include "wire/messages/worker_configs.h"

#include "wire/engine.h"

namespace pvl::wire {

namespace {
constexpr EnumName kMaskTypeNames[] = {
    {MaskType::genericString, "genericString"},
    {MaskType::genericNumber, "genericNumber"},
    {MaskType::name, "name"},
    {MaskType::address, "address"},
    {MaskType::postcode, "postcode"},
    {MaskType::phoneNumber, "phoneNumber"},
    {MaskType::socialSecurityNumber, "socialSecurityNumber"},
    {MaskType::email, "email"},
    {MaskType::date, "date"},
    {MaskType::timestamp, "timestamp"},
    {MaskType::iban, "iban"},
};
}  // namespace

// ---- Container and static content ----

PVL_WIRE_DEFINE(ContainerMount, field(1, "path", &ContainerMount::path),
                field(2, "dependency", &ContainerMount::dependency))
PVL_WIRE_DEFINE(ContainerScopeAll)
PVL_WIRE_DEFINE(ContainerScopeList, field(1, "entries", &ContainerScopeList::entries))
PVL_WIRE_DEFINE(ContainerScope, oneof("selection", &ContainerScope::selection, member<1>(1, "scopeAll"),
                                      member<2>(2, "scopeList")))

PVL_WIRE_DEFINE(ContainerTask, field(1, "command", &ContainerTask::command),
                field(2, "mounts", &ContainerTask::mounts),
                field(3, "outputPath", &ContainerTask::output_path),
                field(4, "enableLogsOnError", &ContainerTask::enable_logs_on_error),
                field(5, "enableLogsOnSuccess", &ContainerTask::enable_logs_on_success),
                field(6, "minimumContainerMemorySize", &ContainerTask::minimum_container_memory_size),
                field(7, "extraChunkCacheSizeToAvailableMemoryRatio",
                      &ContainerTask::extra_chunk_cache_size_to_available_memory_ratio),
                field(8, "scope", &ContainerTask::scope))

PVL_WIRE_DEFINE(ContainerWorkerConfiguration, field(1, "task", &ContainerWorkerConfiguration::task))

PVL_WIRE_DEFINE(StaticContentEmpty)
PVL_WIRE_DEFINE(StaticContentData, field(1, "content", &StaticContentData::content, kBytes))
PVL_WIRE_DEFINE(StaticContentConfiguration, oneof("source", &StaticContentConfiguration::source,
                                                  member<1>(1, "empty"), member<2>(2, "data")))

std::string encode_static_content_configuration_length_delimited(std::string_view content) {
  constexpr std::uint64_t kDataKey = (2 << 3) | 2;     // StaticContentConfiguration.data
  constexpr std::uint64_t kContentKey = (1 << 3) | 2;  // StaticContentData.content, left out when empty
  const std::size_t data =
      content.empty() ? 0 : detail::varint_size(kContentKey) + detail::varint_size(content.size()) + content.size();
  const std::size_t body = detail::varint_size(kDataKey) + detail::varint_size(data) + data;
  const std::size_t total = detail::varint_size(body) + body;
  // The framing goes to a small buffer and the content is appended after it: the output
  // is written once, never zero-filled first.
  char head[5 * 10];
  char* at = detail::write_varint(detail::write_varint(head, body), kDataKey);
  at = detail::write_varint(at, data);
  if (!content.empty()) at = detail::write_varint(detail::write_varint(at, kContentKey), content.size());
  std::string out;
  out.reserve(total);
  out.append(head, static_cast<std::size_t>(at - head));
  out.append(content);
  if (out.size() != total) detail::size_mismatch(Ops<StaticContentConfiguration>::kName, total, out.size());
  return out;
}

// ---- Synthetic data ----

PVL_WIRE_DEFINE(SyntheticDataMask,
                field(1, "maskType", &SyntheticDataMask::mask_type, enumeration(kMaskTypeNames)))
PVL_WIRE_DEFINE(SyntheticDataColumn, field(1, "index", &SyntheticDataColumn::index),
                field(2, "columnType", &SyntheticDataColumn::column_type),
                field(3, "mask", &SyntheticDataColumn::mask))
PVL_WIRE_DEFINE(SyntheticDataConfiguration, field(1, "columns", &SyntheticDataConfiguration::columns),
                field(2, "outputOriginalDataStatistics",
                      &SyntheticDataConfiguration::output_original_data_statistics),
                field(3, "epsilon", &SyntheticDataConfiguration::epsilon))

// ---- Dataset sink ----

PVL_WIRE_DEFINE(RawInput)
PVL_WIRE_DEFINE(ZipAllFiles)
PVL_WIRE_DEFINE(ZipFileEntry, field(1, "path", &ZipFileEntry::path),
                field(2, "entryLabel", &ZipFileEntry::entry_label))
PVL_WIRE_DEFINE(ZipFileList, field(1, "entries", &ZipFileList::entries))
PVL_WIRE_DEFINE(ZipInput,
                oneof("selection", &ZipInput::selection, member<1>(1, "all"), member<2>(2, "files")))
PVL_WIRE_DEFINE(DatasetSinkInputConfiguration,
                field(1, "dependency", &DatasetSinkInputConfiguration::dependency),
                field(2, "datasetName", &DatasetSinkInputConfiguration::dataset_name),
                oneof("inputType", &DatasetSinkInputConfiguration::input_type, member<1>(3, "raw"),
                      member<2>(4, "zip")))
PVL_WIRE_DEFINE(DatasetSinkWorkerConfiguration, field(1, "inputs", &DatasetSinkWorkerConfiguration::inputs),
                field(2, "encryptionKeyDependency",
                      &DatasetSinkWorkerConfiguration::encryption_key_dependency),
                field(3, "datasetImportId", &DatasetSinkWorkerConfiguration::dataset_import_id),
                field(4, "isKeyHexEncoded", &DatasetSinkWorkerConfiguration::is_key_hex_encoded))

// ---- Import connector ----

PVL_WIRE_DEFINE(ObjectStorageLocation, field(1, "bucket", &ObjectStorageLocation::bucket),
                field(2, "region", &ObjectStorageLocation::region),
                field(3, "objectKey", &ObjectStorageLocation::object_key))
PVL_WIRE_DEFINE(ImportConnectorWorkerConfiguration,
                field(1, "location", &ImportConnectorWorkerConfiguration::location),
                field(2, "credentialsDependency",
                      &ImportConnectorWorkerConfiguration::credentials_dependency),
                field(3, "provider", &ImportConnectorWorkerConfiguration::provider))

// ---- Azure connector ----

PVL_WIRE_DEFINE(AzureImport)
PVL_WIRE_DEFINE(AzureRawExport)
PVL_WIRE_DEFINE(ZipSingleFile, field(1, "fileName", &ZipSingleFile::file_name))
PVL_WIRE_DEFINE(AzureZipExport, oneof("selection", &AzureZipExport::selection, member<1>(1, "singleFile")))
PVL_WIRE_DEFINE(AzureExportTarget, field(1, "dependency", &AzureExportTarget::dependency),
                field(2, "targetLabel", &AzureExportTarget::target_label),
                oneof("exportType", &AzureExportTarget::export_type, member<1>(3, "raw"),
                      member<2>(4, "zip")))
PVL_WIRE_DEFINE(AzureExport, field(1, "target", &AzureExport::target))
PVL_WIRE_DEFINE(AzureConnectorWorkerConfiguration,
                field(1, "credentialsDependency", &AzureConnectorWorkerConfiguration::credentials_dependency),
                oneof("direction", &AzureConnectorWorkerConfiguration::direction, member<1>(2, "forImport"),
                      member<2>(3, "forExport")))

// ---- S3 sink ----

PVL_WIRE_DEFINE(S3ZipSingleFile, field(1, "objectKey", &S3ZipSingleFile::object_key),
                field(2, "fileName", &S3ZipSingleFile::file_name))
PVL_WIRE_DEFINE(S3ZipAllFiles)
PVL_WIRE_DEFINE(S3ZipUpload, oneof("selection", &S3ZipUpload::selection, member<1>(1, "singleFile"),
                                   member<2>(2, "allFiles")))
PVL_WIRE_DEFINE(S3RawUpload, field(1, "objectKey", &S3RawUpload::object_key))
PVL_WIRE_DEFINE(S3Upload, field(1, "dependency", &S3Upload::dependency),
                oneof("uploadType", &S3Upload::upload_type, member<1>(2, "zip"), member<2>(3, "raw")))
PVL_WIRE_DEFINE(S3CredentialsDependency, field(1, "dependency", &S3CredentialsDependency::dependency))
PVL_WIRE_DEFINE(S3DefaultCredentials, field(1, "credentialsKind", &S3DefaultCredentials::credentials_kind))
PVL_WIRE_DEFINE(S3SinkWorkerConfiguration, field(1, "endpoint", &S3SinkWorkerConfiguration::endpoint),
                field(2, "region", &S3SinkWorkerConfiguration::region),
                field(4, "uploads", &S3SinkWorkerConfiguration::uploads),
                field(5, "s3Provider", &S3SinkWorkerConfiguration::s3_provider),
                oneof("credentials", &S3SinkWorkerConfiguration::credentials,
                      member<1>(6, "credentialsDependency"), member<2>(7, "defaultCredentials")),
                field(8, "sinkLabel", &S3SinkWorkerConfiguration::sink_label))

// ---- Published media data room ----

PVL_WIRE_DEFINE(PublishedDataRoomSettings, field(1, "mode", &PublishedDataRoomSettings::mode),
                field(2, "showOrganizationLogo", &PublishedDataRoomSettings::show_organization_logo),
                field(3, "requirePassword", &PublishedDataRoomSettings::require_password),
                field(4, "dataRoomKind", &PublishedDataRoomSettings::data_room_kind))

}  // namespace pvl::wire
