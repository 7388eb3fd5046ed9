#pragma once

// The small records and enumerations that several kinds of data room share.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/declare.h"
#include "json/value.h"

namespace pvl::json {

// One enclave worker of the media rooms: identifier, Base64 text of its encoded
// attestation specification (carried, never examined here) and worker protocol.
struct EnclaveSpecificationV0 {
  std::string id;
  std::string attestation_proto_base64;
  std::uint32_t worker_protocol = 0;
  friend bool operator==(const EnclaveSpecificationV0&, const EnclaveSpecificationV0&) = default;
};
PVL_JSON_DECLARE_RECORD(EnclaveSpecificationV0);

// The same three fields under the record name that data labs and data-science rooms use
// ("struct EnclaveSpecification" in their error texts).
struct EnclaveSpecification {
  std::string id;
  std::string attestation_proto_base64;
  std::uint32_t worker_protocol = 0;
  friend bool operator==(const EnclaveSpecification&, const EnclaveSpecification&) = default;
};
PVL_JSON_DECLARE_RECORD(EnclaveSpecification);

// A model-evaluation metric; one definition serves the three media kinds.
enum class ModelEvaluationType : std::uint8_t { RocCurve, DistanceToEmbedding, Jaccard };
PVL_JSON_DECLARE(ModelEvaluationType);

struct ModelEvaluationConfig {
  std::vector<ModelEvaluationType> pre_scope_merge;
  std::vector<ModelEvaluationType> post_scope_merge;
  friend bool operator==(const ModelEvaluationConfig&, const ModelEvaluationConfig&) = default;
};
PVL_JSON_DECLARE_RECORD(ModelEvaluationConfig);

// The format of the values of a column, in particular of the matching identifier.
enum class FormatType : std::uint8_t {
  String,
  Integer,
  Float,
  Email,
  DateIso8601,
  PhoneNumberE164,
  HashSha256Hex
};
PVL_JSON_DECLARE(FormatType);
std::string_view format_type_name(FormatType format);
// The JSON value of a format: always a string holding its name.
Value format_type_to_value(FormatType format);

enum class HashingAlgorithm : std::uint8_t { Sha256Hex };
PVL_JSON_DECLARE(HashingAlgorithm);

// The layout shared by the media compute records (AB media v0 to v7 and media insights
// v2 to v5 with all seventeen members; media insights v0 and v1 without
// "dataPartnerEmails", which then stays absent). Each version declares its own record
// type deriving from this one and defines it with json/media_compute.h, so that its
// own name appears in its error texts.
struct MediaCompute {
  std::string id;
  std::string name;
  std::string main_publisher_email;
  std::string main_advertiser_email;
  std::vector<std::string> publisher_emails;
  std::vector<std::string> advertiser_emails;
  std::vector<std::string> observer_emails;
  std::vector<std::string> agency_emails;
  std::optional<std::vector<std::string>> data_partner_emails;
  FormatType matching_id_format = FormatType::String;
  std::optional<HashingAlgorithm> hash_matching_id_with;
  std::optional<ModelEvaluationConfig> model_evaluation;
  std::string authentication_root_certificate_pem;
  EnclaveSpecificationV0 driver_enclave_specification;
  EnclaveSpecificationV0 python_enclave_specification;
  std::uint32_t rate_limit_publish_data_window_seconds = kDefaultPublishWindowSeconds;
  std::uint32_t rate_limit_publish_data_num_per_window = kDefaultPublishesPerWindow;

  static constexpr std::uint32_t kDefaultPublishWindowSeconds = 604800;  // seven days
  static constexpr std::uint32_t kDefaultPublishesPerWindow = 10;
  friend bool operator==(const MediaCompute&, const MediaCompute&) = default;
};

// A versioned document whose only version is "v0": the variant of its one record, and
// that record. Each kind derives its document from it, so that the document has a name
// of its own.
template <class Inner>
struct SingleVersion : std::variant<Inner> {
  using std::variant<Inner>::variant;
  Inner& inner() { return std::get<0>(*this); }
  const Inner& inner() const { return std::get<0>(*this); }
  friend bool operator==(const SingleVersion&, const SingleVersion&) = default;
};

// The values that the creation inputs of the media rooms (AB media, media insights)
// read beyond the compute layout's: the publication limits as given, and the advertiser's
// audience download switch. Each kind adds its own switches.
struct MediaCreation : MediaCompute {
  std::optional<bool> enable_rate_limiting_on_publish_dataset;
  std::optional<std::uint32_t> window_seconds;
  std::optional<std::uint32_t> publishes_per_window;
  std::optional<bool> enable_advertiser_audience_download;
};

// The compute values of a creation input, with the limits it leaves unset at their
// defaults.
MediaCompute created_media_compute(MediaCreation&& input);

// Declares one version's compute record: its own type over the shared layout, defined
// in the .cc file with PVL_JSON_DEFINE_MEDIA_COMPUTE (json/media_compute.h).
#define PVL_JSON_DECLARE_MEDIA_COMPUTE(Type)  \
  struct Type : ::pvl::json::MediaCompute {}; \
  PVL_JSON_DECLARE_RECORD(Type)

}  // namespace pvl::json
