/*
 * Builds the rooms of compute v2 to v7 from one node table and one leaf table, with the
 * differences between versions held in constant profiles. Each profile starts as a copy of an
 * earlier one and replaces a few fields, such as the archive, the validation, the grants or the
 * script changes, so an edit to an early profile carries on into those derived from it. Validation
 * nodes stand in for most ingest nodes of family_v0. At run time the entry points lead to
 * compile_room, which turns the version into an index, picks the profile and calls compile_graph.
 */
#include "ab_media/family_v2/compiler.h"

#include <array>

#include "ab_media/graph.h"
#include "ab_media/shared_rows.h"

namespace pvl::ab_media::family_v2 {

namespace {

constexpr Mount kPackage = kPackageMount;
constexpr Mount kConfig = kConfigMount;
// The validated datasets, mounted under the names of the ingest nodes they replace.
constexpr Mount kMatching{"ingest_matching", "matching_validation"};
// The first string is the name the script sees, the second the node that supplies the data. A
// script can thus go on reading "ingest_segments" although the rows come from segments_validation.
constexpr Mount kSegments{"ingest_segments", "segments_validation"};
constexpr Mount kDemographics{"ingest_demographics", "demographics_validation"};
// No ingest_audiences node is placed by this family's ingest table; the name survives only as a
// mount.
constexpr Mount kAudiences{"ingest_audiences", "audiences_validation"};

// Embeddings have no validation in kLeaves, so they keep a real ingest node that reads the
// uploaded leaf. Later lists mount it with same(), unlike the four validated datasets.
constexpr Mount kIngestEmbeddings[] = {same("embeddings"), kPackage, kConfig};

// The mounts of the nodes that run the family's own scripts.
struct Mounts {
  // As in family_v0, the row templates find these lists by member name, so a member can't be
  // renamed here alone.
  static constexpr Mount relevant_users[] = {same("ingest_embeddings"), kSegments, kMatching, kPackage};
  // The only list that mounts the audiences. prepare_user_data, user_list_lal, insights and
  // user_list mount the result of compute_overlap instead.
  static constexpr Mount overlap[] = {kMatching, kAudiences, kPackage};
  static constexpr Mount data_attributes[] = {kDemographics, kSegments, kPackage, kConfig};
  static constexpr Mount prepare_user_data[] = {kDemographics,
                                                kSegments,
                                                same("ingest_embeddings"),
                                                same("compute_relevant_users"),
                                                kMatching,
                                                same("compute_overlap"),
                                                kPackage,
                                                kConfig};
  // Works from score_users and lal_audience.json, and does without the matching and embeddings
  // mounts that user_list has.
  static constexpr Mount user_list_lal[] = {same("score_users"),
                                            kDemographics,
                                            kSegments,
                                            same("lal_audience.json"),
                                            same("compute_relevant_users"),
                                            same("compute_overlap"),
                                            kPackage,
                                            kConfig};
  static constexpr Mount insights[] = {same("compute_relevant_users"),
                                       same("compute_overlap"),
                                       kMatching,
                                       kDemographics,
                                       kSegments,
                                       kPackage,
                                       kConfig};
  // The counterpart of user_list_lal for generate_audience.json: it has no score_users mount, but
  // takes the matching and the embeddings directly.
  static constexpr Mount user_list[] = {same("compute_overlap"),
                                        kMatching,
                                        kDemographics,
                                        kSegments,
                                        same("ingest_embeddings"),
                                        kPackage,
                                        same("generate_audience.json"),
                                        same("compute_relevant_users"),
                                        kConfig};
};

// The ingestion nodes after the dataset leaves, in the order of the room; the
// always-present and the feature nodes follow them.
constexpr std::array kIngestNodes = {
    NodeRow{.name = "ingest_embeddings",
            .script = "ab_media/family_v0/ingest_embeddings.py",
            .mounts = kIngestEmbeddings,
            .script_mount = "ingest.py",
            .script_file_suffix = "_script"},
};

// One table serves v2 to v7, so a new row or mount here appears in the rooms of all six versions.
// A version that only needs another script for a node gets it through script_changes in its
// profile.
constexpr auto kNodes = rows::concat(kIngestNodes, rows::always_nodes<"ab_media/family_v2/", Mounts>(),
                                     rows::feature_nodes<"ab_media/family_v2/", Mounts>());

// Every role may run and read the report of the environment's installation.
constexpr GrantRow kEnvironmentGrants[] = {
    {When::Always, Grant::ExecuteCompute, "kx_media_dcr_python_env_report", roles("APOGDQ")},
    {When::Always, Grant::RetrieveComputeResult, "kx_media_dcr_python_env_report", roles("APOGDQ")},
};

// The room's own grants, in pieces that the versions put together; the grants of the
// audience features follow them.
constexpr std::array kRoomOpen = {
    GrantRow{When::Always, Grant::RetrieveDataRoom, {}, kParticipants},
    GrantRow{When::Always, Grant::UpdateDataRoomStatus, {}, roles("APG")},
    GrantRow{When::Always, Grant::RetrievePublishedDatasets, {}, kParticipants},
    GrantRow{When::Always, Grant::ExecuteCompute, "compute_overlap_statistics", kParticipants},
    GrantRow{When::Always, Grant::RetrieveComputeResult, "compute_overlap_statistics", kParticipants},
};
// A publisher's dataset with the report of its validation.
constexpr std::array<GrantRow, 3> validated_dataset(std::string_view leaf, std::string_view report) {
  // The braces are, from the outside, the std::array, its inner array and the first row. For
  // "matching" and "matching_validation_report" this gives LeafCrud on the leaf, then the right to
  // run the report and the right to read its result, all for role P.
  return {{{When::Always, Grant::LeafCrud, leaf, roles("P")},
           {When::Always, Grant::ExecuteCompute, report, roles("P")},
           {When::Always, Grant::RetrieveComputeResult, report, roles("P")}}};
}
// The installation report of a validation's own environment (v2), which the publisher
// reads too.
constexpr std::array<GrantRow, 2> validation_environment(std::string_view report) {
  // Running a report and reading its result are separate grants, so both rows are needed for the
  // report to be of use.
  return {{{When::Always, Grant::ExecuteCompute, report, roles("P")},
           {When::Always, Grant::RetrieveComputeResult, report, roles("P")}}};
}
// A one-row array rather than a bare row, so that it can be joined with the others by
// rows::concat. There is no validation report to grant for this leaf.
constexpr std::array kEmbeddings = {GrantRow{When::Always, Grant::LeafCrud, "embeddings", roles("P")}};

// The publisher's datasets, each validation in its own environment (v2).
constexpr auto kPublisherDatasetsOwnEnvironments =
    rows::concat(validated_dataset("matching", "matching_validation_report"),
                 validation_environment("matching_validation_env_report"),
                 validated_dataset("segments", "segments_validation_report"),
                 validation_environment("segments_validation_env_report"),
                 validated_dataset("demographics", "demographics_validation_report"),
                 validation_environment("demographics_validation_env_report"), kEmbeddings);
// The same with one validation environment shared by the room (v3 on).
constexpr auto kPublisherDatasets =
    rows::concat(validated_dataset("matching", "matching_validation_report"),
                 validated_dataset("segments", "segments_validation_report"),
                 validated_dataset("demographics", "demographics_validation_report"), kEmbeddings);
// Kept as a piece of its own because it follows the publisher's datasets, whose rows differ
// between v2 and the later versions.
constexpr std::array kAuditLog = {GrantRow{When::Always, Grant::RetrieveAuditLog, {}, kParticipants}};
// The room has a single validation environment from v3 on, and its report is open to
// kParticipants, whereas the separate environment reports of v2 go to role P alone.
constexpr std::array kSharedValidationEnvironment = {
    GrantRow{When::Always, Grant::ExecuteCompute, "__validation_python_env_env_report", kParticipants},
    GrantRow{When::Always, Grant::RetrieveComputeResult, "__validation_python_env_env_report", kParticipants},
};
// The two conditions are opposites, so one row applies: roles APG with the download feature, role
// P alone without it.
constexpr std::array kDevelopment = {
    GrantRow{When::Download, Grant::ExecuteDevelopmentCompute, {}, roles("APG")},
    GrantRow{When::NotDownload, Grant::ExecuteDevelopmentCompute, {}, roles("P")},
};
// Whoever uploads the audiences reads their validation report. Up to v3 the data partner
// is also granted an ingestion report these rooms do not place; the grants are kept so
// that the permission lists stay what peers verify.
constexpr std::array kPartnerUploadWithIngestionReport = {
    GrantRow{When::Partner, Grant::ExecuteCompute, "ingest_audiences_report", roles("D")},
    GrantRow{When::Partner, Grant::RetrieveComputeResult, "ingest_audiences_report", roles("D")},
    GrantRow{When::Partner, Grant::ExecuteCompute, "audiences_validation_report", roles("D")},
    GrantRow{When::Partner, Grant::RetrieveComputeResult, "audiences_validation_report", roles("D")},
    GrantRow{When::Partner, Grant::LeafCrud, "audiences", roles("D")},
};
// The list used from v4 on: the one above without its two ingest_audiences_report rows.
constexpr std::array kPartnerUpload = {
    GrantRow{When::Partner, Grant::ExecuteCompute, "audiences_validation_report", roles("D")},
    GrantRow{When::Partner, Grant::RetrieveComputeResult, "audiences_validation_report", roles("D")},
    GrantRow{When::Partner, Grant::LeafCrud, "audiences", roles("D")},
};
// The mirror of kPartnerUpload for rooms without a partner, with role A in place of D. It is the
// same in every version of this family.
constexpr std::array kAdvertiserUpload = {
    GrantRow{When::NotPartner, Grant::ExecuteCompute, "audiences_validation_report", roles("A")},
    GrantRow{When::NotPartner, Grant::RetrieveComputeResult, "audiences_validation_report", roles("A")},
    GrantRow{When::NotPartner, Grant::LeafCrud, "audiences", roles("A")},
};

// The order of the arguments is the order of the rows. Before the feature grants this makes 5 + 16
// + 1 + 2 + 5 + 3 = 32 rows; the 16 are three datasets with five rows each and one row for the
// embeddings.
constexpr auto kGrantsV2 =
    rows::concat(kRoomOpen, kPublisherDatasetsOwnEnvironments, kAuditLog, kDevelopment,
                 kPartnerUploadWithIngestionReport, kAdvertiserUpload, rows::kAudienceFeatureGrants);
// Two rows of environment report per dataset go (16 becomes 10) and the two shared ones come in,
// which leaves 28 rows before the feature grants.
constexpr auto kGrantsV3 =
    rows::concat(kRoomOpen, kPublisherDatasets, kAuditLog, kSharedValidationEnvironment, kDevelopment,
                 kPartnerUploadWithIngestionReport, kAdvertiserUpload, rows::kAudienceFeatureGrants);
// Differs from kGrantsV3 only in the partner's piece, which is two rows shorter: 26 rows before
// the feature grants.
constexpr auto kGrantsV4 =
    rows::concat(kRoomOpen, kPublisherDatasets, kAuditLog, kSharedValidationEnvironment, kDevelopment,
                 kPartnerUpload, kAdvertiserUpload, rows::kAudienceFeatureGrants);

// The four leaves with a validation are the four whose "_validation" nodes are mounted above.
// Removing a validation here would leave those mounts without the node they name.
constexpr LeafRow kLeaves[] = {
    {"audiences", true, true, LeafValidation::UniqueAudienceColumns},
    {"matching", true, true, LeafValidation::Matching},
    {"segments", false, true, LeafValidation::Segments},
    {"demographics", false, true, LeafValidation::Demographics},
    {"embeddings", false, true},
    {"audiences.json", false, false},
};

// Like the script macro of family_v0, this needs a literal argument, and it is undefined after the
// table.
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

// The base of the whole family. The environment requirements, the grants before debug and the two
// flags at the end are not set by the profiles of family_v0; the later versions inherit them
// through the copies.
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
  // The validation and the grants change together: kGrantsV2 names an environment report per
  // dataset, kGrantsV3 the shared one. The archive stays that of v2.
  GraphProfile p = kV2;
  p.validation = &validation::kV9;
  p.grants = kGrantsV3;
  return p;
}();
// v4: a new package; the data partner is no longer granted the ingestion report.
constexpr GraphProfile kV4 = [] {
  // Validation remains the one set for v3.
  GraphProfile p = kV3;
  p.archive = kArchiveV4;
  p.grants = kGrantsV4;
  return p;
}();
using validation::with_validation;
// v5, v6 and v7 each start from kV4, not from one another, so a change made to kV5 alone does not
// reach v6 or v7.
constexpr GraphProfile kV5 = with_validation(kV4, validation::kV10);
constexpr GraphProfile kV6 = with_validation(kV4, validation::kV11);
constexpr GraphProfile kV7 = [] {
  GraphProfile p = with_validation(kV4, validation::kV12);
  p.archive = kArchiveV7;
  // Replaces the inherited list instead of adding to it, so the rows of
  // kRemarketingCheckedActivation no longer apply. A node missing from kV7Scripts falls back to
  // its script in kNodes.
  p.script_changes = kV7Scripts;
  return p;
}();
// Ordered by version without gaps: 7 - 2 + 1 = 6 entries. Raising kLastVersion requires a new
// profile here, because a missing entry would still compile, as a null pointer that the bounds
// check in compile_room does not catch.
constexpr std::array<const GraphProfile*, kLastVersion - kFirstVersion + 1> kProfiles = {&kV2, &kV3, &kV4,
                                                                                         &kV5, &kV6, &kV7};

}  // namespace

// Version 2 becomes index 0 and version 7 index 5. Version 8 gives 6, past the end, and version 1
// wraps round to a huge unsigned number; in both cases at() throws std::out_of_range.
MediaRoom compile_room(std::size_t version, const json::MediaCompute& compute,
                       std::span<const std::string> features, ArchiveLookup archives) {
  return compile_graph(*kProfiles.at(version - kFirstVersion), compute, features, archives);
}

// Shares compile_room with the versioned entry points, so the wire form and the MediaRoom describe
// the same graph.
wire::DataRoom compile(std::size_t version, const json::MediaCompute& compute,
                       std::span<const std::string> features, ArchiveLookup archives) {
  return compile_room(version, compute, features, archives).to_data_room();
}

// Version selects the profile at compile time and is not compared with the alternative that
// `compute` holds, so the caller has to pair them. The unnamed requirements play no part in the
// room.
template <std::size_t Version>
MediaRoom compile_version(const AbMediaCompute& compute, std::span<const std::string> features,
                          const ConsumerRequirements&, ArchiveLookup archives) {
  return compile_room(Version, compute.record(), features, archives);
}

// The template's body is visible only in this source file, so each version called from elsewhere
// must be instantiated here. Leaving one out shows up as an unresolved symbol when linking, not as
// a compile error.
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
// A further version needs its own instantiation after this one, besides its entry in kProfiles.
template MediaRoom compile_version<7>(const AbMediaCompute&, std::span<const std::string>,
                                      const ConsumerRequirements&, ArchiveLookup);

}  // namespace pvl::ab_media::family_v2
