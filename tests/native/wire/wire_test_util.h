/*
 * Turns bytes into readable hexadecimal and back, puts a length in front of a body, and reduces a
 * decode attempt to one string, so that tests can compare wire data and failures as plain text.
 * The functions keep no state between calls and are inline or templates, so several test files can
 * include them. The macro at the end holds no code of its own: the includer passes a macro X that
 * decides what each entry becomes, as property_test.cc does to build its table of function
 * pointers. A message type left out of that list is not reached by the property tests.
 */
#pragma once

// Helpers shared by the wire tests: hexadecimal byte strings and the list of every message
// type, so that property tests and the oracle helper cover them all.

#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>

#include "wire/messages/attestation.h"
#include "wire/messages/commit.h"
#include "wire/messages/compute_sql.h"
#include "wire/messages/data_room.h"
#include "wire/messages/gateway.h"
#include "wire/messages/identity.h"
#include "wire/messages/worker_configs.h"
#include "wire/wire.h"

namespace pvl::wire::testing {

// "0A 01 61" -> the three bytes; white space between bytes is ignored.
inline std::string hex(std::string_view text) {
  // Digits are consumed in pairs, high half first. For "0A 01 61" the pairs give 10, 1 and 97, so
  // the result is a line feed, the byte 1 and the letter a.
  std::string out;
  // Holds the first digit of a pair until the second arrives. The empty state is -1 because 0 is
  // itself a valid first digit, as in "0A".
  int high = -1;
  for (const char c : text) {
    // Skipping happens before a digit is looked at and leaves high untouched, so "0 A" gives the
    // same byte as "0A". The cast is needed because isspace is defined only for values of unsigned
    // char and EOF, and a plain char may be negative.
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    // A decimal digit gives its distance from '0'. A letter is lowered first, so 'A' and 'a' both
    // give 0 + 10 = 10 and 'F' gives 15. The text must consist of hexadecimal digits and white
    // space, since the character is not checked here: 'g' would count as 16.
    const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
    if (high < 0) {
      high = v;
    } else {
      // The first digit counts sixteens: "61" gives 6 * 16 + 1 = 97. Values above 127, such as 255
      // for "FF", keep their bit pattern in the cast, so they compare equal to the same byte in an
      // encoding.
      out += static_cast<char>(high * 16 + v);
      // Marks the pair as finished. If high kept its value, every later digit would complete a
      // byte of its own, and "0A 01" would come out as the three bytes 0A 00 01.
      high = -1;
    }
  }
  // A single digit left over in high adds no byte, so "0A 0" returns just the byte 0A. Empty text,
  // or white space alone, returns an empty string.
  return out;
}

// The bytes as upper-case hexadecimal pairs separated by spaces.
inline std::string to_hex(std::string_view bytes) {
  // Upper-case digits fix one spelling for each byte, so two results can be compared as strings.
  // Both lookups below stay within 0 to 15 and never reach the terminating zero.
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : bytes) {
    // The space goes in front of every byte but the first, which is recognised by out still being
    // empty. The text therefore has no space at either end, and no bytes at all give an empty
    // string.
    if (!out.empty()) out += ' ';
    // The upper four bits choose the first digit: 0xA3 >> 4 is 10, the letter A. Without the cast,
    // a byte such as 0xFF could be a negative char, stay negative after the shift and index in
    // front of the table.
    out += kDigits[static_cast<unsigned char>(c) >> 4];
    // The mask keeps the lower four bits: 0xA3 & 15 is 3, which completes "A3".
    out += kDigits[static_cast<unsigned char>(c) & 15];
  }
  // For n bytes, n above zero, the text has 3n - 1 characters: two digits each and n - 1 spaces.
  // Passing it to hex() gives the original bytes back, because hex() skips those spaces.
  return out;
}

// `body` preceded by its varint length.
inline std::string length_prefixed(std::string_view body) {
  // The string gets its full prefix length first, because write_varint is handed only a pointer
  // and cannot make it grow. A body of 3 bytes needs one prefix byte, 03, while one of 300 bytes
  // needs two, AC 02, as a varint carries seven bits in each byte.
  std::string out(detail::varint_size(body.size()), '\0');
  // Overwrites the placeholder zeros in place, so varint_size and write_varint must agree on the
  // number of bytes. An empty body is no special case: the length zero is itself a varint of one
  // byte.
  detail::write_varint(out.data(), body.size());
  // The body is appended as it is, without being parsed. A test can thus frame malformed bytes
  // under a correct length and reach the failures that lie behind the prefix.
  out += body;
  return out;
}

// The text of the decode failure of `bytes` read as a length-delimited T, or "ok".
template <class T>
std::string decode_error(std::string_view bytes) {
  // Only ProtobufDecodeError is turned into text. An exception of another type passes through to
  // the calling test, so it cannot be mistaken for an ordinary decode failure.
  try {
    // The decoded message is dropped, as only the outcome matters here. T appears nowhere in the
    // parameters, so the caller has to name it, as in decode_error<DataRoom>(bytes).
    decode_length_delimited<T>(bytes);
    // Reached only if the call above returned without throwing. The property tests require failure
    // messages to begin with a fixed prefix, so "ok" cannot be confused with one of them.
    return "ok";
  } catch (const ProtobufDecodeError& e) {
    // Gives the full message and not the shorter description(), so an expected text has to include
    // the common prefix. The result is a string of its own and stays valid after the exception
    // object is gone.
    return e.message();
  }
}

}  // namespace pvl::wire::testing

// Every message type with the full name of its counterpart in the .proto files under
// tests/proto/. X(CppType, "package.ProtoName")
#define PVL_WIRE_ALL_MESSAGES(X)                                                                        \
  X(AttestationSpecificationIntelEpid, "attestation.AttestationSpecificationIntelEpid")                 \
  X(AttestationSpecificationIntelDcap, "attestation.AttestationSpecificationIntelDcap")                 \
  X(AttestationSpecificationAwsNitro, "attestation.AttestationSpecificationAwsNitro")                   \
  X(AttestationSpecificationAmdSnp, "attestation.AttestationSpecificationAmdSnp")                       \
  X(AttestationSpecificationIntelDcapMrsigner, "attestation.AttestationSpecificationIntelDcapMrsigner") \
  X(AttestationSpecification, "attestation.AttestationSpecification")                                   \
  X(StaticDataRoomPolicy, "data_room.StaticDataRoomPolicy")                                             \
  X(AffectedDataOwnersApprovePolicy, "data_room.AffectedDataOwnersApprovePolicy")                       \
  X(GovernanceProtocol, "data_room.GovernanceProtocol")                                                 \
  X(ComputeNodeLeaf, "data_room.ComputeNodeLeaf")                                                       \
  X(ComputeNodeParameter, "data_room.ComputeNodeParameter")                                             \
  X(ComputeNodeProtocol, "data_room.ComputeNodeProtocol")                                               \
  X(ComputeNodeBranch, "data_room.ComputeNodeBranch")                                                   \
  X(ComputeNodeAirlock, "data_room.ComputeNodeAirlock")                                                 \
  X(WindowRateLimitingConfig, "data_room.WindowRateLimitingConfig")                                     \
  X(RateLimitingConfig, "data_room.RateLimitingConfig")                                                 \
  X(ComputeNode, "data_room.ComputeNode")                                                               \
  X(ExecuteComputePermission, "data_room.ExecuteComputePermission")                                     \
  X(LeafCrudPermission, "data_room.LeafCrudPermission")                                                 \
  X(RetrieveDataRoomPermission, "data_room.RetrieveDataRoomPermission")                                 \
  X(RetrieveAuditLogPermission, "data_room.RetrieveAuditLogPermission")                                 \
  X(RetrieveDataRoomStatusPermission, "data_room.RetrieveDataRoomStatusPermission")                     \
  X(UpdateDataRoomStatusPermission, "data_room.UpdateDataRoomStatusPermission")                         \
  X(RetrievePublishedDatasetsPermission, "data_room.RetrievePublishedDatasetsPermission")               \
  X(DryRunPermission, "data_room.DryRunPermission")                                                     \
  X(GenerateMergeSignaturePermission, "data_room.GenerateMergeSignaturePermission")                     \
  X(ExecuteDevelopmentComputePermission, "data_room.ExecuteDevelopmentComputePermission")               \
  X(MergeConfigurationCommitPermission, "data_room.MergeConfigurationCommitPermission")                 \
  X(RetrieveComputeResultPermission, "data_room.RetrieveComputeResultPermission")                       \
  X(CasAuxiliaryStatePermission, "data_room.CasAuxiliaryStatePermission")                               \
  X(ReadAuxiliaryStatePermission, "data_room.ReadAuxiliaryStatePermission")                             \
  X(Permission, "data_room.Permission")                                                                 \
  X(UserPermission, "data_room.UserPermission")                                                         \
  X(PkiPolicy, "data_room.PkiPolicy")                                                                   \
  X(DcrSecretPolicy, "data_room.DcrSecretPolicy")                                                       \
  X(AuthenticationMethod, "data_room.AuthenticationMethod")                                             \
  X(ConfigurationElement, "data_room.ConfigurationElement")                                             \
  X(DataRoomConfiguration, "data_room.DataRoomConfiguration")                                           \
  X(DataRoom, "data_room.DataRoom")                                                                     \
  X(AddModification, "data_room.AddModification")                                                       \
  X(ChangeModification, "data_room.ChangeModification")                                                 \
  X(DeleteModification, "data_room.DeleteModification")                                                 \
  X(ConfigurationModification, "data_room.ConfigurationModification")                                   \
  X(ConfigurationCommit, "data_room.ConfigurationCommit")                                               \
  X(Pki, "identity_endorsement.Pki")                                                                    \
  X(EnclaveEndorsement, "identity_endorsement.EnclaveEndorsement")                                      \
  X(EnclaveEndorsements, "identity_endorsement.EnclaveEndorsements")                                    \
  X(UserAuth, "identity_endorsement.UserAuth")                                                          \
  X(PkiEndorsementRequest, "identity_endorsement.PkiEndorsementRequest")                                \
  X(DcrSecretEndorsementRequest, "identity_endorsement.DcrSecretEndorsementRequest")                    \
  X(EndorsementRequest, "identity_endorsement.EndorsementRequest")                                      \
  X(PkiEndorsementResponse, "identity_endorsement.PkiEndorsementResponse")                              \
  X(DcrSecretEndorsementResponse, "identity_endorsement.DcrSecretEndorsementResponse")                  \
  X(EndorsementResponse, "identity_endorsement.EndorsementResponse")                                    \
  X(CreateDataRoomRequest, "orx.CreateDataRoomRequest")                                                 \
  X(RetrieveDataRoomRequest, "orx.RetrieveDataRoomRequest")                                             \
  X(RetrieveCurrentDataRoomConfigurationRequest, "orx.RetrieveCurrentDataRoomConfigurationRequest")     \
  X(RetrieveDataRoomStatusRequest, "orx.RetrieveDataRoomStatusRequest")                                 \
  X(UpdateDataRoomStatusRequest, "orx.UpdateDataRoomStatusRequest")                                     \
  X(RetrieveAuditLogRequest, "orx.RetrieveAuditLogRequest")                                             \
  X(PublishDatasetRequest, "orx.PublishDatasetRequest")                                                 \
  X(RetrievePublishedDatasetsRequest, "orx.RetrievePublishedDatasetsRequest")                           \
  X(UnpublishDatasetRequest, "orx.UnpublishDatasetRequest")                                             \
  X(KeyedPair, "orx.KeyedPair")                                                                         \
  X(ExecuteComputeRequest, "orx.ExecuteComputeRequest")                                                 \
  X(JobStatusRequest, "orx.JobStatusRequest")                                                           \
  X(GetResultsRequest, "orx.GetResultsRequest")                                                         \
  X(CreateConfigurationCommitRequest, "orx.CreateConfigurationCommitRequest")                           \
  X(RetrieveConfigurationCommitRequest, "orx.RetrieveConfigurationCommitRequest")                       \
  X(ExecuteDevelopmentComputeRequest, "orx.ExecuteDevelopmentComputeRequest")                           \
  X(GenerateMergeApprovalSignatureRequest, "orx.GenerateMergeApprovalSignatureRequest")                 \
  X(MergeConfigurationCommitRequest, "orx.MergeConfigurationCommitRequest")                             \
  X(RetrieveConfigurationCommitApproversRequest, "orx.RetrieveConfigurationCommitApproversRequest")     \
  X(CasAuxiliaryStateRequest, "orx.CasAuxiliaryStateRequest")                                           \
  X(ReadAuxiliaryStateRequest, "orx.ReadAuxiliaryStateRequest")                                         \
  X(RetrieveUsedAirlockQuotaRequest, "orx.RetrieveUsedAirlockQuotaRequest")                             \
  X(GetResultsSizeRequest, "orx.GetResultsSizeRequest")                                                 \
  X(OrxRequest, "orx.OrxRequest")                                                                       \
  X(DataRoomValidationError, "orx.DataRoomValidationError")                                             \
  X(CreateDataRoomResponse, "orx.CreateDataRoomResponse")                                               \
  X(RetrieveDataRoomResponse, "orx.RetrieveDataRoomResponse")                                           \
  X(RetrieveCurrentDataRoomConfigurationResponse, "orx.RetrieveCurrentDataRoomConfigurationResponse")   \
  X(RetrieveDataRoomStatusResponse, "orx.RetrieveDataRoomStatusResponse")                               \
  X(EmptyResponse, "orx.EmptyResponse")                                                                 \
  X(RetrieveAuditLogResponse, "orx.RetrieveAuditLogResponse")                                           \
  X(PublishedDataset, "orx.PublishedDataset")                                                           \
  X(RetrievePublishedDatasetsResponse, "orx.RetrievePublishedDatasetsResponse")                         \
  X(ExecuteComputeResponse, "orx.ExecuteComputeResponse")                                               \
  X(JobStatusResponse, "orx.JobStatusResponse")                                                         \
  X(GetResultsResponseChunk, "orx.GetResultsResponseChunk")                                             \
  X(CreateConfigurationCommitResponse, "orx.CreateConfigurationCommitResponse")                         \
  X(RetrieveConfigurationCommitResponse, "orx.RetrieveConfigurationCommitResponse")                     \
  X(GenerateMergeApprovalSignatureResponse, "orx.GenerateMergeApprovalSignatureResponse")               \
  X(RetrieveConfigurationCommitApproversResponse, "orx.RetrieveConfigurationCommitApproversResponse")   \
  X(CasAuxiliaryStateResponse, "orx.CasAuxiliaryStateResponse")                                         \
  X(AuxiliaryStateValue, "orx.AuxiliaryStateValue")                                                     \
  X(ReadAuxiliaryStateResponse, "orx.ReadAuxiliaryStateResponse")                                       \
  X(AirlockQuotaInfo, "orx.AirlockQuotaInfo")                                                           \
  X(RetrieveUsedAirlockQuotaResponse, "orx.RetrieveUsedAirlockQuotaResponse")                           \
  X(GetResultsSizeResponse, "orx.GetResultsSizeResponse")                                               \
  X(OrxResponse, "orx.OrxResponse")                                                                     \
  X(ColumnType, "compute_sql.ColumnType")                                                               \
  X(NamedColumn, "compute_sql.NamedColumn")                                                             \
  X(TableSchema, "compute_sql.TableSchema")                                                             \
  X(ValidationConfiguration, "compute_sql.ValidationConfiguration")                                     \
  X(TableDependencyMapping, "compute_sql.TableDependencyMapping")                                       \
  X(PrivacySettings, "compute_sql.PrivacySettings")                                                     \
  X(Constraint, "compute_sql.Constraint")                                                               \
  X(ComputationConfiguration, "compute_sql.ComputationConfiguration")                                   \
  X(SqlWorkerConfiguration, "compute_sql.SqlWorkerConfiguration")                                       \
  X(ContainerMount, "worker_configs.ContainerMount")                                                    \
  X(ContainerScopeAll, "worker_configs.ContainerScopeAll")                                              \
  X(ContainerScopeList, "worker_configs.ContainerScopeList")                                            \
  X(ContainerScope, "worker_configs.ContainerScope")                                                    \
  X(ContainerTask, "worker_configs.ContainerTask")                                                      \
  X(ContainerWorkerConfiguration, "worker_configs.ContainerWorkerConfiguration")                        \
  X(StaticContentEmpty, "worker_configs.StaticContentEmpty")                                            \
  X(StaticContentData, "worker_configs.StaticContentData")                                              \
  X(StaticContentConfiguration, "worker_configs.StaticContentConfiguration")                            \
  X(SyntheticDataMask, "worker_configs.SyntheticDataMask")                                              \
  X(SyntheticDataColumn, "worker_configs.SyntheticDataColumn")                                          \
  X(SyntheticDataConfiguration, "worker_configs.SyntheticDataConfiguration")                            \
  X(RawInput, "worker_configs.RawInput")                                                                \
  X(ZipAllFiles, "worker_configs.ZipAllFiles")                                                          \
  X(ZipFileEntry, "worker_configs.ZipFileEntry")                                                        \
  X(ZipFileList, "worker_configs.ZipFileList")                                                          \
  X(ZipInput, "worker_configs.ZipInput")                                                                \
  X(DatasetSinkInputConfiguration, "worker_configs.DatasetSinkInputConfiguration")                      \
  X(DatasetSinkWorkerConfiguration, "worker_configs.DatasetSinkWorkerConfiguration")                    \
  X(ObjectStorageLocation, "worker_configs.ObjectStorageLocation")                                      \
  X(ImportConnectorWorkerConfiguration, "worker_configs.ImportConnectorWorkerConfiguration")            \
  X(AzureImport, "worker_configs.AzureImport")                                                          \
  X(AzureRawExport, "worker_configs.AzureRawExport")                                                    \
  X(ZipSingleFile, "worker_configs.ZipSingleFile")                                                      \
  X(AzureZipExport, "worker_configs.AzureZipExport")                                                    \
  X(AzureExportTarget, "worker_configs.AzureExportTarget")                                              \
  X(AzureExport, "worker_configs.AzureExport")                                                          \
  X(AzureConnectorWorkerConfiguration, "worker_configs.AzureConnectorWorkerConfiguration")              \
  X(S3ZipSingleFile, "worker_configs.S3ZipSingleFile")                                                  \
  X(S3ZipAllFiles, "worker_configs.S3ZipAllFiles")                                                      \
  X(S3ZipUpload, "worker_configs.S3ZipUpload")                                                          \
  X(S3RawUpload, "worker_configs.S3RawUpload")                                                          \
  X(S3Upload, "worker_configs.S3Upload")                                                                \
  X(S3CredentialsDependency, "worker_configs.S3CredentialsDependency")                                  \
  X(S3DefaultCredentials, "worker_configs.S3DefaultCredentials")                                        \
  X(S3SinkWorkerConfiguration, "worker_configs.S3SinkWorkerConfiguration")                              \
  X(PublishedDataRoomSettings, "worker_configs.PublishedDataRoomSettings")
