#include "wire/messages/gateway.h"

#include "wire/engine.h"

namespace pvl::wire {

// ---- Requests ----

PVL_WIRE_DEFINE(CreateDataRoomRequest, field(1, "data_room", &CreateDataRoomRequest::data_room),
                field(2, "high_level_representation", &CreateDataRoomRequest::high_level_representation,
                      kBytes),
                field(3, "published_data_room_settings", &CreateDataRoomRequest::published_data_room_settings,
                      kBytes))

PVL_WIRE_DEFINE(RetrieveDataRoomRequest,
                field(1, "data_room_id", &RetrieveDataRoomRequest::data_room_id, kBytes))
PVL_WIRE_DEFINE(RetrieveCurrentDataRoomConfigurationRequest,
                field(1, "data_room_id", &RetrieveCurrentDataRoomConfigurationRequest::data_room_id, kBytes))
PVL_WIRE_DEFINE(RetrieveDataRoomStatusRequest,
                field(1, "data_room_id", &RetrieveDataRoomStatusRequest::data_room_id, kBytes))
PVL_WIRE_DEFINE(UpdateDataRoomStatusRequest,
                field(1, "data_room_id", &UpdateDataRoomStatusRequest::data_room_id, kBytes),
                field(2, "status", &UpdateDataRoomStatusRequest::status))
PVL_WIRE_DEFINE(RetrieveAuditLogRequest,
                field(1, "data_room_id", &RetrieveAuditLogRequest::data_room_id, kBytes))

PVL_WIRE_DEFINE(PublishDatasetRequest, field(1, "dataset_hash", &PublishDatasetRequest::dataset_hash, kBytes),
                field(2, "data_room_id", &PublishDatasetRequest::data_room_id, kBytes),
                field(3, "leaf_id", &PublishDatasetRequest::leaf_id),
                field(4, "encryption_key", &PublishDatasetRequest::encryption_key, kBytes),
                field(5, "scope_id", &PublishDatasetRequest::scope_id, kBytes))

PVL_WIRE_DEFINE(RetrievePublishedDatasetsRequest,
                field(1, "data_room_id", &RetrievePublishedDatasetsRequest::data_room_id, kBytes))
PVL_WIRE_DEFINE(UnpublishDatasetRequest,
                field(1, "data_room_id", &UnpublishDatasetRequest::data_room_id, kBytes),
                field(2, "leaf_id", &UnpublishDatasetRequest::leaf_id))

PVL_WIRE_DEFINE(KeyedPair, field(1, "first", &KeyedPair::first, kBytes),
                field(2, "second", &KeyedPair::second, kBytes))

// The fields of both compute requests (ExecuteDevelopmentComputeRequest derives its
// members from ExecuteComputeRequest).
#define PVL_EXECUTE_COMPUTE_FIELDS                                            \
  field(1, "data_room_id", &ExecuteComputeRequest::data_room_id, kBytes),     \
      field(2, "compute_node_ids", &ExecuteComputeRequest::compute_node_ids), \
      field(3, "dry_run", &ExecuteComputeRequest::dry_run),                   \
      field(4, "scope_id", &ExecuteComputeRequest::scope_id, kBytes),         \
      field(5, "parameters", &ExecuteComputeRequest::parameters, kBytes),     \
      field(6, "keyed_pairs", &ExecuteComputeRequest::keyed_pairs)

PVL_WIRE_DEFINE(ExecuteComputeRequest, PVL_EXECUTE_COMPUTE_FIELDS)

PVL_WIRE_DEFINE(JobStatusRequest, field(1, "job_id", &JobStatusRequest::job_id, kBytes))
PVL_WIRE_DEFINE(GetResultsRequest, field(1, "job_id", &GetResultsRequest::job_id, kBytes),
                field(2, "compute_node_id", &GetResultsRequest::compute_node_id, kBytes))
PVL_WIRE_DEFINE(CreateConfigurationCommitRequest,
                field(1, "commit", &CreateConfigurationCommitRequest::commit),
                field(2, "high_level_representation",
                      &CreateConfigurationCommitRequest::high_level_representation, kBytes))
PVL_WIRE_DEFINE(RetrieveConfigurationCommitRequest,
                field(1, "commit_id", &RetrieveConfigurationCommitRequest::commit_id, kBytes))

PVL_WIRE_DEFINE(ExecuteDevelopmentComputeRequest, PVL_EXECUTE_COMPUTE_FIELDS)
#undef PVL_EXECUTE_COMPUTE_FIELDS

PVL_WIRE_DEFINE(GenerateMergeApprovalSignatureRequest,
                field(1, "commit_id", &GenerateMergeApprovalSignatureRequest::commit_id, kBytes))
PVL_WIRE_DEFINE(MergeConfigurationCommitRequest,
                field(1, "commit_id", &MergeConfigurationCommitRequest::commit_id, kBytes),
                field(2, "approvals", &MergeConfigurationCommitRequest::approvals, kBytes),
                field(3, "high_level_representation",
                      &MergeConfigurationCommitRequest::high_level_representation, kBytes))
PVL_WIRE_DEFINE(RetrieveConfigurationCommitApproversRequest,
                field(1, "commit_id", &RetrieveConfigurationCommitApproversRequest::commit_id, kBytes))
PVL_WIRE_DEFINE(CasAuxiliaryStateRequest,
                field(1, "data_room_id", &CasAuxiliaryStateRequest::data_room_id, kBytes),
                field(2, "index", &CasAuxiliaryStateRequest::index),
                field(3, "value", &CasAuxiliaryStateRequest::value, kBytes))
PVL_WIRE_DEFINE(ReadAuxiliaryStateRequest,
                field(1, "data_room_id", &ReadAuxiliaryStateRequest::data_room_id, kBytes))
PVL_WIRE_DEFINE(RetrieveUsedAirlockQuotaRequest,
                field(1, "data_room_id", &RetrieveUsedAirlockQuotaRequest::data_room_id, kBytes))
PVL_WIRE_DEFINE(GetResultsSizeRequest, field(1, "job_id", &GetResultsSizeRequest::job_id, kBytes),
                field(2, "compute_node_id", &GetResultsSizeRequest::compute_node_id, kBytes))

PVL_WIRE_DEFINE(OrxRequest, field(1, "user_auth", &OrxRequest::user_auth),
                oneof("orx_request", &OrxRequest::orx_request, member<1>(2, "CreateDataRoomRequest"),
                      member<2>(3, "RetrieveDataRoomRequest"),
                      member<3>(4, "RetrieveCurrentDataRoomConfigurationRequest"),
                      member<4>(5, "RetrieveDataRoomStatusRequest"),
                      member<5>(6, "UpdateDataRoomStatusRequest"), member<6>(7, "RetrieveAuditLogRequest"),
                      member<7>(8, "PublishDatasetRequest"), member<8>(9, "RetrievePublishedDatasetsRequest"),
                      member<9>(10, "UnpublishDatasetRequest"), member<10>(11, "ExecuteComputeRequest"),
                      member<11>(12, "JobStatusRequest"), member<12>(13, "GetResultsRequest"),
                      member<13>(14, "CreateConfigurationCommitRequest"),
                      member<14>(15, "RetrieveConfigurationCommitRequest"),
                      member<15>(16, "ExecuteDevelopmentComputeRequest"),
                      member<16>(17, "GenerateMergeApprovalSignatureRequest"),
                      member<17>(18, "MergeConfigurationCommitRequest"),
                      member<18>(19, "RetrieveConfigurationCommitApproversRequest"),
                      member<19>(20, "CasAuxiliaryStateRequest"), member<20>(21, "ReadAuxiliaryStateRequest"),
                      member<21>(22, "RetrieveUsedAirlockQuotaRequest"),
                      member<22>(23, "GetResultsSizeRequest"), member<23>(101, "EndorsementRequest")))

// ---- Responses ----

PVL_WIRE_DEFINE(DataRoomValidationError, field(1, "message", &DataRoomValidationError::message),
                field(2, "permission_index", &DataRoomValidationError::permission_index),
                field(3, "compute_node_id", &DataRoomValidationError::compute_node_id),
                field(4, "user_permission_id", &DataRoomValidationError::user_permission_id),
                field(5, "attestation_specification_id",
                      &DataRoomValidationError::attestation_specification_id),
                field(6, "authentication_method_id", &DataRoomValidationError::authentication_method_id))

PVL_WIRE_DEFINE(CreateDataRoomResponse,
                oneof("create_data_room_response", &CreateDataRoomResponse::create_data_room_response,
                      member<1>(1, "DataRoomId", kBytes), member<2>(2, "DataRoomValidationError")))

PVL_WIRE_DEFINE(RetrieveDataRoomResponse, field(1, "data_room", &RetrieveDataRoomResponse::data_room),
                field(2, "commits", &RetrieveDataRoomResponse::commits),
                field(3, "high_level_representation", &RetrieveDataRoomResponse::high_level_representation,
                      kBytes))

PVL_WIRE_DEFINE(RetrieveCurrentDataRoomConfigurationResponse,
                field(1, "configuration", &RetrieveCurrentDataRoomConfigurationResponse::configuration),
                field(2, "pin", &RetrieveCurrentDataRoomConfigurationResponse::pin, kBytes))

PVL_WIRE_DEFINE(RetrieveDataRoomStatusResponse, field(1, "status", &RetrieveDataRoomStatusResponse::status))
PVL_WIRE_DEFINE(EmptyResponse)
PVL_WIRE_DEFINE(RetrieveAuditLogResponse, field(1, "log", &RetrieveAuditLogResponse::log, kBytes))

PVL_WIRE_DEFINE(PublishedDataset, field(1, "leaf_id", &PublishedDataset::leaf_id),
                field(2, "user", &PublishedDataset::user),
                field(3, "timestamp", &PublishedDataset::timestamp),
                field(4, "dataset_hash", &PublishedDataset::dataset_hash, kBytes))

PVL_WIRE_DEFINE(RetrievePublishedDatasetsResponse,
                field(1, "published_datasets", &RetrievePublishedDatasetsResponse::published_datasets))
PVL_WIRE_DEFINE(ExecuteComputeResponse, field(1, "job_id", &ExecuteComputeResponse::job_id, kBytes))
PVL_WIRE_DEFINE(JobStatusResponse,
                field(1, "complete_compute_node_ids", &JobStatusResponse::complete_compute_node_ids))
PVL_WIRE_DEFINE(GetResultsResponseChunk, field(1, "data", &GetResultsResponseChunk::data, kBytes))
PVL_WIRE_DEFINE(CreateConfigurationCommitResponse,
                field(1, "commit_id", &CreateConfigurationCommitResponse::commit_id, kBytes))
PVL_WIRE_DEFINE(RetrieveConfigurationCommitResponse,
                field(1, "commit", &RetrieveConfigurationCommitResponse::commit),
                field(2, "high_level_representation",
                      &RetrieveConfigurationCommitResponse::high_level_representation, kBytes))
PVL_WIRE_DEFINE(GenerateMergeApprovalSignatureResponse,
                field(1, "signature", &GenerateMergeApprovalSignatureResponse::signature, kBytes))
PVL_WIRE_DEFINE(RetrieveConfigurationCommitApproversResponse,
                field(1, "approvers", &RetrieveConfigurationCommitApproversResponse::approvers))
PVL_WIRE_DEFINE(CasAuxiliaryStateResponse, field(1, "success", &CasAuxiliaryStateResponse::success),
                field(2, "index", &CasAuxiliaryStateResponse::index),
                field(3, "value", &CasAuxiliaryStateResponse::value, kBytes))
PVL_WIRE_DEFINE(AuxiliaryStateValue, field(1, "user", &AuxiliaryStateValue::user),
                field(2, "index", &AuxiliaryStateValue::index),
                field(3, "value", &AuxiliaryStateValue::value, kBytes))
PVL_WIRE_DEFINE(ReadAuxiliaryStateResponse, field(2, "values", &ReadAuxiliaryStateResponse::values))
PVL_WIRE_DEFINE(AirlockQuotaInfo, field(1, "airlock_node_id", &AirlockQuotaInfo::airlock_node_id),
                field(2, "quota_bytes", &AirlockQuotaInfo::quota_bytes),
                field(3, "used_quota_bytes", &AirlockQuotaInfo::used_quota_bytes))
PVL_WIRE_DEFINE(RetrieveUsedAirlockQuotaResponse,
                field(1, "airlock_quotas", &RetrieveUsedAirlockQuotaResponse::airlock_quotas))
PVL_WIRE_DEFINE(GetResultsSizeResponse, field(1, "size_bytes", &GetResultsSizeResponse::size_bytes))

PVL_WIRE_DEFINE(
    OrxResponse,
    oneof("orx_response", &OrxResponse::orx_response, member<1>(1, "Failure"),
          member<2>(2, "CreateDataRoomResponse"), member<3>(3, "RetrieveDataRoomResponse"),
          member<4>(4, "RetrieveCurrentDataRoomConfigurationResponse"),
          member<5>(5, "RetrieveDataRoomStatusResponse"), member<6>(6, "UpdateDataRoomStatusResponse"),
          member<7>(7, "RetrieveAuditLogResponse"), member<8>(8, "PublishDatasetResponse"),
          member<9>(9, "RetrievePublishedDatasetsResponse"), member<10>(10, "UnpublishDatasetResponse"),
          member<11>(11, "ExecuteComputeResponse"), member<12>(12, "JobStatusResponse"),
          member<13>(13, "GetResultsResponseChunk"), member<14>(14, "EmptyResponse14"),
          member<15>(15, "CreateConfigurationCommitResponse"),
          member<16>(16, "RetrieveConfigurationCommitResponse"),
          member<17>(17, "GenerateMergeApprovalSignatureResponse"), member<18>(18, "EmptyResponse18"),
          member<19>(19, "RetrieveConfigurationCommitApproversResponse"),
          member<20>(20, "CasAuxiliaryStateResponse"), member<21>(21, "ReadAuxiliaryStateResponse"),
          member<22>(22, "RetrieveUsedAirlockQuotaResponse"), member<23>(23, "GetResultsSizeResponse"),
          member<24>(101, "EndorsementResponse")))

}  // namespace pvl::wire
