#include "ab_media/family_v0/compiler.h"

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "ab_media/graph.h"

namespace pvl::ab_media::family_v0 {

namespace {

constexpr Mount kPackage = kPackageMount;
constexpr Mount kConfig = kConfigMount;
constexpr Mount m(std::string_view name) {
  return same(name);
}

#define PVL_AB_SCRIPT(file) "ab_media/family_v0/" file

constexpr Mount kIngestDemographics[] = {m("demographics"), kPackage, kConfig};
constexpr Mount kIngestSegments[] = {m("segments"), kPackage, kConfig};
constexpr Mount kIngestEmbeddings[] = {m("embeddings"), kPackage, kConfig};
constexpr Mount kIngestAudiences[] = {{"audiences", "audiences_validation"}, kPackage, kConfig};
constexpr Mount kIngestMatching[] = {m("ingest_audiences"), m("matching"), kPackage, kConfig};
constexpr Mount kRelevantUsers[] = {m("ingest_embeddings"), m("ingest_segments"), m("ingest_matching"),
                                    kPackage};
constexpr Mount kOverlap[] = {m("ingest_matching"), m("ingest_audiences"), kPackage};
constexpr Mount kOverlapStatistics[] = {m("compute_overlap"), kPackage, kConfig};
constexpr Mount kDataAttributes[] = {m("ingest_demographics"), m("ingest_segments"), kPackage, kConfig};
constexpr Mount kPrepareUserData[] = {m("ingest_demographics"),
                                      m("ingest_segments"),
                                      m("ingest_embeddings"),
                                      m("compute_relevant_users"),
                                      m("ingest_matching"),
                                      m("compute_overlap"),
                                      kPackage,
                                      kConfig};
constexpr Mount kScoreUsers[] = {m("create_audience_user_list"), m("prepare_user_data"), kPackage, kConfig};
constexpr Mount kScoreForEvaluation[] = {m("compute_overlap"), m("prepare_user_data"), kPackage};
constexpr Mount kEstimateLal[] = {m("create_audience_user_list_lal"), m("audiences.json"),
                                  m("lal_audience.json"), kPackage, kConfig};
constexpr Mount kLookalikeStatistics[] = {m("score_users"), m("generate_audience.json"), kPackage, kConfig};
constexpr Mount kActivateLal[] = {m("audiences.json"), m("lal_audience.json"),
                                  m("create_audience_user_list_lal"), kPackage, kConfig};
constexpr Mount kUserListLal[] = {m("score_users"),
                                  m("ingest_demographics"),
                                  m("ingest_segments"),
                                  m("lal_audience.json"),
                                  m("compute_relevant_users"),
                                  m("compute_overlap"),
                                  kPackage,
                                  kConfig};
constexpr Mount kRunUserListLal[] = {m("create_audience_user_list_lal")};
constexpr Mount kInsights[] = {m("compute_relevant_users"),
                               m("compute_overlap"),
                               m("ingest_matching"),
                               m("ingest_demographics"),
                               m("ingest_segments"),
                               kPackage,
                               kConfig};
constexpr Mount kAdvertiserAudiences[] = {m("audiences.json"), m("compute_overlap"), kConfig, kPackage};
constexpr Mount kPublisherAudiences[] = {m("audiences.json"), kConfig, kPackage};
constexpr Mount kActivate[] = {m("generate_audience.json"), m("audiences.json"),
                               m("create_audience_user_list"), kPackage, kConfig};
constexpr Mount kUserList[] = {
    m("compute_overlap"),        m("ingest_matching"),        m("ingest_demographics"),
    m("ingest_segments"),        m("ingest_embeddings"),      kPackage,
    m("generate_audience.json"), m("compute_relevant_users"), kConfig};
constexpr Mount kRunUserList[] = {m("create_audience_user_list")};
constexpr Mount kEstimate[] = {m("create_audience_user_list"), m("audiences.json"),
                               m("generate_audience.json"), kPackage, kConfig};
constexpr Mount kQualityReport[] = {m("score_users_for_model_evaluation"), kPackage};

constexpr NodeRow ingest(std::string_view name, std::string_view script, std::span<const Mount> mounts,
                         std::string_view extra = {}) {
  return NodeRow{.name = name,
                 .script = script,
                 .mounts = mounts,
                 .script_mount = "ingest.py",
                 .script_file_suffix = "_script",
                 .extra_dependency = extra};
}

constexpr NodeRow script(std::string_view name, When when, std::string_view asset,
                         std::span<const Mount> mounts) {
  return NodeRow{.name = name, .when = when, .script = asset, .mounts = mounts};
}

// Every node after the dataset leaves, in the order of the room.
constexpr NodeRow kNodes[] = {
    ingest("ingest_demographics", PVL_AB_SCRIPT("ingest_demographics.py"), kIngestDemographics),
    ingest("ingest_segments", PVL_AB_SCRIPT("ingest_segments.py"), kIngestSegments),
    ingest("ingest_embeddings", PVL_AB_SCRIPT("ingest_embeddings.py"), kIngestEmbeddings),
    ingest("ingest_audiences", PVL_AB_SCRIPT("ingest_audiences.py"), kIngestAudiences,
           "audiences_validation_check"),
    ingest("ingest_matching", PVL_AB_SCRIPT("ingest_matching.py"), kIngestMatching),
    NodeRow{.name = "ingest_audiences_report", .kind = NodeKind::ReportCopy},
    script("compute_relevant_users", When::Always, PVL_AB_SCRIPT("relevant_users.py"), kRelevantUsers),
    script("compute_overlap", When::Always, PVL_AB_SCRIPT("overlap.py"), kOverlap),
    script("compute_overlap_statistics", When::Always, PVL_AB_SCRIPT("overlap_statistics.py"),
           kOverlapStatistics),
    script("get_data_attributes", When::Always, PVL_AB_SCRIPT("data_attributes.py"), kDataAttributes),
    // Lookalike audiences.
    script("prepare_user_data", When::Lal, PVL_AB_SCRIPT("training_data.py"), kPrepareUserData),
    script("score_users", When::Lal, PVL_AB_SCRIPT("score_users.py"), kScoreUsers),
    script("score_users_for_model_evaluation", When::Lal, PVL_AB_SCRIPT("score_for_evaluation.py"),
           kScoreForEvaluation),
    script("estimate_audience_size_for_advertiser_lal", When::Lal,
           PVL_AB_SCRIPT("estimate_advertiser_lal.py"), kEstimateLal),
    script("estimate_audience_size_for_publisher_lal", When::Lal, PVL_AB_SCRIPT("estimate_publisher_lal.py"),
           kEstimateLal),
    script("get_lookalike_audience_statistics_id", When::Lal, PVL_AB_SCRIPT("lookalike_statistics.py"),
           kLookalikeStatistics),
    NodeRow{.name = "get_audience_user_list_for_publisher_lal",
            .when = When::Lal,
            .script = PVL_AB_SCRIPT("activate_publisher_lal.py"),
            .mounts = kActivateLal,
            .overlap_with_audience_features = true},
    script("create_audience_user_list_lal", When::Lal, PVL_AB_SCRIPT("user_list_lal.py"), kUserListLal),
    script("run_create_audience_user_list_lal", When::Lal, PVL_AB_SCRIPT("copy_inputs.py"), kRunUserListLal),
    NodeRow{.name = "get_audience_user_list_for_advertiser_lal",
            .when = When::LalDownload,
            .script = PVL_AB_SCRIPT("activate_advertiser_lal.py"),
            .mounts = kActivateLal,
            .overlap_with_audience_features = true},
    // Insights.
    script("compute_insights", When::Insights, PVL_AB_SCRIPT("insights.py"), kInsights),
    // The audience block.
    NodeRow{.name = "generate_audience.json", .when = When::Audiences, .kind = NodeKind::Parameter},
    NodeRow{.name = "lal_audience.json", .when = When::Audiences, .kind = NodeKind::Parameter},
    script("get_audiences_for_advertiser", When::Audiences, PVL_AB_SCRIPT("advertiser_audiences.py"),
           kAdvertiserAudiences),
    NodeRow{.name = "get_audiences_for_publisher",
            .when = When::Audiences,
            .script = PVL_AB_SCRIPT("publisher_audiences.py"),
            .mounts = kPublisherAudiences,
            .script_mount = "view.py"},
    script("get_audience_user_list_for_publisher", When::Audiences, PVL_AB_SCRIPT("activate_publisher.py"),
           kActivate),
    script("create_audience_user_list", When::Audiences, PVL_AB_SCRIPT("user_list.py"), kUserList),
    script("run_create_audience_user_list", When::Audiences, PVL_AB_SCRIPT("copy_inputs.py"), kRunUserList),
    script("estimate_audience_size_for_advertiser", When::Audiences, PVL_AB_SCRIPT("estimate_advertiser.py"),
           kEstimate),
    script("estimate_audience_size_for_publisher", When::Audiences, PVL_AB_SCRIPT("estimate_publisher.py"),
           kEstimate),
    script("get_audience_user_list_for_advertiser", When::AudiencesDownload,
           PVL_AB_SCRIPT("activate_advertiser.py"), kActivate),
    // Model quality.
    script("retrieve_model_quality_report", When::Quality, PVL_AB_SCRIPT("model_quality_report.py"),
           kQualityReport),
};

// ---- Grant rows ----------------------------------------------------------------------------

constexpr RoleSet kAll = kParticipants;

// Every grant after the debug export grants, in the order every role's list keeps.
constexpr GrantRow kGrants[] = {
    {When::Always, Grant::RetrieveDataRoom, {}, kAll},
    {When::Always, Grant::UpdateDataRoomStatus, {}, roles("APG")},
    {When::Always, Grant::RetrievePublishedDatasets, {}, kAll},
    {When::Always, Grant::Execute, "compute_overlap_statistics", kAll},
    {When::Always, Grant::Result, "compute_overlap_statistics", kAll},
    {When::Always, Grant::Leaf, "matching", roles("P")},
    {When::Always, Grant::Leaf, "segments", roles("P")},
    {When::Always, Grant::Leaf, "demographics", roles("P")},
    {When::Always, Grant::Leaf, "embeddings", roles("P")},
    {When::Always, Grant::RetrieveAuditLog, {}, kAll},
    {When::Download, Grant::ExecuteDevelopmentCompute, {}, roles("APG")},
    {When::NotDownload, Grant::ExecuteDevelopmentCompute, {}, roles("P")},
    {When::Partner, Grant::Execute, "ingest_audiences_report", roles("D")},
    {When::Partner, Grant::Result, "ingest_audiences_report", roles("D")},
    {When::Partner, Grant::Execute, "audiences_validation_report", roles("D")},
    {When::Partner, Grant::Result, "audiences_validation_report", roles("D")},
    {When::Partner, Grant::Leaf, "audiences", roles("D")},
    {When::NotPartner, Grant::Execute, "ingest_audiences_report", roles("A")},
    {When::NotPartner, Grant::Result, "ingest_audiences_report", roles("A")},
    {When::NotPartner, Grant::Execute, "audiences_validation_report", roles("A")},
    {When::NotPartner, Grant::Result, "audiences_validation_report", roles("A")},
    {When::NotPartner, Grant::Leaf, "audiences", roles("A")},
    {When::Insights, Grant::Execute, "compute_insights", kAll},
    {When::Insights, Grant::Result, "compute_insights", roles("APOG")},
    {When::Lal, Grant::Execute, "run_create_audience_user_list_lal", roles("AG")},
    {When::Lal, Grant::Result, "run_create_audience_user_list_lal", roles("AG")},
    {When::Lal, Grant::Execute, "estimate_audience_size_for_publisher_lal", roles("P")},
    {When::Lal, Grant::Result, "estimate_audience_size_for_publisher_lal", roles("P")},
    {When::Lal, Grant::Execute, "estimate_audience_size_for_advertiser_lal", roles("AOG")},
    {When::Lal, Grant::Result, "estimate_audience_size_for_advertiser_lal", roles("AOG")},
    {When::Lal, Grant::Execute, "get_audience_user_list_for_publisher_lal", roles("P")},
    {When::Lal, Grant::Result, "get_audience_user_list_for_publisher_lal", roles("P")},
    {When::Lal, Grant::Execute, "get_lookalike_audience_statistics_id", roles("APG")},
    {When::Lal, Grant::Result, "get_lookalike_audience_statistics_id", roles("APG")},
    {When::LalDownload, Grant::Execute, "get_audience_user_list_for_advertiser_lal", roles("AG")},
    {When::LalDownload, Grant::Result, "get_audience_user_list_for_advertiser_lal", roles("AG")},
    {When::Audiences, Grant::Execute, "get_audiences_for_publisher", roles("P")},
    {When::Audiences, Grant::Result, "get_audiences_for_publisher", roles("P")},
    {When::Audiences, Grant::Execute, "get_audience_user_list_for_publisher", roles("P")},
    {When::Audiences, Grant::Result, "get_audience_user_list_for_publisher", roles("P")},
    {When::Audiences, Grant::Execute, "estimate_audience_size_for_publisher", roles("P")},
    {When::Audiences, Grant::Result, "estimate_audience_size_for_publisher", roles("P")},
    {When::Audiences, Grant::Execute, "get_audiences_for_advertiser", roles("AOGD")},
    {When::Audiences, Grant::Result, "get_audiences_for_advertiser", roles("AOG")},
    {When::Audiences, Grant::Leaf, "audiences.json", roles("AG")},
    {When::Audiences, Grant::Execute, "run_create_audience_user_list", roles("AG")},
    {When::Audiences, Grant::Result, "run_create_audience_user_list", roles("AG")},
    {When::Audiences, Grant::Execute, "estimate_audience_size_for_advertiser", roles("AOG")},
    {When::Audiences, Grant::Result, "estimate_audience_size_for_advertiser", roles("AOG")},
    {When::Audiences, Grant::Execute, "get_data_attributes", roles("AG")},
    {When::Audiences, Grant::Result, "get_data_attributes", roles("AG")},
    {When::AudiencesDownload, Grant::Execute, "get_audience_user_list_for_advertiser", roles("AG")},
    {When::AudiencesDownload, Grant::Result, "get_audience_user_list_for_advertiser", roles("AG")},
    {When::Quality, Grant::Execute, "retrieve_model_quality_report", roles("Q"), true},
    {When::Quality, Grant::Result, "retrieve_model_quality_report", roles("Q"), true},
    {When::Quality, Grant::RetrieveDataRoom, {}, roles("Q"), true},
    {When::Quality, Grant::RetrievePublishedDatasets, {}, roles("Q"), true},
};

// ---- Profiles ------------------------------------------------------------------------------

// From v1 on the activation scripts refuse an advertiser audience when remarketing is off.
constexpr ScriptChange kV1Scripts[] = {
    {"get_audience_user_list_for_publisher_lal", PVL_AB_SCRIPT("activate_publisher_lal_v1.py")},
    {"get_audience_user_list_for_advertiser_lal", PVL_AB_SCRIPT("activate_advertiser_lal_v1.py")},
    {"get_audience_user_list_for_publisher", PVL_AB_SCRIPT("activate_publisher_v1.py")},
    {"get_audience_user_list_for_advertiser", PVL_AB_SCRIPT("activate_advertiser_v1.py")},
};

constexpr LeafRow kLeaves[] = {
    {"audiences", true, true, LeafValidation::AudienceColumns},
    {"matching", true, true},
    {"segments", false, true},
    {"demographics", false, true},
    {"embeddings", false, true},
    {"audiences.json", false, false},
};

constexpr GraphProfile kV0{.archive = kArchiveV0,
                           .validation = &validation::kV7,
                           .leaves = kLeaves,
                           .nodes = kNodes,
                           .grants = kGrants};
constexpr GraphProfile kV1 = [] {
  GraphProfile p = kV0;
  p.archive = kArchiveV1;
  p.script_changes = kV1Scripts;
  return p;
}();
constexpr std::array<const GraphProfile*, 2> kProfiles = {&kV0, &kV1};

#undef PVL_AB_SCRIPT

}  // namespace

wire::DataRoom compile(std::size_t version, const json::MediaCompute& compute,
                       std::span<const std::string> features, ArchiveLookup archives) {
  return compile_graph(*kProfiles.at(version), compute, features, archives);
}

wire::DataRoom compile_v0(const AbMediaCompute& compute, std::span<const std::string> features,
                          const ConsumerRequirements&) {
  return compile(0, compute.record(), features);
}

wire::DataRoom compile_v1(const AbMediaCompute& compute, std::span<const std::string> features,
                          const ConsumerRequirements&) {
  return compile(1, compute.record(), features);
}

}  // namespace pvl::ab_media::family_v0
