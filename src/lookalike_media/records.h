#pragma once

// The JSON records of lookalike media rooms: the flat room records of versions v0 to v2,
// and for version v3 the create inputs and stored computes of compute versions v0 to v3
// and the configuration file that computes v1 to v3 place in the room.
//
// Versions that share a layout share one struct; each version derives its own named type
// from it so that its name appears in the reader's error texts.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/declare.h"
#include "json/shared_records.h"

namespace pvl::lookalike_media {

using json::EnclaveSpecificationV0;
using json::FormatType;
using json::HashingAlgorithm;
using json::ModelEvaluationConfig;

// Who takes part, in which role: the members every lookalike record starts with.
struct LookalikeParticipants {
  std::string id;
  std::string name;
  std::string main_publisher_email;
  std::string main_advertiser_email;
  std::vector<std::string> publisher_emails;
  std::vector<std::string> advertiser_emails;
  std::vector<std::string> observer_emails;
  std::vector<std::string> agency_emails;
  friend bool operator==(const LookalikeParticipants&, const LookalikeParticipants&) = default;
};

// How participants authenticate and which enclave workers run the room.
struct LookalikeEnclaves {
  std::string authentication_root_certificate_pem;
  EnclaveSpecificationV0 driver_enclave_specification;
  EnclaveSpecificationV0 python_enclave_specification;
  friend bool operator==(const LookalikeEnclaves&, const LookalikeEnclaves&) = default;
};

// The format of the advertiser's matching identifiers.
struct LookalikeMatching {
  FormatType matching_id_format = FormatType::String;
  std::optional<HashingAlgorithm> hash_matching_id_with;
  friend bool operator==(const LookalikeMatching&, const LookalikeMatching&) = default;
};

// The flat room of versions v0 to v2 (nineteen members, the same in all three).
struct LookalikeRoom : LookalikeParticipants, LookalikeEnclaves, LookalikeMatching {
  // Read, kept and written back; no compile consults them.
  bool enable_download_by_publisher = false;
  bool enable_download_by_advertiser = false;
  bool enable_download_by_agency = false;
  bool enable_overlap_insights = false;
  bool enable_audit_log_retrieval = false;
  bool enable_dev_computations = false;
  friend bool operator==(const LookalikeRoom&, const LookalikeRoom&) = default;
};

struct LookalikeMediaDataRoomV0 : LookalikeRoom {};
struct LookalikeMediaDataRoomV1 : LookalikeRoom {};
struct LookalikeMediaDataRoomV2 : LookalikeRoom {};
PVL_JSON_DECLARE_RECORD(LookalikeMediaDataRoomV0);
PVL_JSON_DECLARE_RECORD(LookalikeMediaDataRoomV1);
PVL_JSON_DECLARE_RECORD(LookalikeMediaDataRoomV2);

// The create input of a v3 room. Compute v0 has neither `enableDebugMode` nor
// `modelEvaluation`; computes v1 to v3 have all twenty members.
struct LookalikeCreateCompute : LookalikeParticipants, LookalikeEnclaves, LookalikeMatching {
  bool enable_audit_log_retrieval = false;
  bool enable_dev_computations = false;
  bool enable_debug_mode = false;
  std::optional<ModelEvaluationConfig> model_evaluation;
  std::optional<bool> enable_rate_limiting_on_publish_dataset;
  std::optional<std::uint32_t> rate_limit_publish_data_window_seconds;
  std::optional<std::uint32_t> rate_limit_publish_data_num_per_window;
  friend bool operator==(const LookalikeCreateCompute&, const LookalikeCreateCompute&) = default;
};

struct CreateLookalikeMediaDcrComputeV0 : LookalikeCreateCompute {};
struct CreateLookalikeMediaDcrComputeV1 : LookalikeCreateCompute {};
struct CreateLookalikeMediaDcrComputeV2 : LookalikeCreateCompute {};
struct CreateLookalikeMediaDcrComputeV3 : LookalikeCreateCompute {};
PVL_JSON_DECLARE_RECORD(CreateLookalikeMediaDcrComputeV0);
PVL_JSON_DECLARE_RECORD(CreateLookalikeMediaDcrComputeV1);
PVL_JSON_DECLARE_RECORD(CreateLookalikeMediaDcrComputeV2);
PVL_JSON_DECLARE_RECORD(CreateLookalikeMediaDcrComputeV3);

// The compute stored in a v3 room. Compute v0 has fifteen members (no debug switch, no
// model evaluation); computes v1 to v3 have seventeen.
struct LookalikeCompute : LookalikeParticipants, LookalikeEnclaves, LookalikeMatching {
  static constexpr std::uint32_t kDefaultPublishWindowSeconds = 604800;  // seven days
  static constexpr std::uint32_t kDefaultPublishesPerWindow = 10;

  bool enable_debug_mode = false;
  std::optional<ModelEvaluationConfig> model_evaluation;
  std::uint32_t rate_limit_publish_data_window_seconds = kDefaultPublishWindowSeconds;
  std::uint32_t rate_limit_publish_data_num_per_window = kDefaultPublishesPerWindow;
  friend bool operator==(const LookalikeCompute&, const LookalikeCompute&) = default;
};

struct LookalikeMediaDcrComputeV0 : LookalikeCompute {};
struct LookalikeMediaDcrComputeV1 : LookalikeCompute {};
struct LookalikeMediaDcrComputeV2 : LookalikeCompute {};
struct LookalikeMediaDcrComputeV3 : LookalikeCompute {};
PVL_JSON_DECLARE_RECORD(LookalikeMediaDcrComputeV0);
PVL_JSON_DECLARE_RECORD(LookalikeMediaDcrComputeV1);
PVL_JSON_DECLARE_RECORD(LookalikeMediaDcrComputeV2);
PVL_JSON_DECLARE_RECORD(LookalikeMediaDcrComputeV3);

// The configuration file "lm_dcr_config.json" of computes v1 to v3.
struct LookalikeMediaDcrConfig {
  std::optional<ModelEvaluationConfig> model_evaluation;
  std::optional<bool> enable_debug_mode;
  friend bool operator==(const LookalikeMediaDcrConfig&, const LookalikeMediaDcrConfig&) = default;
};
PVL_JSON_DECLARE_RECORD(LookalikeMediaDcrConfig);

// The stored compute that the create step builds from its input: the members move, and
// an absent rate-limit member takes its default.
LookalikeCompute compute_from_create(LookalikeCreateCompute&& input);

}  // namespace pvl::lookalike_media
