/*
 * Turns a lookalike room or compute record into a finished room by filling a PipelineInput and a
 * Switches and handing both, with the caller's Profile, to compile_pipeline. The flat path reads
 * its switches from fields of the room record, the compute path from the features list.
 * compile_flat_room and compile_compute add one step, converting the resulting MediaRoom with
 * to_data_room.
 */
#include "lookalike_media/rooms.h"

#include <array>

#include "common/features.h"
#include "lookalike_media/pipeline.h"
#include "lookalike_media/tables.h"

namespace pvl::lookalike_media {

namespace {

// The position is the version number, so the order must not change: room_profile(2) yields
// kRoomV2.
constexpr std::array<const Profile*, 3> kRooms = {&kRoomV0, &kRoomV1, &kRoomV2};
constexpr std::array<const Profile*, 4> kComputes = {&kComputeV0, &kComputeV1, &kComputeV2, &kComputeV3};

}  // namespace

const Profile& room_profile(std::size_t version) {
  // at() throws std::out_of_range for a version past the table, such as 3 for rooms or 4 for
  // computes.
  return *kRooms.at(version);
}

const Profile& compute_profile(std::size_t version) {
  return *kComputes.at(version);
}

MediaRoom compile_flat_media_room(const LookalikeRoom& room, const Profile& profile) {
  // One record fills all three roles. Rate limit, model evaluation and debug fields keep
  // PipelineInput's defaults.
  const PipelineInput input{.participants = room, .enclaves = room, .matching = room};
  const Switches switches{.audit_log = room.enable_audit_log_retrieval,
                          .dev_computations = room.enable_dev_computations};
  return compile_pipeline(profile, input, switches);
}

MediaRoom compile_compute_media_room(const LookalikeCompute& compute, const Profile& profile,
                                     const std::vector<std::string>& features) {
  // `model_evaluation` points into `compute`, so the record must outlive this input.
  const PipelineInput input{.participants = compute,
                            .enclaves = compute,
                            .matching = compute,
                            .window_seconds = compute.rate_limit_publish_data_window_seconds,
                            .executions_per_window = compute.rate_limit_publish_data_num_per_window,
                            .model_evaluation = &compute.model_evaluation,
                            .enable_debug_mode = compute.enable_debug_mode};
  // The debug switch comes from the features, while `enable_debug_mode` above comes from the
  // record; both reach the pipeline separately.
  const Switches switches{.audit_log = has_feature(features, kEnableAuditLogRetrieval),
                          .dev_computations = has_feature(features, kEnableDevComputations),
                          .rate_limit = has_feature(features, kEnableRateLimitingOnPublishDataset),
                          .debug = has_feature(features, kEnableDebugMode),
                          .model_quality = has_feature(features, kEnableModelPerformanceEvaluation)};
  return compile_pipeline(profile, input, switches);
}

wire::DataRoom compile_flat_room(const LookalikeRoom& room, const Profile& profile) {
  return compile_flat_media_room(room, profile).to_data_room();
}

wire::DataRoom compile_compute(const LookalikeCompute& compute, const Profile& profile,
                               const std::vector<std::string>& features) {
  return compile_compute_media_room(compute, profile, features).to_data_room();
}

}  // namespace pvl::lookalike_media
