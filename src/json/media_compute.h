#pragma once

// The description of the media compute layout, for the .cc files that define the
// compute record of a version:
//
//   struct AbMediaComputeV3 : json::MediaCompute {};           // header
//   PVL_JSON_DECLARE_RECORD(AbMediaComputeV3);
//
//   PVL_JSON_DEFINE_RECORD_AS(AbMediaComputeV3,                 // .cc
//       json::media_compute_record<AbMediaComputeV3>("AbMediaComputeV3"));
//
// Media insights v0 and v1 use media_compute_record_without_data_partners.

#include <string_view>

#include "json/record.h"
#include "json/shared_records.h"

namespace pvl::json {

namespace detail {

// The members of every layout, with `data_partners` (the optional "dataPartnerEmails",
// or nothing) after "agencyEmails".
template <class T, class... DataPartners>
constexpr auto media_compute_record_with(std::string_view name, DataPartners... data_partners) {
  using C = MediaCompute;
  return record<T>(
      name, required("id", &C::id), required("name", &C::name),
      required("mainPublisherEmail", &C::main_publisher_email),
      required("mainAdvertiserEmail", &C::main_advertiser_email),
      required("publisherEmails", &C::publisher_emails), required("advertiserEmails", &C::advertiser_emails),
      required("observerEmails", &C::observer_emails), required("agencyEmails", &C::agency_emails),
      data_partners..., required("matchingIdFormat", &C::matching_id_format),
      optional("hashMatchingIdWith", &C::hash_matching_id_with),
      optional("modelEvaluation", &C::model_evaluation),
      required("authenticationRootCertificatePem", &C::authentication_root_certificate_pem),
      required("driverEnclaveSpecification", &C::driver_enclave_specification),
      required("pythonEnclaveSpecification", &C::python_enclave_specification),
      defaulted("rateLimitPublishDataWindowSeconds", &C::rate_limit_publish_data_window_seconds,
                C::kDefaultPublishWindowSeconds),
      defaulted("rateLimitPublishDataNumPerWindow", &C::rate_limit_publish_data_num_per_window,
                C::kDefaultPublishesPerWindow));
}

}  // namespace detail

template <class T>
constexpr auto media_compute_record(std::string_view name) {
  return detail::media_compute_record_with<T>(
      name, optional("dataPartnerEmails", &MediaCompute::data_partner_emails));
}

template <class T>
constexpr auto media_compute_record_without_data_partners(std::string_view name) {
  return detail::media_compute_record_with<T>(name);
}

}  // namespace pvl::json
