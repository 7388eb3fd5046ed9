#include "ab_media/family_v0/compiler.h"

#include <array>

#include "ab_media/graph.h"
#include "ab_media/shared_rows.h"

namespace pvl::ab_media::family_v0 {

namespace {

using rows::script;

#define PVL_AB_SCRIPT(file) "ab_media/family_v0/" file

constexpr Mount kPackage = kPackageMount;
constexpr Mount kConfig = kConfigMount;

constexpr Mount kIngestDemographics[] = {same("demographics"), kPackage, kConfig};
constexpr Mount kIngestSegments[] = {same("segments"), kPackage, kConfig};
constexpr Mount kIngestEmbeddings[] = {same("embeddings"), kPackage, kConfig};
constexpr Mount kIngestAudiences[] = {{"audiences", "audiences_validation"}, kPackage, kConfig};
constexpr Mount kIngestMatching[] = {same("ingest_audiences"), same("matching"), kPackage, kConfig};
constexpr Mount kRelevantUsers[] = {same("ingest_embeddings"), same("ingest_segments"),
                                    same("ingest_matching"), kPackage};
constexpr Mount kOverlap[] = {same("ingest_matching"), same("ingest_audiences"), kPackage};
constexpr Mount kDataAttributes[] = {same("ingest_demographics"), same("ingest_segments"), kPackage, kConfig};
constexpr Mount kPrepareUserData[] = {same("ingest_demographics"),
                                      same("ingest_segments"),
                                      same("ingest_embeddings"),
                                      same("compute_relevant_users"),
                                      same("ingest_matching"),
                                      same("compute_overlap"),
                                      kPackage,
                                      kConfig};
constexpr Mount kUserListLal[] = {same("score_users"),
                                  same("ingest_demographics"),
                                  same("ingest_segments"),
                                  same("lal_audience.json"),
                                  same("compute_relevant_users"),
                                  same("compute_overlap"),
                                  kPackage,
                                  kConfig};
constexpr Mount kInsights[] = {same("compute_relevant_users"),
                               same("compute_overlap"),
                               same("ingest_matching"),
                               same("ingest_demographics"),
                               same("ingest_segments"),
                               kPackage,
                               kConfig};
constexpr Mount kUserList[] = {
    same("compute_overlap"),        same("ingest_matching"),        same("ingest_demographics"),
    same("ingest_segments"),        same("ingest_embeddings"),      kPackage,
    same("generate_audience.json"), same("compute_relevant_users"), kConfig};

constexpr NodeRow ingest(std::string_view name, std::string_view script, std::span<const Mount> mounts,
                         std::string_view extra = {}) {
  return NodeRow{.name = name,
                 .script = script,
                 .mounts = mounts,
                 .script_mount = "ingest.py",
                 .script_file_suffix = "_script",
                 .extra_dependency = extra};
}

// The always-present nodes after the dataset leaves, in the order of the room.
constexpr std::array kAlwaysNodes = {
    ingest("ingest_demographics", PVL_AB_SCRIPT("ingest_demographics.py"), kIngestDemographics),
    ingest("ingest_segments", PVL_AB_SCRIPT("ingest_segments.py"), kIngestSegments),
    ingest("ingest_embeddings", PVL_AB_SCRIPT("ingest_embeddings.py"), kIngestEmbeddings),
    ingest("ingest_audiences", PVL_AB_SCRIPT("ingest_audiences.py"), kIngestAudiences,
           "audiences_validation_check"),
    ingest("ingest_matching", PVL_AB_SCRIPT("ingest_matching.py"), kIngestMatching),
    NodeRow{.name = "ingest_audiences_report", .kind = NodeKind::ReportCopy},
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

// The room's own grants; the grants of the audience features follow them.
constexpr std::array kRoomGrants = {
    GrantRow{When::Always, Grant::RetrieveDataRoom, {}, kParticipants},
    GrantRow{When::Always, Grant::UpdateDataRoomStatus, {}, roles("APG")},
    GrantRow{When::Always, Grant::RetrievePublishedDatasets, {}, kParticipants},
    GrantRow{When::Always, Grant::Execute, "compute_overlap_statistics", kParticipants},
    GrantRow{When::Always, Grant::Result, "compute_overlap_statistics", kParticipants},
    GrantRow{When::Always, Grant::Leaf, "matching", roles("P")},
    GrantRow{When::Always, Grant::Leaf, "segments", roles("P")},
    GrantRow{When::Always, Grant::Leaf, "demographics", roles("P")},
    GrantRow{When::Always, Grant::Leaf, "embeddings", roles("P")},
    GrantRow{When::Always, Grant::RetrieveAuditLog, {}, kParticipants},
    GrantRow{When::Download, Grant::ExecuteDevelopmentCompute, {}, roles("APG")},
    GrantRow{When::NotDownload, Grant::ExecuteDevelopmentCompute, {}, roles("P")},
    GrantRow{When::Partner, Grant::Execute, "ingest_audiences_report", roles("D")},
    GrantRow{When::Partner, Grant::Result, "ingest_audiences_report", roles("D")},
    GrantRow{When::Partner, Grant::Execute, "audiences_validation_report", roles("D")},
    GrantRow{When::Partner, Grant::Result, "audiences_validation_report", roles("D")},
    GrantRow{When::Partner, Grant::Leaf, "audiences", roles("D")},
    GrantRow{When::NotPartner, Grant::Execute, "ingest_audiences_report", roles("A")},
    GrantRow{When::NotPartner, Grant::Result, "ingest_audiences_report", roles("A")},
    GrantRow{When::NotPartner, Grant::Execute, "audiences_validation_report", roles("A")},
    GrantRow{When::NotPartner, Grant::Result, "audiences_validation_report", roles("A")},
    GrantRow{When::NotPartner, Grant::Leaf, "audiences", roles("A")},
};
constexpr auto kGrants = rows::concat(kRoomGrants, rows::kAudienceFeatureGrants);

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
// From v1 on the activation scripts refuse an advertiser audience when remarketing is off.
constexpr GraphProfile kV1 = [] {
  GraphProfile p = kV0;
  p.archive = kArchiveV1;
  p.script_changes = rows::kRemarketingCheckedActivation;
  return p;
}();
constexpr std::array<const GraphProfile*, 2> kProfiles = {&kV0, &kV1};

}  // namespace

MediaRoom compile_room(std::size_t version, const json::MediaCompute& compute,
                       std::span<const std::string> features, ArchiveLookup archives) {
  return compile_graph(*kProfiles.at(version), compute, features, archives);
}

wire::DataRoom compile(std::size_t version, const json::MediaCompute& compute,
                       std::span<const std::string> features, ArchiveLookup archives) {
  return compile_room(version, compute, features, archives).to_data_room();
}

MediaRoom compile_v0(const AbMediaCompute& compute, std::span<const std::string> features,
                     const ConsumerRequirements&, ArchiveLookup archives) {
  return compile_room(0, compute.record(), features, archives);
}

MediaRoom compile_v1(const AbMediaCompute& compute, std::span<const std::string> features,
                     const ConsumerRequirements&, ArchiveLookup archives) {
  return compile_room(1, compute.record(), features, archives);
}

}  // namespace pvl::ab_media::family_v0
