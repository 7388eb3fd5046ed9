#pragma once

// The gateway API (package orx): the request that a participant sends to the enclave
// gateway and the response that answers it. Requests are only written and responses only
// read by the compilers, but both directions work for every message.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "wire/messages/commit.h"
#include "wire/messages/data_room.h"
#include "wire/messages/identity.h"
#include "wire/wire.h"

namespace pvl::wire {

// ---- Requests ----

struct CreateDataRoomRequest {
  std::optional<DataRoom> data_room;
  std::optional<std::string> high_level_representation;
  // The length-delimited PublishedDataRoomSettings, its length prefix included.
  std::optional<std::string> published_data_room_settings;
};

struct RetrieveDataRoomRequest {
  std::string data_room_id;
};
struct RetrieveCurrentDataRoomConfigurationRequest {
  std::string data_room_id;
};
struct RetrieveDataRoomStatusRequest {
  std::string data_room_id;
};
struct UpdateDataRoomStatusRequest {
  std::string data_room_id;
  std::int32_t status = 0;
};
struct RetrieveAuditLogRequest {
  std::string data_room_id;
};

// The dataset hash is field 1 and the data-room id field 2.
struct PublishDatasetRequest {
  std::string dataset_hash;
  std::string data_room_id;
  std::string leaf_id;
  std::string encryption_key;
  std::string scope_id;
};

struct RetrievePublishedDatasetsRequest {
  std::string data_room_id;
};
struct UnpublishDatasetRequest {
  std::string data_room_id;
  std::string leaf_id;
};

struct KeyedPair {
  std::string first;
  std::string second;
};

// Maps are ordered by key (byte-wise), so entries are written in that order.
struct ExecuteComputeRequest {
  std::string data_room_id;
  std::vector<std::string> compute_node_ids;
  bool dry_run = false;
  std::string scope_id;
  std::map<std::string, std::string> parameters;
  std::map<std::string, KeyedPair> keyed_pairs;
};

struct JobStatusRequest {
  std::string job_id;
};
struct GetResultsRequest {
  std::string job_id;
  std::string compute_node_id;
};
struct CreateConfigurationCommitRequest {
  std::optional<ConfigurationCommit> commit;
  std::optional<std::string> high_level_representation;
};
struct RetrieveConfigurationCommitRequest {
  std::string commit_id;
};
// The same fields under their own message name, for the development computations.
struct ExecuteDevelopmentComputeRequest : ExecuteComputeRequest {};
struct GenerateMergeApprovalSignatureRequest {
  std::string commit_id;
};
struct MergeConfigurationCommitRequest {
  std::string commit_id;
  std::map<std::string, std::string> approvals;
  std::optional<std::string> high_level_representation;
};
struct RetrieveConfigurationCommitApproversRequest {
  std::string commit_id;
};
struct CasAuxiliaryStateRequest {
  std::string data_room_id;
  std::uint64_t index = 0;
  std::optional<std::string> value;
};
struct ReadAuxiliaryStateRequest {
  std::string data_room_id;
};
struct RetrieveUsedAirlockQuotaRequest {
  std::string data_room_id;
};
struct GetResultsSizeRequest {
  std::string job_id;
  std::string compute_node_id;
};

struct OrxRequest {
  std::optional<UserAuth> user_auth;
  // Alternative i is tag i + 1 for the tags 2 to 23; the last one is tag 101.
  std::variant<
      std::monostate, CreateDataRoomRequest, RetrieveDataRoomRequest,
      RetrieveCurrentDataRoomConfigurationRequest, RetrieveDataRoomStatusRequest, UpdateDataRoomStatusRequest,
      RetrieveAuditLogRequest, PublishDatasetRequest, RetrievePublishedDatasetsRequest,
      UnpublishDatasetRequest, ExecuteComputeRequest, JobStatusRequest, GetResultsRequest,
      CreateConfigurationCommitRequest, RetrieveConfigurationCommitRequest, ExecuteDevelopmentComputeRequest,
      GenerateMergeApprovalSignatureRequest, MergeConfigurationCommitRequest,
      RetrieveConfigurationCommitApproversRequest, CasAuxiliaryStateRequest, ReadAuxiliaryStateRequest,
      RetrieveUsedAirlockQuotaRequest, GetResultsSizeRequest, EndorsementRequest>
      orx_request;
};

// ---- Responses ----

struct DataRoomValidationError {
  std::string message;
  std::optional<std::uint64_t> permission_index;
  std::optional<std::string> compute_node_id;
  std::optional<std::string> user_permission_id;
  std::optional<std::string> attestation_specification_id;
  std::optional<std::string> authentication_method_id;
};

struct CreateDataRoomResponse {
  // 1: the new data room's id (bytes); 2: why the data room was refused.
  std::variant<std::monostate, std::string, DataRoomValidationError> create_data_room_response;
};

struct RetrieveDataRoomResponse {
  std::optional<DataRoom> data_room;
  std::vector<ConfigurationCommit> commits;
  std::optional<std::string> high_level_representation;
};

struct RetrieveCurrentDataRoomConfigurationResponse {
  std::optional<DataRoomConfiguration> configuration;
  std::string pin;
};

struct RetrieveDataRoomStatusResponse {
  std::int32_t status = 0;
};

struct EmptyResponse {};

struct RetrieveAuditLogResponse {
  std::string log;
};

struct PublishedDataset {
  std::string leaf_id;
  std::string user;
  std::int64_t timestamp = 0;
  std::string dataset_hash;
};

struct RetrievePublishedDatasetsResponse {
  std::vector<PublishedDataset> published_datasets;
};

struct ExecuteComputeResponse {
  std::string job_id;
};
struct JobStatusResponse {
  std::vector<std::string> complete_compute_node_ids;
};
struct GetResultsResponseChunk {
  std::string data;
};
struct CreateConfigurationCommitResponse {
  std::string commit_id;
};
struct RetrieveConfigurationCommitResponse {
  std::optional<ConfigurationCommit> commit;
  std::optional<std::string> high_level_representation;
};
struct GenerateMergeApprovalSignatureResponse {
  std::string signature;
};
struct RetrieveConfigurationCommitApproversResponse {
  std::vector<std::string> approvers;
};
struct CasAuxiliaryStateResponse {
  bool success = false;
  std::uint64_t index = 0;
  std::optional<std::string> value;
};
struct AuxiliaryStateValue {
  std::string user;
  std::uint64_t index = 0;
  std::string value;
};
// Its list is field 2; there is no field 1.
struct ReadAuxiliaryStateResponse {
  std::vector<AuxiliaryStateValue> values;
};
struct AirlockQuotaInfo {
  std::string airlock_node_id;
  std::uint64_t quota_bytes = 0;
  std::uint64_t used_quota_bytes = 0;
};
struct RetrieveUsedAirlockQuotaResponse {
  std::vector<AirlockQuotaInfo> airlock_quotas;
};
struct GetResultsSizeResponse {
  std::uint64_t size_bytes = 0;
};

struct OrxResponse {
  // Alternative i is tag i for the tags 1 to 23; the last one is tag 101. The five
  // EmptyResponse members are told apart by their index alone.
  static constexpr std::size_t kFailure = 1;
  static constexpr std::size_t kCreateDataRoom = 2;
  static constexpr std::size_t kRetrieveDataRoom = 3;
  static constexpr std::size_t kRetrieveCurrentDataRoomConfiguration = 4;
  static constexpr std::size_t kRetrieveDataRoomStatus = 5;
  static constexpr std::size_t kUpdateDataRoomStatus = 6;
  static constexpr std::size_t kRetrieveAuditLog = 7;
  static constexpr std::size_t kPublishDataset = 8;
  static constexpr std::size_t kRetrievePublishedDatasets = 9;
  static constexpr std::size_t kUnpublishDataset = 10;
  static constexpr std::size_t kExecuteCompute = 11;
  static constexpr std::size_t kJobStatus = 12;
  static constexpr std::size_t kGetResultsChunk = 13;
  static constexpr std::size_t kEmpty14 = 14;
  static constexpr std::size_t kCreateConfigurationCommit = 15;
  static constexpr std::size_t kRetrieveConfigurationCommit = 16;
  static constexpr std::size_t kGenerateMergeApprovalSignature = 17;
  static constexpr std::size_t kEmpty18 = 18;
  static constexpr std::size_t kRetrieveConfigurationCommitApprovers = 19;
  static constexpr std::size_t kCasAuxiliaryState = 20;
  static constexpr std::size_t kReadAuxiliaryState = 21;
  static constexpr std::size_t kRetrieveUsedAirlockQuota = 22;
  static constexpr std::size_t kGetResultsSize = 23;
  static constexpr std::size_t kEndorsement = 24;

  std::variant<std::monostate, std::string, CreateDataRoomResponse, RetrieveDataRoomResponse,
               RetrieveCurrentDataRoomConfigurationResponse, RetrieveDataRoomStatusResponse, EmptyResponse,
               RetrieveAuditLogResponse, EmptyResponse, RetrievePublishedDatasetsResponse, EmptyResponse,
               ExecuteComputeResponse, JobStatusResponse, GetResultsResponseChunk, EmptyResponse,
               CreateConfigurationCommitResponse, RetrieveConfigurationCommitResponse,
               GenerateMergeApprovalSignatureResponse, EmptyResponse,
               RetrieveConfigurationCommitApproversResponse, CasAuxiliaryStateResponse,
               ReadAuxiliaryStateResponse, RetrieveUsedAirlockQuotaResponse, GetResultsSizeResponse,
               EndorsementResponse>
      orx_response;
};

PVL_WIRE_MESSAGE(CreateDataRoomRequest);
PVL_WIRE_MESSAGE(RetrieveDataRoomRequest);
PVL_WIRE_MESSAGE(RetrieveCurrentDataRoomConfigurationRequest);
PVL_WIRE_MESSAGE(RetrieveDataRoomStatusRequest);
PVL_WIRE_MESSAGE(UpdateDataRoomStatusRequest);
PVL_WIRE_MESSAGE(RetrieveAuditLogRequest);
PVL_WIRE_MESSAGE(PublishDatasetRequest);
PVL_WIRE_MESSAGE(RetrievePublishedDatasetsRequest);
PVL_WIRE_MESSAGE(UnpublishDatasetRequest);
PVL_WIRE_MESSAGE(KeyedPair);
PVL_WIRE_MESSAGE(ExecuteComputeRequest);
PVL_WIRE_MESSAGE(JobStatusRequest);
PVL_WIRE_MESSAGE(GetResultsRequest);
PVL_WIRE_MESSAGE(CreateConfigurationCommitRequest);
PVL_WIRE_MESSAGE(RetrieveConfigurationCommitRequest);
PVL_WIRE_MESSAGE(ExecuteDevelopmentComputeRequest);
PVL_WIRE_MESSAGE(GenerateMergeApprovalSignatureRequest);
PVL_WIRE_MESSAGE(MergeConfigurationCommitRequest);
PVL_WIRE_MESSAGE(RetrieveConfigurationCommitApproversRequest);
PVL_WIRE_MESSAGE(CasAuxiliaryStateRequest);
PVL_WIRE_MESSAGE(ReadAuxiliaryStateRequest);
PVL_WIRE_MESSAGE(RetrieveUsedAirlockQuotaRequest);
PVL_WIRE_MESSAGE(GetResultsSizeRequest);
PVL_WIRE_MESSAGE(OrxRequest);
PVL_WIRE_MESSAGE(DataRoomValidationError);
PVL_WIRE_MESSAGE(CreateDataRoomResponse);
PVL_WIRE_MESSAGE(RetrieveDataRoomResponse);
PVL_WIRE_MESSAGE(RetrieveCurrentDataRoomConfigurationResponse);
PVL_WIRE_MESSAGE(RetrieveDataRoomStatusResponse);
PVL_WIRE_MESSAGE(EmptyResponse);
PVL_WIRE_MESSAGE(RetrieveAuditLogResponse);
PVL_WIRE_MESSAGE(PublishedDataset);
PVL_WIRE_MESSAGE(RetrievePublishedDatasetsResponse);
PVL_WIRE_MESSAGE(ExecuteComputeResponse);
PVL_WIRE_MESSAGE(JobStatusResponse);
PVL_WIRE_MESSAGE(GetResultsResponseChunk);
PVL_WIRE_MESSAGE(CreateConfigurationCommitResponse);
PVL_WIRE_MESSAGE(RetrieveConfigurationCommitResponse);
PVL_WIRE_MESSAGE(GenerateMergeApprovalSignatureResponse);
PVL_WIRE_MESSAGE(RetrieveConfigurationCommitApproversResponse);
PVL_WIRE_MESSAGE(CasAuxiliaryStateResponse);
PVL_WIRE_MESSAGE(AuxiliaryStateValue);
PVL_WIRE_MESSAGE(ReadAuxiliaryStateResponse);
PVL_WIRE_MESSAGE(AirlockQuotaInfo);
PVL_WIRE_MESSAGE(RetrieveUsedAirlockQuotaResponse);
PVL_WIRE_MESSAGE(GetResultsSizeResponse);
PVL_WIRE_MESSAGE(OrxResponse);

inline std::string encode_orx_request_length_delimited(const OrxRequest& request) {
  return encode_length_delimited(request);
}
// Reads the gateway's length-delimited response.
inline OrxResponse merge_orx_response(std::string_view bytes) {
  return decode_length_delimited<OrxResponse>(bytes);
}

}  // namespace pvl::wire
