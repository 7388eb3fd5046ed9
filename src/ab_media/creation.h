#pragma once

// Creating an AB media document from a creation input {"v0": record} to {"v7": record}:
// the input's switches become feature names and data requirements, and its seventeen
// compute values become the compute record of the same version.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ab_media/document.h"

namespace pvl::ab_media {

// The creation input of every version: v0 and v1 have 26 members, v2 to v7 add
// `enableDropInvalidRows` (27 members). The record names its version in error texts.
struct CreateAbMedia {
  std::size_t version = 0;
  std::string id;
  std::string name;
  std::string main_publisher_email;
  std::string main_advertiser_email;
  std::vector<std::string> publisher_emails;
  std::vector<std::string> advertiser_emails;
  std::vector<std::string> observer_emails;
  std::vector<std::string> agency_emails;
  std::optional<std::vector<std::string>> data_partner_emails;
  bool enable_debug_mode = false;
  bool enable_insights = false;
  bool enable_lookalike_audiences = false;
  bool enable_remarketing = false;
  bool enable_data_partner = false;
  bool enable_hide_absolute_values_from_insights = false;
  bool enable_rule_based_audiences = false;
  bool enable_drop_invalid_rows = true;
  std::optional<json::ModelEvaluationConfig> model_evaluation;
  std::optional<bool> enable_rate_limiting_on_publish_dataset;
  std::optional<std::uint32_t> rate_limit_publish_data_window_seconds;
  std::optional<std::uint32_t> rate_limit_publish_data_num_per_window;
  std::optional<bool> enable_advertiser_audience_download;
  std::string authentication_root_certificate_pem;
  json::EnclaveSpecificationV0 driver_enclave_specification;
  json::EnclaveSpecificationV0 python_enclave_specification;
  json::FormatType matching_id_format = json::FormatType::String;
  std::optional<json::HashingAlgorithm> hash_matching_id_with;
};

// Reads one whole creation input (only whitespace may follow).
CreateAbMedia read_create_ab_media_json(std::string_view input);

// The new document, its compute of the input's version.
AbMediaDcr create_ab_media_dcr(CreateAbMedia input);

// The JSON text of the document created from `input`.
std::string create_ab_media_dcr_json(std::string_view input);

}  // namespace pvl::ab_media
