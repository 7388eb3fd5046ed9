#include "media_insights/document.h"

#include <array>
#include <limits>

#include "json/document.h"
#include "json/enumeration.h"
#include "json/envelope.h"
#include "json/media_compute.h"
#include "json/record.h"

namespace pvl::media_insights {

PVL_JSON_DEFINE_MEDIA_COMPUTE_WITHOUT_DATA_PARTNERS(MediaInsightsComputeV0)
PVL_JSON_DEFINE_MEDIA_COMPUTE_WITHOUT_DATA_PARTNERS(MediaInsightsComputeV1)
PVL_JSON_DEFINE_MEDIA_COMPUTE(MediaInsightsComputeV2)
PVL_JSON_DEFINE_MEDIA_COMPUTE(MediaInsightsComputeV3)
PVL_JSON_DEFINE_MEDIA_COMPUTE(MediaInsightsComputeV4)
PVL_JSON_DEFINE_MEDIA_COMPUTE(MediaInsightsComputeV5)

PVL_JSON_DEFINE_ENUM(MediaInsightsCompute, json::newtype("v0"), json::newtype("v1"), json::newtype("v2"),
                     json::newtype("v3"), json::newtype("v4"), json::newtype("v5"))

const json::MediaCompute& MediaInsightsCompute::record() const {
  return std::visit([](const auto& compute) -> const json::MediaCompute& { return compute; },
                    static_cast<const variant&>(*this));
}

// A value under a key that the document does not define takes nesting levels while it is
// skipped, as every value read from the document does, whether the document is read
// alone or inside a request (whose own skipped values take none).
PVL_JSON_DEFINE_RECORD_SKIPPING(MediaInsightsDcrInner, json::SkippedNesting::Counted,
                                json::required("features", &MediaInsightsDcrInner::features),
                                json::required("consumes", &MediaInsightsDcrInner::consumes),
                                json::required("compute", &MediaInsightsDcrInner::compute))

PVL_JSON_DEFINE_ENUM(MediaInsightsDcr, json::newtype("v0"))

namespace {

constexpr std::array<std::string_view, 1> kDocumentVersions = {"v0"};
constexpr std::array<std::string_view, 6> kCreationVersions = {"v0", "v1", "v2", "v3", "v4", "v5"};

}  // namespace

MediaInsightsDcr read_media_insights_dcr_json(std::string_view text) {
  return json::read_envelope<MediaInsightsDcr>(text, kDocumentVersions);
}

std::string write_media_insights_dcr_json(const MediaInsightsDcr& document) {
  return json::to_text(document);
}

// --- Creation inputs ---------------------------------------------------------------

namespace {

using C = CreateMediaInsightsFields;

// The switches of every version, after the parties (and the data partners from v2 on).
constexpr auto switches() {
  return std::tuple(json::required("enableDebugMode", &C::enable_debug_mode),
                    json::required("enableInsights", &C::enable_insights),
                    json::required("enableLookalike", &C::enable_lookalike),
                    json::required("enableRetargeting", &C::enable_retargeting));
}

// In the array form of the v1 and later inputs, an array that ends right before
// "modelEvaluation" gives it no value, so that the read fails at the next position.
constexpr auto model_evaluation_to_end() {
  return json::defaulted("modelEvaluation", &C::model_evaluation, std::nullopt);
}

// The inputs of computes v2 to v5: v3 on read "enableExclusionTargeting" (passed as
// `between`) after "hideAbsoluteValuesFromInsights"; the record's name tells them apart.
template <class Input, class... Between>
constexpr auto partner_creation_record(std::string_view name, Between... between) {
  return json::record_of_runs<Input>(
      name, json::media_parties(), json::media_data_partners(), switches(),
      std::tuple(json::required("enableDataPartner", &C::enable_data_partner),
                 json::required("hideAbsoluteValuesFromInsights", &C::hide_absolute_values_from_insights),
                 between..., model_evaluation_to_end()),
      json::creation_limits(), json::creation_audience_download(), json::creation_enclaves_and_matching());
}

template <class Input>
constexpr auto targeting_creation_record(std::string_view name) {
  return partner_creation_record<Input>(
      name, json::required("enableExclusionTargeting", &C::enable_exclusion_targeting));
}

}  // namespace

// v0 has neither the data partners nor the download switch; v1 adds
// "hideAbsoluteValuesFromInsights".
PVL_JSON_DEFINE_RECORD_AS(CreateMediaInsightsV0,
                          json::record_of_runs<CreateMediaInsightsV0>(
                              "CreateMediaInsightsV0", json::media_parties(), switches(),
                              std::tuple(json::optional("modelEvaluation", &C::model_evaluation)),
                              json::creation_limits(), json::creation_enclaves_and_matching()))
PVL_JSON_DEFINE_RECORD_AS(CreateMediaInsightsV1,
                          json::record_of_runs<CreateMediaInsightsV1>(
                              "CreateMediaInsightsV1", json::media_parties(), switches(),
                              std::tuple(json::required("hideAbsoluteValuesFromInsights",
                                                        &C::hide_absolute_values_from_insights),
                                         model_evaluation_to_end()),
                              json::creation_limits(), json::creation_enclaves_and_matching()))

PVL_JSON_DEFINE_RECORD_AS(CreateMediaInsightsV2,
                          partner_creation_record<CreateMediaInsightsV2>("CreateMediaInsightsV2"))
PVL_JSON_DEFINE_RECORD_AS(CreateMediaInsightsV3,
                          targeting_creation_record<CreateMediaInsightsV3>("CreateMediaInsightsV3"))
PVL_JSON_DEFINE_RECORD_AS(CreateMediaInsightsV4,
                          targeting_creation_record<CreateMediaInsightsV4>("CreateMediaInsightsV4"))
PVL_JSON_DEFINE_RECORD_AS(CreateMediaInsightsV5,
                          targeting_creation_record<CreateMediaInsightsV5>("CreateMediaInsightsV5"))

PVL_JSON_DEFINE_ENUM(CreateMediaInsights, json::newtype("v0"), json::newtype("v1"), json::newtype("v2"),
                     json::newtype("v3"), json::newtype("v4"), json::newtype("v5"))

CreateMediaInsights read_create_media_insights_json(std::string_view text) {
  return json::read_envelope<CreateMediaInsights>(text, kCreationVersions);
}

}  // namespace pvl::media_insights
