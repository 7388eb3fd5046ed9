#pragma once

// The description of the media compute layout, for the .cc files that define the
// compute record of a version, one line a version:
//
//   PVL_JSON_DECLARE_MEDIA_COMPUTE(AbMediaComputeV3);   // header (json/shared_records.h)
//   PVL_JSON_DEFINE_MEDIA_COMPUTE(AbMediaComputeV3)     // .cc
//
// The record is named as its type in the error texts. Media insights v0 and v1 have no
// "dataPartnerEmails" (PVL_JSON_DEFINE_MEDIA_COMPUTE_WITHOUT_DATA_PARTNERS). The creation
// inputs of AB media and media insights put their records together from the runs below.

#include <string_view>
#include <tuple>

#include "json/record.h"
#include "json/shared_records.h"

namespace pvl::json {

// Runs of members that the media layouts share, in their order.

// The room and its parties, first in every layout.
constexpr auto media_parties() {
  using C = MediaCompute;
  return std::tuple(
      required("id", &C::id), required("name", &C::name),
      required("mainPublisherEmail", &C::main_publisher_email),
      required("mainAdvertiserEmail", &C::main_advertiser_email),
      required("publisherEmails", &C::publisher_emails), required("advertiserEmails", &C::advertiser_emails),
      required("observerEmails", &C::observer_emails), required("agencyEmails", &C::agency_emails));
}

// The data partners, after the parties where a layout has them.
constexpr auto media_data_partners() {
  return std::tuple(optional("dataPartnerEmails", &MediaCompute::data_partner_emails));
}

// The publication limits of a creation input, as given.
constexpr auto creation_limits() {
  using C = MediaCreation;
  return std::tuple(
      optional("enableRateLimitingOnPublishDataset", &C::enable_rate_limiting_on_publish_dataset),
      optional("rateLimitPublishDataWindowSeconds", &C::window_seconds),
      optional("rateLimitPublishDataNumPerWindow", &C::publishes_per_window));
}

constexpr auto creation_audience_download() {
  return std::tuple(
      optional("enableAdvertiserAudienceDownload", &MediaCreation::enable_advertiser_audience_download));
}

// The enclaves and the matching identifier, last in every creation input.
constexpr auto creation_enclaves_and_matching() {
  using C = MediaCompute;
  return std::tuple(required("authenticationRootCertificatePem", &C::authentication_root_certificate_pem),
                    required("driverEnclaveSpecification", &C::driver_enclave_specification),
                    required("pythonEnclaveSpecification", &C::python_enclave_specification),
                    required("matchingIdFormat", &C::matching_id_format),
                    optional("hashMatchingIdWith", &C::hash_matching_id_with));
}

namespace detail {

// The members of every compute layout, with `data_partners` (media_data_partners(), or
// nothing) after the parties.
template <class T, class DataPartners>
constexpr auto media_compute_record_with(std::string_view name, DataPartners data_partners) {
  using C = MediaCompute;
  return record_of_runs<T>(
      name, media_parties(), data_partners,
      std::tuple(required("matchingIdFormat", &C::matching_id_format),
                 optional("hashMatchingIdWith", &C::hash_matching_id_with),
                 optional("modelEvaluation", &C::model_evaluation),
                 required("authenticationRootCertificatePem", &C::authentication_root_certificate_pem),
                 required("driverEnclaveSpecification", &C::driver_enclave_specification),
                 required("pythonEnclaveSpecification", &C::python_enclave_specification),
                 defaulted("rateLimitPublishDataWindowSeconds", &C::rate_limit_publish_data_window_seconds,
                           C::kDefaultPublishWindowSeconds),
                 defaulted("rateLimitPublishDataNumPerWindow", &C::rate_limit_publish_data_num_per_window,
                           C::kDefaultPublishesPerWindow)));
}

}  // namespace detail

template <class T>
constexpr auto media_compute_record(std::string_view name) {
  return detail::media_compute_record_with<T>(name, media_data_partners());
}

template <class T>
constexpr auto media_compute_record_without_data_partners(std::string_view name) {
  return detail::media_compute_record_with<T>(name, std::tuple<>());
}

}  // namespace pvl::json

#define PVL_JSON_DEFINE_MEDIA_COMPUTE(Type) \
  PVL_JSON_DEFINE_RECORD_AS(Type, ::pvl::json::media_compute_record<Type>(#Type))
#define PVL_JSON_DEFINE_MEDIA_COMPUTE_WITHOUT_DATA_PARTNERS(Type) \
  PVL_JSON_DEFINE_RECORD_AS(Type, ::pvl::json::media_compute_record_without_data_partners<Type>(#Type))
