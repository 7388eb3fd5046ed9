/*
 * Builds the rooms of compute v0 and v1 by handing a constant profile to the shared graph
 * compiler. The tables of mounts, nodes, grants and leaves are put together at compile time and
 * refer to one another by plain strings, so a node or leaf name must be spelled the same in each
 * table that uses it. A GraphProfile gathers the tables, and v1 is a copy of v0 with two fields
 * replaced. At run time the entry points lead to compile_room, which picks the profile by version
 * and passes it to compile_graph with the compute record, the features and the archive lookup.
 */
#include "ab_media/family_v0/compiler.h"

#include <array>

#include "ab_media/graph.h"
#include "ab_media/shared_rows.h"

namespace pvl::ab_media::family_v0 {

namespace {

// Joins adjacent string literals, so the argument must itself be a literal: "ingest_segments.py"
// becomes "ab_media/family_v0/ingest_segments.py". The prefix repeats the one given to the row
// templates at kNodes.
#define PVL_AB_SCRIPT(file) "ab_media/family_v0/" file

constexpr Mount kPackage = kPackageMount;
constexpr Mount kConfig = kConfigMount;

constexpr Mount kIngestDemographics[] = {same("demographics"), kPackage, kConfig};
constexpr Mount kIngestSegments[] = {same("segments"), kPackage, kConfig};
constexpr Mount kIngestEmbeddings[] = {same("embeddings"), kPackage, kConfig};
// The script sees a mount called "audiences", but the data behind it is the output of
// audiences_validation, not the uploaded leaf. The other ingest lists mount their own leaf
// directly.
constexpr Mount kIngestAudiences[] = {{"audiences", "audiences_validation"}, kPackage, kConfig};
// Matching also reads the output of ingest_audiences, so a change to what that node writes reaches
// this script too.
constexpr Mount kIngestMatching[] = {same("ingest_audiences"), same("matching"), kPackage, kConfig};

// The mounts of the nodes that run the family's own scripts.
struct Mounts {
  // The row templates receive Mounts as a type and can reach these lists only by member name, so
  // the seven names are an interface; family_v2 supplies the same seven.
  static constexpr Mount relevant_users[] = {same("ingest_embeddings"), same("ingest_segments"),
                                             same("ingest_matching"), kPackage};
  static constexpr Mount overlap[] = {same("ingest_matching"), same("ingest_audiences"), kPackage};
  static constexpr Mount data_attributes[] = {same("ingest_demographics"), same("ingest_segments"), kPackage,
                                              kConfig};
  // ingest_audiences is not mounted here: the audiences have their effect through ingest_matching
  // and compute_overlap, whose own lists mount it.
  static constexpr Mount prepare_user_data[] = {same("ingest_demographics"),
                                                same("ingest_segments"),
                                                same("ingest_embeddings"),
                                                same("compute_relevant_users"),
                                                same("ingest_matching"),
                                                same("compute_overlap"),
                                                kPackage,
                                                kConfig};
  // The only list with score_users and lal_audience.json. Unlike user_list it mounts neither
  // ingest_matching nor ingest_embeddings.
  static constexpr Mount user_list_lal[] = {same("score_users"),
                                            same("ingest_demographics"),
                                            same("ingest_segments"),
                                            same("lal_audience.json"),
                                            same("compute_relevant_users"),
                                            same("compute_overlap"),
                                            kPackage,
                                            kConfig};
  static constexpr Mount insights[] = {same("compute_relevant_users"),
                                       same("compute_overlap"),
                                       same("ingest_matching"),
                                       same("ingest_demographics"),
                                       same("ingest_segments"),
                                       kPackage,
                                       kConfig};
  static constexpr Mount user_list[] = {
      same("compute_overlap"),        same("ingest_matching"),        same("ingest_demographics"),
      same("ingest_segments"),        same("ingest_embeddings"),      kPackage,
      same("generate_audience.json"), same("compute_relevant_users"), kConfig};
};

// Fills in what the script-running ingest rows share, so that a row states just its name, script
// and mounts. The span only views the mounts, which is why the lists are constants of static
// storage and not temporaries. `extra` names a node to depend on without mounting it:
// ingest_audiences uses it for audiences_validation_check, and for the other rows it stays empty.
constexpr NodeRow ingest(std::string_view name, std::string_view script, std::span<const Mount> mounts,
                         std::string_view extra = {}) {
  return NodeRow{.name = name,
                 .script = script,
                 .mounts = mounts,
                 .script_mount = "ingest.py",
                 .script_file_suffix = "_script",
                 .extra_dependency = extra};
}

// The ingestion nodes after the dataset leaves, in the order of the room; the
// always-present and the feature nodes follow them.
constexpr std::array kIngestNodes = {
    ingest("ingest_demographics", PVL_AB_SCRIPT("ingest_demographics.py"), kIngestDemographics),
    ingest("ingest_segments", PVL_AB_SCRIPT("ingest_segments.py"), kIngestSegments),
    ingest("ingest_embeddings", PVL_AB_SCRIPT("ingest_embeddings.py"), kIngestEmbeddings),
    ingest("ingest_audiences", PVL_AB_SCRIPT("ingest_audiences.py"), kIngestAudiences,
           "audiences_validation_check"),
    ingest("ingest_matching", PVL_AB_SCRIPT("ingest_matching.py"), kIngestMatching),
    NodeRow{.name = "ingest_audiences_report", .kind = NodeKind::ReportCopy},
};

#undef PVL_AB_SCRIPT

// The same row templates serve family_v2; the path prefix and the Mounts type are what make these
// rows belong to this family.
constexpr auto kNodes = rows::concat(kIngestNodes, rows::always_nodes<"ab_media/family_v0/", Mounts>(),
                                     rows::feature_nodes<"ab_media/family_v0/", Mounts>());

// The room's own grants; the grants of the audience features follow them.
constexpr std::array kRoomGrants = {
    GrantRow{When::Always, Grant::RetrieveDataRoom, {}, kParticipants},
    GrantRow{When::Always, Grant::UpdateDataRoomStatus, {}, roles("APG")},
    GrantRow{When::Always, Grant::RetrievePublishedDatasets, {}, kParticipants},
    GrantRow{When::Always, Grant::ExecuteCompute, "compute_overlap_statistics", kParticipants},
    GrantRow{When::Always, Grant::RetrieveComputeResult, "compute_overlap_statistics", kParticipants},
    GrantRow{When::Always, Grant::LeafCrud, "matching", roles("P")},
    GrantRow{When::Always, Grant::LeafCrud, "segments", roles("P")},
    GrantRow{When::Always, Grant::LeafCrud, "demographics", roles("P")},
    GrantRow{When::Always, Grant::LeafCrud, "embeddings", roles("P")},
    GrantRow{When::Always, Grant::RetrieveAuditLog, {}, kParticipants},
    GrantRow{When::Download, Grant::ExecuteDevelopmentCompute, {}, roles("APG")},
    GrantRow{When::NotDownload, Grant::ExecuteDevelopmentCompute, {}, roles("P")},
    GrantRow{When::Partner, Grant::ExecuteCompute, "ingest_audiences_report", roles("D")},
    GrantRow{When::Partner, Grant::RetrieveComputeResult, "ingest_audiences_report", roles("D")},
    GrantRow{When::Partner, Grant::ExecuteCompute, "audiences_validation_report", roles("D")},
    GrantRow{When::Partner, Grant::RetrieveComputeResult, "audiences_validation_report", roles("D")},
    GrantRow{When::Partner, Grant::LeafCrud, "audiences", roles("D")},
    GrantRow{When::NotPartner, Grant::ExecuteCompute, "ingest_audiences_report", roles("A")},
    GrantRow{When::NotPartner, Grant::RetrieveComputeResult, "ingest_audiences_report", roles("A")},
    GrantRow{When::NotPartner, Grant::ExecuteCompute, "audiences_validation_report", roles("A")},
    GrantRow{When::NotPartner, Grant::RetrieveComputeResult, "audiences_validation_report", roles("A")},
    GrantRow{When::NotPartner, Grant::LeafCrud, "audiences", roles("A")},
};
// The conditional rows come in opposite pairs, so one side of each applies. With a partner, role D
// gets the five grants on the audiences leaf and its two reports, and without one the same five go
// to role A. A change to one side usually needs its mirror on the other.
constexpr auto kGrants = rows::concat(kRoomGrants, rows::kAudienceFeatureGrants);

// Only "audiences" names a validation. The first five names recur in the LeafCrud grants and the
// ingest mounts, so a rename has to be made there as well.
constexpr LeafRow kLeaves[] = {
    {"audiences", true, true, LeafValidation::AudienceColumns},
    {"matching", true, true},
    {"segments", false, true},
    {"demographics", false, true},
    {"embeddings", false, true},
    {"audiences.json", false, false},
};

// Script changes are left at their default here, so v0 runs the scripts named in kNodes.
constexpr GraphProfile kV0{.archive = kArchiveV0,
                           .validation = &validation::kV7,
                           .leaves = kLeaves,
                           .nodes = kNodes,
                           .grants = kGrants};
// From v1 on the activation scripts refuse an advertiser audience when remarketing is off.
constexpr GraphProfile kV1 = [] {
  // Starting from a copy keeps validation, leaves, nodes and grants equal to v0; an edit to those
  // tables therefore changes both versions.
  GraphProfile p = kV0;
  p.archive = kArchiveV1;
  p.script_changes = rows::kRemarketingCheckedActivation;
  return p;
}();
// The index is the version number, so the order of the entries matters.
constexpr std::array<const GraphProfile*, 2> kProfiles = {&kV0, &kV1};

}  // namespace

// Both versions pass through here. A version above 1 makes at() throw std::out_of_range before
// anything is compiled.
MediaRoom compile_room(std::size_t version, const json::MediaCompute& compute,
                       std::span<const std::string> features, ArchiveLookup archives) {
  return compile_graph(*kProfiles.at(version), compute, features, archives);
}

wire::DataRoom compile(std::size_t version, const json::MediaCompute& compute,
                       std::span<const std::string> features, ArchiveLookup archives) {
  return compile_room(version, compute, features, archives).to_data_room();
}

// The version comes from the function, not from the variant: record() returns the common base of
// whichever alternative is held, so a v1 compute passed here would still get the v0 profile. The
// caller must choose by the compute's index. The consumer requirements are accepted for the
// signature and not used.
MediaRoom compile_v0(const AbMediaCompute& compute, std::span<const std::string> features,
                     const ConsumerRequirements&, ArchiveLookup archives) {
  return compile_room(0, compute.record(), features, archives);
}

// Same contract as compile_v0, with the v1 archive and activation scripts.
MediaRoom compile_v1(const AbMediaCompute& compute, std::span<const std::string> features,
                     const ConsumerRequirements&, ArchiveLookup archives) {
  return compile_room(1, compute.record(), features, archives);
}

}  // namespace pvl::ab_media::family_v0
