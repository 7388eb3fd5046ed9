#include "ab_media/family_v2/compiler.h"

#include <array>

#include "ab_media/graph.h"
#include "ab_media/shared_rows.h"

namespace pvl::ab_media::family_v2 {

namespace {

using rows::script;

#define PVL_AB_SCRIPT(file) "ab_media/family_v2/" file

constexpr Mount kPackage = kPackageMount;
constexpr Mount kConfig = kConfigMount;
// The validated datasets, mounted under the names of the ingest nodes they replace.
constexpr Mount kMatching{"ingest_matching", "matching_validation"};
constexpr Mount kSegments{"ingest_segments", "segments_validation"};
constexpr Mount kDemographics{"ingest_demographics", "demographics_validation"};
constexpr Mount kAudiences{"ingest_audiences", "audiences_validation"};

constexpr Mount kIngestEmbeddings[] = {same("embeddings"), kPackage, kConfig};
constexpr Mount kRelevantUsers[] = {same("ingest_embeddings"), kSegments, kMatching, kPackage};
constexpr Mount kOverlap[] = {kMatching, kAudiences, kPackage};
constexpr Mount kDataAttributes[] = {kDemographics, kSegments, kPackage, kConfig};
constexpr Mount kPrepareUserData[] = {kDemographics,
                                      kSegments,
                                      same("ingest_embeddings"),
                                      same("compute_relevant_users"),
                                      kMatching,
                                      same("compute_overlap"),
                                      kPackage,
                                      kConfig};
constexpr Mount kUserListLal[] = {same("score_users"),
                                  kDemographics,
                                  kSegments,
                                  same("lal_audience.json"),
                                  same("compute_relevant_users"),
                                  same("compute_overlap"),
                                  kPackage,
                                  kConfig};
constexpr Mount kInsights[] = {same("compute_relevant_users"),
                               same("compute_overlap"),
                               kMatching,
                               kDemographics,
                               kSegments,
                               kPackage,
                               kConfig};
constexpr Mount kUserList[] = {same("compute_overlap"),
                               kMatching,
                               kDemographics,
                               kSegments,
                               same("ingest_embeddings"),
                               kPackage,
                               same("generate_audience.json"),
                               same("compute_relevant_users"),
                               kConfig};

// The always-present nodes after the dataset leaves, in the order of the room.
constexpr std::array kAlwaysNodes = {
    NodeRow{.name = "ingest_embeddings",
            .script = "ab_media/family_v0/ingest_embeddings.py",
            .mounts = kIngestEmbeddings,
            .script_mount = "ingest.py",
            .script_file_suffix = "_script"},
    script("compute_relevant_users", When::Always, PVL_AB_SCRIPT("relevant_users.py"), kRelevantUsers),
    script("compute_overlap", When::Always, PVL_AB_SCRIPT("overlap.py"), kOverlap),
    rows::kOverlapStatisticsNode,
    script("get_data_attributes", When::Always, PVL_AB_SCRIPT("data_attributes.py"), kDataAttributes),
};

constexpr auto kNodes = rows::concat(
    kAlwaysNodes,
    rows::feature_nodes(rows::FeatureScripts{
        .prepare_user_data =
            script("prepare_user_data", When::Lal, PVL_AB_SCRIPT("training_data.py"), kPrepareUserData),
        .score_users = script("score_users", When::Lal, PVL_AB_SCRIPT("score_users.py"), rows::kScoreUsers),
        .score_users_for_model_evaluation =
            script("score_users_for_model_evaluation", When::Lal, PVL_AB_SCRIPT("score_for_evaluation.py"),
                   rows::kScoreForEvaluation),
        .create_audience_user_list_lal = script("create_audience_user_list_lal", When::Lal,
                                                PVL_AB_SCRIPT("user_list_lal.py"), kUserListLal),
        .compute_insights =
            script("compute_insights", When::Insights, PVL_AB_SCRIPT("insights.py"), kInsights),
        .create_audience_user_list =
            script("create_audience_user_list", When::Audiences, PVL_AB_SCRIPT("user_list.py"), kUserList),
    }));

#undef PVL_AB_SCRIPT

// Every role may run and read the report of the environment's installation.
constexpr GrantRow kEnvironmentGrants[] = {
    {When::Always, Grant::Execute, "kx_media_dcr_python_env_report", roles("APOGDQ")},
    {When::Always, Grant::Result, "kx_media_dcr_python_env_report", roles("APOGDQ")},
};

// The room's own grants, in pieces that the versions put together; the grants of the
// audience features follow them.
constexpr std::array kRoomOpen = {
    GrantRow{When::Always, Grant::RetrieveDataRoom, {}, kParticipants},
    GrantRow{When::Always, Grant::UpdateDataRoomStatus, {}, roles("APG")},
    GrantRow{When::Always, Grant::RetrievePublishedDatasets, {}, kParticipants},
    GrantRow{When::Always, Grant::Execute, "compute_overlap_statistics", kParticipants},
    GrantRow{When::Always, Grant::Result, "compute_overlap_statistics", kParticipants},
};
// The publisher's datasets with the reports of their validation, each validation in its
// own environment whose installation report the publisher reads too (v2).
constexpr std::array kPublisherDatasetsOwnEnvironments = {
    GrantRow{When::Always, Grant::Leaf, "matching", roles("P")},
    GrantRow{When::Always, Grant::Execute, "matching_validation_report", roles("P")},
    GrantRow{When::Always, Grant::Result, "matching_validation_report", roles("P")},
    GrantRow{When::Always, Grant::Execute, "matching_validation_env_report", roles("P")},
    GrantRow{When::Always, Grant::Result, "matching_validation_env_report", roles("P")},
    GrantRow{When::Always, Grant::Leaf, "segments", roles("P")},
    GrantRow{When::Always, Grant::Execute, "segments_validation_report", roles("P")},
    GrantRow{When::Always, Grant::Result, "segments_validation_report", roles("P")},
    GrantRow{When::Always, Grant::Execute, "segments_validation_env_report", roles("P")},
    GrantRow{When::Always, Grant::Result, "segments_validation_env_report", roles("P")},
    GrantRow{When::Always, Grant::Leaf, "demographics", roles("P")},
    GrantRow{When::Always, Grant::Execute, "demographics_validation_report", roles("P")},
    GrantRow{When::Always, Grant::Result, "demographics_validation_report", roles("P")},
    GrantRow{When::Always, Grant::Execute, "demographics_validation_env_report", roles("P")},
    GrantRow{When::Always, Grant::Result, "demographics_validation_env_report", roles("P")},
    GrantRow{When::Always, Grant::Leaf, "embeddings", roles("P")},
};
// The same with one validation environment shared by the room (v3 on).
constexpr std::array kPublisherDatasets = {
    GrantRow{When::Always, Grant::Leaf, "matching", roles("P")},
    GrantRow{When::Always, Grant::Execute, "matching_validation_report", roles("P")},
    GrantRow{When::Always, Grant::Result, "matching_validation_report", roles("P")},
    GrantRow{When::Always, Grant::Leaf, "segments", roles("P")},
    GrantRow{When::Always, Grant::Execute, "segments_validation_report", roles("P")},
    GrantRow{When::Always, Grant::Result, "segments_validation_report", roles("P")},
    GrantRow{When::Always, Grant::Leaf, "demographics", roles("P")},
    GrantRow{When::Always, Grant::Execute, "demographics_validation_report", roles("P")},
    GrantRow{When::Always, Grant::Result, "demographics_validation_report", roles("P")},
    GrantRow{When::Always, Grant::Leaf, "embeddings", roles("P")},
};
constexpr std::array kAuditLog = {GrantRow{When::Always, Grant::RetrieveAuditLog, {}, kParticipants}};
constexpr std::array kSharedValidationEnvironment = {
    GrantRow{When::Always, Grant::Execute, "__validation_python_env_env_report", kParticipants},
    GrantRow{When::Always, Grant::Result, "__validation_python_env_env_report", kParticipants},
};
constexpr std::array kDevelopment = {
    GrantRow{When::Download, Grant::ExecuteDevelopmentCompute, {}, roles("APG")},
    GrantRow{When::NotDownload, Grant::ExecuteDevelopmentCompute, {}, roles("P")},
};
// Whoever uploads the audiences reads their validation report. Up to v3 the data partner
// is also granted an ingestion report these rooms do not place; the grants are kept so
// that the permission lists stay what peers verify.
constexpr std::array kPartnerUploadWithIngestionReport = {
    GrantRow{When::Partner, Grant::Execute, "ingest_audiences_report", roles("D")},
    GrantRow{When::Partner, Grant::Result, "ingest_audiences_report", roles("D")},
    GrantRow{When::Partner, Grant::Execute, "audiences_validation_report", roles("D")},
    GrantRow{When::Partner, Grant::Result, "audiences_validation_report", roles("D")},
    GrantRow{When::Partner, Grant::Leaf, "audiences", roles("D")},
};
constexpr std::array kPartnerUpload = {
    GrantRow{When::Partner, Grant::Execute, "audiences_validation_report", roles("D")},
    GrantRow{When::Partner, Grant::Result, "audiences_validation_report", roles("D")},
    GrantRow{When::Partner, Grant::Leaf, "audiences", roles("D")},
};
constexpr std::array kAdvertiserUpload = {
    GrantRow{When::NotPartner, Grant::Execute, "audiences_validation_report", roles("A")},
    GrantRow{When::NotPartner, Grant::Result, "audiences_validation_report", roles("A")},
    GrantRow{When::NotPartner, Grant::Leaf, "audiences", roles("A")},
};

constexpr auto kGrantsV2 =
    rows::concat(kRoomOpen, kPublisherDatasetsOwnEnvironments, kAuditLog, kDevelopment,
                 kPartnerUploadWithIngestionReport, kAdvertiserUpload, rows::kAudienceFeatureGrants);
constexpr auto kGrantsV3 =
    rows::concat(kRoomOpen, kPublisherDatasets, kAuditLog, kSharedValidationEnvironment, kDevelopment,
                 kPartnerUploadWithIngestionReport, kAdvertiserUpload, rows::kAudienceFeatureGrants);
constexpr auto kGrantsV4 =
    rows::concat(kRoomOpen, kPublisherDatasets, kAuditLog, kSharedValidationEnvironment, kDevelopment,
                 kPartnerUpload, kAdvertiserUpload, rows::kAudienceFeatureGrants);

constexpr LeafRow kLeaves[] = {
    {"audiences", true, true, LeafValidation::UniqueAudienceColumns},
    {"matching", true, true, LeafValidation::Matching},
    {"segments", false, true, LeafValidation::Segments},
    {"demographics", false, true, LeafValidation::Demographics},
    {"embeddings", false, true},
    {"audiences.json", false, false},
};

#define PVL_AB_V7_SCRIPT(file) "ab_media/family_v7/" file
// From v7 on the package chooses the Spark inputs itself.
constexpr ScriptChange kV7Scripts[] = {
    {"ingest_embeddings", PVL_AB_V7_SCRIPT("ingest_embeddings.py")},
    {"compute_relevant_users", PVL_AB_V7_SCRIPT("relevant_users.py")},
    {"compute_overlap", PVL_AB_V7_SCRIPT("overlap.py")},
    {"get_data_attributes", PVL_AB_V7_SCRIPT("data_attributes.py")},
    {"prepare_user_data", PVL_AB_V7_SCRIPT("training_data.py")},
    {"score_users", PVL_AB_V7_SCRIPT("score_users.py")},
    {"score_users_for_model_evaluation", PVL_AB_V7_SCRIPT("score_for_evaluation.py")},
    {"get_audience_user_list_for_publisher_lal", PVL_AB_V7_SCRIPT("activate_publisher_lal.py")},
    {"create_audience_user_list_lal", PVL_AB_V7_SCRIPT("user_list_lal.py")},
    {"get_audience_user_list_for_advertiser_lal", PVL_AB_V7_SCRIPT("activate_advertiser_lal.py")},
    {"compute_insights", PVL_AB_V7_SCRIPT("insights.py")},
    {"get_audience_user_list_for_publisher", PVL_AB_V7_SCRIPT("activate_publisher.py")},
    {"create_audience_user_list", PVL_AB_V7_SCRIPT("user_list.py")},
    {"get_audience_user_list_for_advertiser", PVL_AB_V7_SCRIPT("activate_advertiser.py")},
};
#undef PVL_AB_V7_SCRIPT

constexpr GraphProfile kV2{
    .archive = kArchiveV2,
    .validation = &validation::kV8,
    .leaves = kLeaves,
    .nodes = kNodes,
    .script_changes = rows::kRemarketingCheckedActivation,
    .environment_requirements = "ab_media/family_v2/kx_media_dcr_python_requirements.txt",
    .grants_before_debug = kEnvironmentGrants,
    .grants = kGrantsV2,
    .validation_debug_grants = true,
    .reads_drop_invalid_rows = true};
// v3: one validation environment for the room.
constexpr GraphProfile kV3 = [] {
  GraphProfile p = kV2;
  p.validation = &validation::kV9;
  p.grants = kGrantsV3;
  return p;
}();
// v4: a new package; the data partner is no longer granted the ingestion report.
constexpr GraphProfile kV4 = [] {
  GraphProfile p = kV3;
  p.archive = kArchiveV4;
  p.grants = kGrantsV4;
  return p;
}();
constexpr GraphProfile with_validation(GraphProfile p, const validation::ValidationProfile& v) {
  p.validation = &v;
  return p;
}
constexpr GraphProfile kV5 = with_validation(kV4, validation::kV10);
constexpr GraphProfile kV6 = with_validation(kV4, validation::kV11);
constexpr GraphProfile kV7 = [] {
  GraphProfile p = with_validation(kV4, validation::kV12);
  p.archive = kArchiveV7;
  p.script_changes = kV7Scripts;
  return p;
}();
constexpr std::array<const GraphProfile*, kLastVersion - kFirstVersion + 1> kProfiles = {&kV2, &kV3, &kV4,
                                                                                         &kV5, &kV6, &kV7};

}  // namespace

MediaRoom compile_room(std::size_t version, const json::MediaCompute& compute,
                       std::span<const std::string> features, ArchiveLookup archives) {
  return compile_graph(*kProfiles.at(version - kFirstVersion), compute, features, archives);
}

wire::DataRoom compile(std::size_t version, const json::MediaCompute& compute,
                       std::span<const std::string> features, ArchiveLookup archives) {
  return compile_room(version, compute, features, archives).to_data_room();
}

template <std::size_t Version>
MediaRoom compile_version(const AbMediaCompute& compute, std::span<const std::string> features,
                          const ConsumerRequirements&, ArchiveLookup archives) {
  return compile_room(Version, compute.record(), features, archives);
}

template MediaRoom compile_version<2>(const AbMediaCompute&, std::span<const std::string>,
                                      const ConsumerRequirements&, ArchiveLookup);
template MediaRoom compile_version<3>(const AbMediaCompute&, std::span<const std::string>,
                                      const ConsumerRequirements&, ArchiveLookup);
template MediaRoom compile_version<4>(const AbMediaCompute&, std::span<const std::string>,
                                      const ConsumerRequirements&, ArchiveLookup);
template MediaRoom compile_version<5>(const AbMediaCompute&, std::span<const std::string>,
                                      const ConsumerRequirements&, ArchiveLookup);
template MediaRoom compile_version<6>(const AbMediaCompute&, std::span<const std::string>,
                                      const ConsumerRequirements&, ArchiveLookup);
template MediaRoom compile_version<7>(const AbMediaCompute&, std::span<const std::string>,
                                      const ConsumerRequirements&, ArchiveLookup);

}  // namespace pvl::ab_media::family_v2
