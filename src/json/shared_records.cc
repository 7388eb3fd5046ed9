/*
 * Defines the JSON form of the records and enumerations that several data rooms share, and turns a
 * media creation input into the plain compute layout. The name list of FormatType stands in the
 * order of its enumerators, because a lookup uses the enumerator's number as the index; a new
 * format has to go in the same place in both.
 */
#include "json/shared_records.h"

#include <utility>

#include "json/enumeration.h"
#include "json/record.h"

namespace pvl::json {

PVL_JSON_DEFINE_RECORD(EnclaveSpecificationV0, required("id", &EnclaveSpecificationV0::id),
                       required("attestationProtoBase64", &EnclaveSpecificationV0::attestation_proto_base64),
                       required("workerProtocol", &EnclaveSpecificationV0::worker_protocol))

PVL_JSON_DEFINE_RECORD(EnclaveSpecification, required("id", &EnclaveSpecification::id),
                       required("attestationProtoBase64", &EnclaveSpecification::attestation_proto_base64),
                       required("workerProtocol", &EnclaveSpecification::worker_protocol))

PVL_JSON_DEFINE_UNIT_ENUM(ModelEvaluationType, "ROC_CURVE", "DISTANCE_TO_EMBEDDING", "JACCARD")

PVL_JSON_DEFINE_RECORD(ModelEvaluationConfig,
                       required("preScopeMerge", &ModelEvaluationConfig::pre_scope_merge),
                       required("postScopeMerge", &ModelEvaluationConfig::post_scope_merge))

PVL_JSON_DEFINE_UNIT_ENUM(FormatType, "STRING", "INTEGER", "FLOAT", "EMAIL", "DATE_ISO8601",
                          "PHONE_NUMBER_E164", "HASH_SHA256_HEX")

PVL_JSON_DEFINE_UNIT_ENUM(HashingAlgorithm, "SHA256_HEX")

MediaCompute created_media_compute(MediaCreation&& input) {
  // Moves only the base part out. The optional limits belong to MediaCreation itself, so they can
  // still be read below.
  MediaCompute out = std::move(static_cast<MediaCompute&>(input));
  // An absent limit becomes 604800; a given one is kept, even 0.
  out.rate_limit_publish_data_window_seconds =
      input.window_seconds.value_or(MediaCompute::kDefaultPublishWindowSeconds);
  out.rate_limit_publish_data_num_per_window =
      input.publishes_per_window.value_or(MediaCompute::kDefaultPublishesPerWindow);
  return out;
}

std::string_view format_type_name(FormatType format) {
  // FormatType::Email is 3 and so yields "EMAIL". The argument must be a declared enumerator, as
  // the index is not checked.
  return pvl_json_names_FormatType[static_cast<std::size_t>(format)];
}

Value format_type_to_value(FormatType format) {
  return Value::string(std::string(format_type_name(format)));
}

}  // namespace pvl::json
