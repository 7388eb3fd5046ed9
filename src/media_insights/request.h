#pragma once

// A participant's request to a media insights room: one JSON object keyed by the
// request's tag, whose value holds the request's fields, and the requested-audience
// payload that the two audience user lists send as a parameter file.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/declare.h"
#include "media_insights/document.h"

namespace pvl::media_insights {

// What an audience user list asks for. "reach" is a finite 32-bit number or absent.
struct RequestedAudiencePayload {
  std::string audience_type;
  std::string activation_type;
  std::optional<float> reach;
};
PVL_JSON_DECLARE_RECORD(RequestedAudiencePayload);

// {"audience_type":...,"activation_type":...,"reach":number or null}
std::string write_media_insights_requested_audience_payload_json(const RequestedAudiencePayload& payload);

// The five field layouts; the tag makes every variant a type of its own, so that its
// name shows in its reading errors.
struct PublishDataRoom {
  MediaInsightsDcr data_room;
  bool show_organization_logo = false;
  bool require_password = false;
};
template <std::size_t Tag>
struct DataRoomRequest {
  std::string data_room_id_hex;
};
template <std::size_t Tag>
struct DatasetRequest {
  std::string data_room_id_hex;
  std::string dataset_hash_hex;
  std::string encryption_key_hex;
  std::string scope_id_hex;
};
template <std::size_t Tag>
struct ComputeRequest {
  std::string data_room_id_hex;
  std::string scope_id_hex;
};
template <std::size_t Tag>
struct AudienceUserListRequest {
  std::string data_room_id_hex;
  std::string scope_id_hex;
  RequestedAudiencePayload requested_audience;
};

// The 24 variants, in declaration order (the index is the variant's number).
using RetrieveDataRoom = DataRoomRequest<1>;
using PublishAdvertiserDataset = DatasetRequest<2>;
using PublishPublisherUsersDataset = DatasetRequest<3>;
using UnpublishPublisherUsersDataset = DataRoomRequest<4>;
using UnpublishAdvertiserDataset = DataRoomRequest<5>;
using UnpublishDemographicsDataset = DataRoomRequest<6>;
using UnpublishEmbeddingsDataset = DataRoomRequest<7>;
using UnpublishSegmentsDataset = DataRoomRequest<8>;
using RetrievePublishedDatasets = DataRoomRequest<9>;
using ComputeInsights = ComputeRequest<10>;
using PublishDemographicsDataset = DatasetRequest<11>;
using PublishSegmentsDataset = DatasetRequest<12>;
using PublishEmbeddingsDataset = DatasetRequest<13>;
using PublishActivatedAudiencesConfig = DatasetRequest<14>;
using UnpublishActivatedAudiencesConfig = DataRoomRequest<15>;
using ComputeAvailableAudiences = ComputeRequest<16>;
using ComputeOverlapStatistics = ComputeRequest<17>;
using GetAudienceUserList = AudienceUserListRequest<18>;
using GetAudienceUserListForAdvertiser = AudienceUserListRequest<19>;
using GetAudiencesForPublisher = ComputeRequest<20>;
using GetAudiencesForAdvertiser = ComputeRequest<21>;
using IngestAudiencesReport = ComputeRequest<22>;
using RetrieveModelQualityReport = ComputeRequest<23>;

#define PVL_MI_REQUEST_VARIANTS(X)     \
  X(PublishDataRoom)                   \
  X(RetrieveDataRoom)                  \
  X(PublishAdvertiserDataset)          \
  X(PublishPublisherUsersDataset)      \
  X(UnpublishPublisherUsersDataset)    \
  X(UnpublishAdvertiserDataset)        \
  X(UnpublishDemographicsDataset)      \
  X(UnpublishEmbeddingsDataset)        \
  X(UnpublishSegmentsDataset)          \
  X(RetrievePublishedDatasets)         \
  X(ComputeInsights)                   \
  X(PublishDemographicsDataset)        \
  X(PublishSegmentsDataset)            \
  X(PublishEmbeddingsDataset)          \
  X(PublishActivatedAudiencesConfig)   \
  X(UnpublishActivatedAudiencesConfig) \
  X(ComputeAvailableAudiences)         \
  X(ComputeOverlapStatistics)          \
  X(GetAudienceUserList)               \
  X(GetAudienceUserListForAdvertiser)  \
  X(GetAudiencesForPublisher)          \
  X(GetAudiencesForAdvertiser)         \
  X(IngestAudiencesReport)             \
  X(RetrieveModelQualityReport)

#define PVL_MI_DECLARE_REQUEST(Name) PVL_JSON_DECLARE_RECORD(Name);
PVL_MI_REQUEST_VARIANTS(PVL_MI_DECLARE_REQUEST)
#undef PVL_MI_DECLARE_REQUEST

struct MediaInsightsRequest
    : std::variant<PublishDataRoom, RetrieveDataRoom, PublishAdvertiserDataset, PublishPublisherUsersDataset,
                   UnpublishPublisherUsersDataset, UnpublishAdvertiserDataset, UnpublishDemographicsDataset,
                   UnpublishEmbeddingsDataset, UnpublishSegmentsDataset, RetrievePublishedDatasets,
                   ComputeInsights, PublishDemographicsDataset, PublishSegmentsDataset,
                   PublishEmbeddingsDataset, PublishActivatedAudiencesConfig,
                   UnpublishActivatedAudiencesConfig, ComputeAvailableAudiences, ComputeOverlapStatistics,
                   GetAudienceUserList, GetAudienceUserListForAdvertiser, GetAudiencesForPublisher,
                   GetAudiencesForAdvertiser, IngestAudiencesReport, RetrieveModelQualityReport> {
  using variant::variant;
};

// The request's JSON tag ("publishDataRoom", ...), by variant index.
std::string_view media_insights_request_tag(std::size_t index);

// Reads one whole request (only whitespace may follow); errors carry the reader's
// message and position.
MediaInsightsRequest read_media_insights_request_json(std::string_view text);

}  // namespace pvl::media_insights
