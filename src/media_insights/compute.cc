/*
 * Turns a media compute description and its feature list into a MediaRoom: the room's
 * configuration elements plus the permissions of each participant role. The graph and the grants
 * are laid out as constant tables whose rows carry a condition, and a ComputeProfile per version
 * picks the tables, the package archive and a few behaviours. Build walks the tables of one
 * profile, testing each condition against the switches read from the features, and gathers
 * elements and permissions side by side. Build::nodes() has to run first, because participants()
 * reads the permissions it collected; the elements are moved out last.
 */
#include "media_insights/compute.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/address_index.h"
#include "common/assets.h"
#include "common/base64.h"
#include "common/compile_error.h"
#include "common/compute_elements.h"
#include "common/debug_quote.h"
#include "common/features.h"
#include "common/node_names.h"
#include "common/permissions.h"
#include "json/codec.h"
#include "json/writer.h"
#include "media_insights/features.h"
#include "validation/nodes.h"
#include "wire/messages/attestation.h"
#include "wire/messages/worker_configs.h"

namespace pvl::media_insights {

namespace {

// ---- Names shared by every version ----------------------------------------------------

constexpr std::string_view kConfigNode = "lm_dcr_config.json";
// The archive's node id and the file name it is mounted under differ: this is the id, and
// kArchiveMount is the path that containers see.
constexpr std::string_view kArchiveNode = "kx_media_dcr";
constexpr std::string_view kArchiveMount = "kx_media_dcr.tar.gz";
constexpr std::string_view kRequestedAudienceNode = "requested_audience.json";
constexpr std::string_view kAuthenticationMethodId = "authentication_method";
// Followed by the id of the enclave specification, this forms the element id that nodes placed in
// that enclave refer to.
constexpr std::string_view kAttestationPrefix = "attestation_specification-";
// nodes() compares leaf names with this to decide where the validation nodes go, so it has to
// match the spelling in kLeaves; otherwise the audiences would get no validation nodes for
// ingest_audiences to read.
constexpr std::string_view kAudiences = "audiences";
// Applied in add_python() when both the node's row asks for resources and the profile still has
// memory settings.
constexpr std::uint64_t kContainerMemoryBytes = 2147483648ULL;  // 2 GiB
constexpr float kChunkCacheRatio = 1.0F;

// ---- Conditions ---------------------------------------------------------------------

// When a node, a mount or a group of grants exists.
enum class When : std::uint8_t {
  Always,
  Lookalike,
  Retargeting,
  Insights,
  Audiences,           // lookalike or retargeting
  AdvertiserDownload,  // audiences and the advertiser's audience download
  ModelQuality,        // model performance evaluation and lookalike
  Debug,
  Exclusion,               // exclusion targeting (v3 on)
  RetargetingOrExclusion,  // retargeting or exclusion targeting
};

// Reads the feature list once and keeps the answers as flags, so that nodes, mounts, grants and
// the configuration file of one room agree on what is enabled. For a version without exclusion
// targeting, `exclusion` stays false even if the feature is in the list.
struct Switches {
  bool lookalike = false;
  bool retargeting = false;
  bool insights = false;
  bool debug = false;
  bool hide_absolute_values = false;
  bool rate_limiting = false;
  bool model_quality = false;
  bool data_partner = false;
  bool advertiser_download = false;
  bool exclusion = false;

  // `exclusion_targeting`: the version knows exclusion targeting (earlier versions do not
  // look for its feature).
  Switches(std::span<const std::string> features, bool exclusion_targeting)
      : lookalike(has_feature(features, kEnableLookalike)),
        retargeting(has_feature(features, kEnableRetargeting)),
        insights(has_feature(features, kEnableInsights)),
        debug(has_feature(features, kEnableDebugMode)),
        hide_absolute_values(has_feature(features, kHideAbsoluteValuesFromInsights)),
        rate_limiting(has_feature(features, kEnableRateLimitingOnPublishDataset)),
        model_quality(has_model_evaluation_and_lookalike(features)),
        data_partner(has_feature(features, kEnableDataPartner)),
        advertiser_download(has_feature(features, kEnableAdvertiserAudienceDownload)),
        exclusion(exclusion_targeting && has_feature(features, kEnableExclusionTargeting)) {}

  // The one place where a condition is turned into a yes or no. Nodes, mounts and grants all ask
  // here, which keeps a grant from naming a node that was left out, provided both rows carry
  // matching conditions.
  bool holds(When when) const {
    switch (when) {
      case When::Always:
        return true;
      case When::Lookalike:
        return lookalike;
      case When::Retargeting:
        return retargeting;
      case When::Insights:
        return insights;
      case When::Audiences:
        // Exclusion targeting opens the audiences as well. Before v3 that flag is false, so the
        // test comes down to lookalike or retargeting there.
        return lookalike || retargeting || exclusion;
      case When::AdvertiserDownload:
        return (lookalike || retargeting || exclusion) && advertiser_download;
      case When::ModelQuality:
        return model_quality;
      case When::Debug:
        return debug;
      case When::Exclusion:
        return exclusion;
      case When::RetargetingOrExclusion:
        return retargeting || exclusion;
    }
    // Reached only by a value outside the enumerators; such a row counts as absent.
    return false;
  }
};

// ---- Tables of the graph --------------------------------------------------------------

struct LeafRow {
  // Serves both as the element id and as the node name, and it is the dependency that mounts refer
  // to.
  std::string_view name;
  bool required;
  // Marks a leaf that may be limited; the limit is set only if the rate limiting feature is on
  // too.
  bool rate_limited;
};

// Dataset leaves in room order; the audiences leaf is followed by its validation nodes.
constexpr LeafRow kLeaves[] = {
    {"audiences", true, true},     {"matching", true, true},    {"segments", false, true},
    {"demographics", false, true}, {"embeddings", false, true}, {"activated_audiences.json", false, false},
};

// One dataset and the node that ingests it. A validated dataset is read from its validation node
// instead of from the leaf, and the ingest node then also depends on the validation check.
struct IngestRow {
  std::string_view node;
  std::string_view dataset;
  bool validated;
};

// Ingest of the matching data is not listed because it mounts a second input, the ingested
// audiences; add_ingest_matching() builds it after these rows.
constexpr IngestRow kIngestNodes[] = {
    {"ingest_demographics", "demographics", false},
    {"ingest_segments", "segments", false},
    {"ingest_embeddings", "embeddings", false},
    {"ingest_audiences", "audiences", true},
};

// One file or directory a container sees: `path` is relative to /input, and `dependency` is the id
// of the node whose output appears there. Each mount also becomes a dependency of the container,
// so there is no second list to keep in step.
struct MountRow {
  std::string_view path;
  std::string_view dependency;
  // Rows that give only a path and a dependency are mounted unconditionally. If the dependency is
  // itself a conditional node, either this condition or that of the mounting node has to imply it.
  When when = When::Always;
};

// The package and the configuration file are nodes that nodes() adds to every room, so these two
// mounts need no condition.
constexpr MountRow kPackage{kArchiveMount, kArchiveNode};
constexpr MountRow kConfig{kConfigNode, kConfigNode};

// A Python node: its script node (name + "_script.py") is mounted first under
// `script_mount`, then `mounts` and `more_mounts` in order, each only when its condition
// holds.
struct PythonRow {
  // Also names the script asset to look up and the script node, \"<name>_script.py\".
  std::string_view name;
  When when;
  // Decides both the mount path of the script and the command: \"view.py\" here makes the
  // container run \"python3 /input/view.py\".
  std::string_view script_mount;
  // A span over one of the constant arrays below. The row does not own the mounts, so whatever it
  // points to needs static lifetime.
  std::span<const MountRow> mounts;
  // Asks for the memory minimum and the chunk cache ratio; it has no effect in a profile whose
  // memory_settings is false.
  bool with_resources;
  // A second group lets two nodes share a tail of mounts while their first mounts differ, as the
  // two audience user lists do. It is empty unless given.
  std::span<const MountRow> more_mounts{};
};

constexpr MountRow kRelevantUsersMounts[] = {
    {"ingest_embeddings", "ingest_embeddings"}, {"ingest_segments", "ingest_segments"}, kPackage, kConfig};
constexpr MountRow kOverlapBasicMounts[] = {
    {"ingest_matching", "ingest_matching"}, {"ingest_audiences", "ingest_audiences"}, kPackage, kConfig};
constexpr MountRow kOverlapStatisticsMounts[] = {{"overlap_basic", "overlap_basic"}, kPackage, kConfig};
// The ingest nodes, compute_relevant_users and overlap_basic are in every room, so a lookalike
// room can mount them here without conditions.
constexpr MountRow kTrainingDataMounts[] = {{"ingest_demographics", "ingest_demographics"},
                                            {"ingest_segments", "ingest_segments"},
                                            {"ingest_embeddings", "ingest_embeddings"},
                                            {"compute_relevant_users", "compute_relevant_users"},
                                            {"ingest_matching", "ingest_matching"},
                                            {"overlap_basic", "overlap_basic"},
                                            kPackage,
                                            kConfig};
// From v3 on, score_users_for_model_evaluation uses these same mounts, so a change here reaches
// both scoring nodes.
constexpr MountRow kScoreUsersMounts[] = {
    {"prepare_training_data", "prepare_training_data"}, kPackage, kConfig};
constexpr MountRow kPersistLookalikeMounts[] = {{"activated_audiences.json", "activated_audiences.json"},
                                                {"score_users", "score_users"},
                                                kPackage,
                                                kConfig};
constexpr MountRow kInsightsMounts[] = {{"compute_relevant_users", "compute_relevant_users"},
                                        {"overlap_basic", "overlap_basic"},
                                        {"ingest_audiences", "ingest_audiences"},
                                        {"ingest_matching", "ingest_matching"},
                                        {"ingest_demographics", "ingest_demographics"},
                                        {"ingest_segments", "ingest_segments"},
                                        kPackage,
                                        kConfig};
constexpr MountRow kAdvertiserAudiencesMounts[] = {
    {"activated_audiences.json", "activated_audiences.json"},
    {"compute_available_audiences", "compute_available_audiences"},
    kConfig};
constexpr MountRow kPublisherAudiencesMounts[] = {{"activated_audiences.json", "activated_audiences.json"},
                                                  kConfig};
// score_users exists only with lookalike, so its mount carries the same condition; without it the
// node would depend on something absent in a room with retargeting alone. overlap_basic always
// exists but is mounted only for retargeting. With retargeting alone the container gets run.py,
// overlap_basic, the package and the configuration, in that order.
constexpr MountRow kAvailableAudiencesMounts[] = {{"overlap_basic", "overlap_basic", When::Retargeting},
                                                  {"score_users", "score_users", When::Lookalike},
                                                  kPackage,
                                                  kConfig};
// The audience user lists: the list of activated audiences they read, then the rest.
constexpr MountRow kActivatedAudiences[] = {{"activated_audiences.json", "activated_audiences.json"}};
// The advertiser's user list starts from the output of get_audiences_for_advertiser, where the
// publisher's one starts from the raw list of activated audiences.
constexpr MountRow kAdvertiserAudiencesOutput[] = {
    {"get_audiences_for_advertiser", "get_audiences_for_advertiser"}};
// Mounted after the first group of a user list row. persist_lookalike_audience_users is itself a
// lookalike node, hence the condition on its mount.
constexpr MountRow kUserListMounts[] = {
    {kRequestedAudienceNode, kRequestedAudienceNode},
    kPackage,
    kConfig,
    {"persist_lookalike_audience_users", "persist_lookalike_audience_users", When::Lookalike},
    {"overlap_basic", "overlap_basic", When::Retargeting}};

constexpr std::string_view kAudienceUserList = "get_audience_user_list";

// This row and the ones after it have names because both kPythonNodes and kPythonNodesV3 take them
// over unchanged. An edit here therefore affects all versions; a change for some versions needs a
// row of its own, as compute_available_audiences has.
constexpr PythonRow kRelevantUsers{"compute_relevant_users", When::Always, "run.py", kRelevantUsersMounts,
                                   true};
constexpr PythonRow kOverlapBasic{"overlap_basic", When::Always, "run.py", kOverlapBasicMounts, true};
constexpr PythonRow kOverlapStatistics{"compute_overlap_statistics", When::Always, "run.py",
                                       kOverlapStatisticsMounts, true};
constexpr PythonRow kTrainingData{"prepare_training_data", When::Lookalike, "run.py", kTrainingDataMounts,
                                  true};
// No resource settings: unlike the preparation of the training data before it, scoring leaves the
// memory minimum and cache ratio unset in every version.
constexpr PythonRow kScoreUsers{"score_users", When::Lookalike, "run.py", kScoreUsersMounts, false};
constexpr PythonRow kPersistLookalike{"persist_lookalike_audience_users", When::Lookalike, "run.py",
                                      kPersistLookalikeMounts, false};
constexpr PythonRow kInsights{"compute_insights", When::Insights, "run.py", kInsightsMounts, true};
// Depends on compute_available_audiences, whose row stands later in the node tables. Room order is
// thus not dependency order, and nothing here may assume that a node's inputs were added before
// it.
constexpr PythonRow kAdvertiserAudiences{"get_audiences_for_advertiser", When::Audiences, "run.py",
                                         kAdvertiserAudiencesMounts, false};
constexpr PythonRow kPublisherAudiences{"get_audiences_for_publisher", When::Audiences, "view.py",
                                        kPublisherAudiencesMounts, false};

// The Python nodes of v0 to v2, in room order.
constexpr PythonRow kPythonNodes[] = {
    kRelevantUsers,
    kOverlapBasic,
    kOverlapStatistics,
    kTrainingData,
    kScoreUsers,
    kPersistLookalike,
    kInsights,
    kAdvertiserAudiences,
    kPublisherAudiences,
    {"compute_available_audiences", When::Audiences, "run.py", kAvailableAudiencesMounts, false},
    {kAudienceUserList, When::Audiences, "run.py", kActivatedAudiences, false, kUserListMounts},
};

// The advertiser's on-demand audience user list (v2): right after the publisher's one.
constexpr PythonRow kAdvertiserUserList{"get_audience_user_list_for_advertiser",
                                        When::AdvertiserDownload,
                                        "run.py",
                                        kAdvertiserAudiencesOutput,
                                        false,
                                        kUserListMounts};

// The score_users mount has no condition of its own, so the report may exist only in rooms that
// have lookalike; the ModelQuality condition has to keep implying that.
constexpr MountRow kModelQualityMounts[] = {{"score_users", "score_users"}, kPackage, kConfig};
constexpr PythonRow kModelQuality{"retrieve_model_quality_report", When::ModelQuality, "run.py",
                                  kModelQualityMounts, false};

// v3 on: exclusion targeting opens the audiences too; the available audiences read the
// matching for it, and the user lists take the matching always and the overlap for either
// kind of targeting. Models are also scored apart for their evaluation.
constexpr MountRow kAvailableAudiencesMountsV3[] = {
    {"score_users", "score_users", When::Lookalike},
    {"ingest_matching", "ingest_matching", When::Exclusion},
    kPackage,
    kConfig,
    {"overlap_basic", "overlap_basic", When::RetargetingOrExclusion}};
// With exclusion targeting as the only audience feature, the publisher's user list mounts run.py,
// activated_audiences.json, requested_audience.json, the package, the configuration,
// ingest_matching and overlap_basic. The lookalike users drop out.
constexpr MountRow kUserListMountsV3[] = {
    {kRequestedAudienceNode, kRequestedAudienceNode},
    kPackage,
    kConfig,
    {"ingest_matching", "ingest_matching"},
    {"persist_lookalike_audience_users", "persist_lookalike_audience_users", When::Lookalike},
    {"overlap_basic", "overlap_basic", When::RetargetingOrExclusion}};

// The extra scoring node depends on lookalike, not on the model-quality condition, so it is also
// present in lookalike rooms that have no quality report.
constexpr PythonRow kPythonNodesV3[] = {
    kRelevantUsers,
    kOverlapBasic,
    kOverlapStatistics,
    kTrainingData,
    kScoreUsers,
    {"score_users_for_model_evaluation", When::Lookalike, "run.py", kScoreUsersMounts, false},
    kPersistLookalike,
    kInsights,
    kAdvertiserAudiences,
    kPublisherAudiences,
    {"compute_available_audiences", When::Audiences, "run.py", kAvailableAudiencesMountsV3, false},
    {kAudienceUserList, When::Audiences, "run.py", kActivatedAudiences, false, kUserListMountsV3},
};
constexpr PythonRow kAdvertiserUserListV3{"get_audience_user_list_for_advertiser",
                                          When::AdvertiserDownload,
                                          "run.py",
                                          kAdvertiserAudiencesOutput,
                                          false,
                                          kUserListMountsV3};

// Needs score_users_for_model_evaluation, a node that only kPythonNodesV3 creates. A profile using
// this report must therefore use that node table as well.
constexpr MountRow kModelQualityMountsV3[] = {
    {"score_users", "score_users"},
    {"score_users_for_model_evaluation", "score_users_for_model_evaluation"},
    kPackage,
    kConfig};
constexpr PythonRow kModelQualityV3{"retrieve_model_quality_report", When::ModelQuality, "run.py",
                                    kModelQualityMountsV3, false};

// ---- Grants ---------------------------------------------------------------------------

// A feature that hands a grant row to other roles.
enum class Switch : std::uint8_t { None, DataPartner, AdvertiserDownload };

// Hands one permission to a set of roles when the condition holds. The order of the rows matters
// for the output: each role's permissions are listed in the order in which they are granted.
struct GrantRow {
  // Has to be at least as strict as the condition of the target node, or the room would hold a
  // permission for a node that does not exist.
  When when;
  Grant grant;
  // The id of the node the grant is about; it is empty for grants on the room as a whole, such as
  // the audit log.
  std::string_view target;
  RoleSet roles;
  Switch switch_on = Switch::None;
  // Takes the place of `roles` when the switch is on, and is not added to it. In v2 the audiences
  // leaf belongs to {A}; with a data partner it belongs to {D} alone, and the advertiser no longer
  // has it. A role that should keep the grant has to be repeated here.
  RoleSet switched_roles{};
};

// Folds the list into a set at compile time. with() returns the extended set, so its result has to
// be assigned back. An empty list gives an empty set.
constexpr RoleSet roles(std::initializer_list<Role> list) {
  RoleSet set;
  for (Role role : list) set = set.with(role);
  return set;
}

// Shorthands for the grant tables. A is the advertiser, and the agency is G.
constexpr Role A = Role::Advertiser;
constexpr Role P = Role::Publisher;
constexpr Role O = Role::Observer;
constexpr Role G = Role::Agency;
constexpr Role D = Role::DataPartner;
constexpr Role M = Role::ModelQuality;

constexpr RoleSet kApog = roles({A, P, O, G});
// Includes the data partner even for rooms that have none. Those permissions are collected, but
// participants() adds no such role unless the feature is on, so they do not reach the room.
constexpr RoleSet kApogd = roles({A, P, O, G, D});

// Compute versions v0 and v1.
constexpr GrantRow kGrantsV0[] = {
    {When::Always, Grant::RetrieveDataRoom, "", kApog},
    {When::Always, Grant::RetrievePublishedDatasets, "", kApog},
    {When::Always, Grant::UpdateDataRoomStatus, "", roles({A, P, G})},
    {When::Always, Grant::ExecuteCompute, "compute_overlap_statistics", kApog},
    {When::Always, Grant::RetrieveComputeResult, "compute_overlap_statistics", kApog},
    {When::Always, Grant::LeafCrud, "audiences", roles({A})},
    {When::Always, Grant::ExecuteCompute, "audiences_validation_report", roles({A})},
    {When::Always, Grant::RetrieveComputeResult, "audiences_validation_report", roles({A})},
    {When::Always, Grant::LeafCrud, "matching", roles({P})},
    {When::Always, Grant::LeafCrud, "segments", roles({P})},
    {When::Always, Grant::LeafCrud, "demographics", roles({P})},
    {When::Always, Grant::LeafCrud, "embeddings", roles({P})},
    {When::Always, Grant::ExecuteCompute, "ingest_audiences_report", roles({A, G})},
    {When::Always, Grant::RetrieveComputeResult, "ingest_audiences_report", roles({A, G})},
    {When::Always, Grant::RetrieveAuditLog, "", kApog},
    {When::Always, Grant::ExecuteDevelopmentCompute, "", roles({P})},
    {When::Insights, Grant::ExecuteCompute, "compute_insights", kApog},
    {When::Insights, Grant::RetrieveComputeResult, "compute_insights", kApog},
    {When::Audiences, Grant::ExecuteCompute, "get_audiences_for_publisher", roles({P})},
    {When::Audiences, Grant::RetrieveComputeResult, "get_audiences_for_publisher", roles({P})},
    {When::Audiences, Grant::LeafCrud, "activated_audiences.json", roles({A, G})},
    {When::Audiences, Grant::ExecuteCompute, "compute_available_audiences", kApog},
    {When::Audiences, Grant::RetrieveComputeResult, "compute_available_audiences", roles({A, G})},
    {When::Audiences, Grant::ExecuteCompute, "get_audiences_for_advertiser", roles({A, G})},
    {When::Audiences, Grant::RetrieveComputeResult, "get_audiences_for_advertiser", roles({A, G})},
    {When::Audiences, Grant::ExecuteCompute, "get_audience_user_list", roles({P})},
    {When::Audiences, Grant::RetrieveComputeResult, "get_audience_user_list", roles({P})},
};
// Kept apart from kGrantsV0 so that a version can exchange the report's audience without repeating
// the whole grant table, as v3 does.
constexpr GrantRow kModelQualityGrantsV0[] = {
    {When::ModelQuality, Grant::ExecuteCompute, "retrieve_model_quality_report", kApog},
    {When::ModelQuality, Grant::RetrieveComputeResult, "retrieve_model_quality_report", kApog},
};

// Compute version v2: five roles; the audiences dataset goes to the data partner when
// the room has one, development computations to advertisers and agencies too when the
// advertiser may download audiences.
constexpr GrantRow kGrantsV2[] = {
    {When::Always, Grant::RetrieveDataRoom, "", kApogd},
    {When::Always, Grant::UpdateDataRoomStatus, "", roles({A, P, G})},
    {When::Always, Grant::RetrievePublishedDatasets, "", kApogd},
    {When::Always, Grant::ExecuteCompute, "compute_overlap_statistics", kApogd},
    {When::Always, Grant::RetrieveComputeResult, "compute_overlap_statistics", kApogd},
    {When::Always, Grant::LeafCrud, "matching", roles({P})},
    {When::Always, Grant::LeafCrud, "segments", roles({P})},
    {When::Always, Grant::LeafCrud, "demographics", roles({P})},
    {When::Always, Grant::LeafCrud, "embeddings", roles({P})},
    {When::Always, Grant::RetrieveAuditLog, "", kApogd},
    {When::Always, Grant::ExecuteDevelopmentCompute, "", roles({P}), Switch::AdvertiserDownload,
     roles({A, P, G})},
    {When::Always, Grant::ExecuteCompute, "ingest_audiences_report", roles({A}), Switch::DataPartner,
     roles({D})},
    {When::Always, Grant::RetrieveComputeResult, "ingest_audiences_report", roles({A}), Switch::DataPartner,
     roles({D})},
    {When::Always, Grant::ExecuteCompute, "audiences_validation_report", roles({A}), Switch::DataPartner,
     roles({D})},
    {When::Always, Grant::RetrieveComputeResult, "audiences_validation_report", roles({A}),
     Switch::DataPartner, roles({D})},
    {When::Always, Grant::LeafCrud, "audiences", roles({A}), Switch::DataPartner, roles({D})},
    {When::Insights, Grant::ExecuteCompute, "compute_insights", kApogd},
    {When::Insights, Grant::RetrieveComputeResult, "compute_insights", kApog},
    {When::Audiences, Grant::ExecuteCompute, "get_audiences_for_publisher", roles({P})},
    {When::Audiences, Grant::RetrieveComputeResult, "get_audiences_for_publisher", roles({P})},
    {When::Audiences, Grant::ExecuteCompute, "get_audience_user_list", roles({P})},
    {When::Audiences, Grant::RetrieveComputeResult, "get_audience_user_list", roles({P})},
    {When::Audiences, Grant::ExecuteCompute, "compute_available_audiences", kApogd},
    {When::Audiences, Grant::RetrieveComputeResult, "compute_available_audiences", roles({A, G})},
    {When::Audiences, Grant::ExecuteCompute, "get_audiences_for_advertiser", kApogd},
    {When::Audiences, Grant::RetrieveComputeResult, "get_audiences_for_advertiser", roles({A, O, G})},
    {When::Audiences, Grant::LeafCrud, "activated_audiences.json", roles({A, G})},
    {When::AdvertiserDownload, Grant::ExecuteCompute, "get_audience_user_list_for_advertiser", roles({A, G})},
    {When::AdvertiserDownload, Grant::RetrieveComputeResult, "get_audience_user_list_for_advertiser",
     roles({A, G})},
};
// The data partner may run the report but not retrieve its result: the first row uses kApogd and
// the second kApog. compute_insights is split the same way in kGrantsV2.
constexpr GrantRow kModelQualityGrantsV2[] = {
    {When::ModelQuality, Grant::ExecuteCompute, "retrieve_model_quality_report", kApogd},
    {When::ModelQuality, Grant::RetrieveComputeResult, "retrieve_model_quality_report", kApog},
};

// v3 on: the grants of v2 (the audiences rows also open with exclusion targeting), and the
// model-quality report goes to the model-quality participant alone, with what it needs to
// see the room.
constexpr GrantRow kModelQualityGrantsV3[] = {
    {When::ModelQuality, Grant::ExecuteCompute, "retrieve_model_quality_report", roles({M})},
    {When::ModelQuality, Grant::RetrieveComputeResult, "retrieve_model_quality_report", roles({M})},
    {When::ModelQuality, Grant::RetrieveDataRoom, "", roles({M})},
    {When::ModelQuality, Grant::RetrievePublishedDatasets, "", roles({M})},
};

// ---- Profiles -------------------------------------------------------------------------

// The participant roles in the order of their user-permission elements.
struct RoleRow {
  // Also the index into Build's permission lists, by its enum value and not by its position in
  // kRoleOrder.
  Role role;
  std::string_view prefix;
};
// participants() pairs the first four rows by position with the advertiser, publisher, observer
// and agency address lists, and takes row 4 for the data partner and row 5 for model quality.
// Moving a row without changing that code would give one role's permissions to another role's
// addresses.
constexpr RoleRow kRoleOrder[] = {
    {Role::Advertiser, "permission_advertiser_"},    {Role::Publisher, "permission_publisher_"},
    {Role::Observer, "permission_observer_"},        {Role::Agency, "permission_agency_"},
    {Role::DataPartner, "permission_data_partner_"}, {Role::ModelQuality, "permission_korvantix_"},
};

// Everything that differs between compute versions. The build code asks these fields and does not
// compare version numbers, except when it looks for scripts. Later versions are made by copying an
// earlier profile, so a new field takes the predecessor's value unless it is overridden.
struct ComputeProfile {
  // Appears in the messages about missing assets; the choice of scripts rests on `number`, so the
  // two have to be changed together.
  std::string_view version;
  // How many roles the version knows. Four shuts out the data partner even if the feature is on,
  // and only Six lets in the model-quality participant.
  RoleWidth width;
  // The configuration file carries "hideAbsoluteValuesFromInsights" (v1 on).
  bool hide_absolute_values_key;
  // The version's number, which selects its scripts, and its package archive.
  int number;
  // The asset's name, not its bytes. It is looked up while building, so an archive that is absent
  // shows up as a CompileError for the versions that use it.
  std::string_view archive;
  // The grants in order; the model-quality report's come last.
  std::span<const GrantRow> grants;
  std::span<const GrantRow> model_quality_grants;
  // The Python nodes in room order, then the advertiser's on-demand audience user list
  // (v2 on; none before) and the model-quality report.
  std::span<const PythonRow> python_nodes;
  // Null means that the version has no such node; nodes() tests for that before reading the row.
  const PythonRow* advertiser_user_list;
  // Must point to a row in every profile, since nodes() reads its condition without testing for
  // null.
  const PythonRow* model_quality;
  // Exclusion targeting is known: tested among the features and written to the
  // configuration file as "enableExclusionTargeting" (v3 on).
  bool exclusion_targeting;
  // The heavy Python nodes ask for 2 GiB and the chunk cache ratio (up to v3).
  bool memory_settings;
  // The audiences validation writes its dataset as Parquet (v4 on).
  bool parquet_validation;
};

// Computes v0 to v2 carry one build of the analytics package: it offers what each of
// them calls (the hiding of absolute values that v1 passes on, the published-audience
// check of v2's user list), so the archive is stored once.
constexpr std::string_view kSharedArchive = "archives/media_insights/kx_media_dcr_v0.tar.gz";

// The root of the chain of profiles: every later one starts as a copy of its predecessor, so a
// change to a field here carries on to each version up to the first that sets the field itself.
constexpr ComputeProfile kComputeV0{.version = "v0",
                                    .width = RoleWidth::Four,
                                    .hide_absolute_values_key = false,
                                    .number = 0,
                                    .archive = kSharedArchive,
                                    .grants = kGrantsV0,
                                    .model_quality_grants = kModelQualityGrantsV0,
                                    .python_nodes = kPythonNodes,
                                    .advertiser_user_list = nullptr,
                                    .model_quality = &kModelQuality,
                                    .exclusion_targeting = false,
                                    .memory_settings = true,
                                    .parquet_validation = false};
constexpr ComputeProfile kComputeV1 = [] {
  // Copies v0 and changes three fields in a lambda that is run on the spot, which lets the result
  // remain a compile-time constant. Graph, grants and archive are those of v0.
  ComputeProfile profile = kComputeV0;
  profile.version = "v1";
  profile.hide_absolute_values_key = true;
  profile.number = 1;
  return profile;
}();
constexpr ComputeProfile kComputeV2 = [] {
  // The node table, the report row and the archive still come from v0. Width and grants change
  // together, because the v2 grants hand rights to the data partner, a role that a width of Four
  // would never admit.
  ComputeProfile profile = kComputeV1;
  profile.version = "v2";
  profile.width = RoleWidth::Five;
  profile.number = 2;
  profile.grants = kGrantsV2;
  profile.model_quality_grants = kModelQualityGrantsV2;
  profile.advertiser_user_list = &kAdvertiserUserList;
  return profile;
}();
// v3: exclusion targeting, the model-quality participant, models scored apart for their
// evaluation, and a package of its own.
constexpr ComputeProfile kComputeV3 = [] {
  ComputeProfile profile = kComputeV2;
  profile.version = "v3";
  profile.width = RoleWidth::Six;
  profile.number = 3;
  profile.archive = "archives/media_insights/kx_media_dcr_v3.tar.gz";
  // Only the report's grants are exchanged; `grants` remains kGrantsV2. Its audiences rows open
  // with exclusion targeting through the condition itself.
  profile.model_quality_grants = kModelQualityGrantsV3;
  // The node table, the user list and the report row have to move to their v3 forms together,
  // since the v3 report mounts the extra scoring node that this table brings.
  profile.python_nodes = kPythonNodesV3;
  profile.advertiser_user_list = &kAdvertiserUserListV3;
  profile.model_quality = &kModelQualityV3;
  profile.exclusion_targeting = true;
  return profile;
}();
// v4: the graph of v3 with the Spark scripts and package, which size their own memory,
// over audiences validated into Parquet.
constexpr ComputeProfile kComputeV4 = [] {
  ComputeProfile profile = kComputeV3;
  profile.version = "v4";
  profile.number = 4;
  profile.archive = "archives/media_insights/kx_media_dcr_v4.tar.gz";
  // Switches off the memory minimum and the cache ratio for the whole version, including the
  // ingest nodes and every row that has with_resources set.
  profile.memory_settings = false;
  profile.parquet_validation = true;
  return profile;
}();
// v5: the graph and scripts of v4 with a package of its own.
constexpr ComputeProfile kComputeV5 = [] {
  ComputeProfile profile = kComputeV4;
  profile.version = "v5";
  // Scripts are searched from this number downwards, so v5 picks up a \"_v4\" script wherever no
  // \"_v5\" one is stored.
  profile.number = 5;
  profile.archive = "archives/media_insights/kx_media_dcr_v5.tar.gz";
  return profile;
}();

// ---- The build --------------------------------------------------------------------------

wire::ConfigurationElement attestation_element(std::string id, const json::EnclaveSpecificationV0& spec) {
  // Decodes in two steps, base64 to bytes and then a length-delimited message. Each step has its
  // own try block because the messages differ: a base64 failure gets an explanatory prefix, while
  // a failure to decode the message passes on its own text. Either way the caller sees a
  // CompileError.
  std::string bytes;
  try {
    bytes = base64_decode(spec.attestation_proto_base64);
  } catch (const Error& error) {
    throw CompileError("Failed to decode attestation specification: " + error.message());
  }
  wire::AttestationSpecification attestation;
  try {
    attestation = wire::decode_length_delimited<wire::AttestationSpecification>(bytes);
  } catch (const Error& error) {
    throw CompileError(error.message());
  }
  return wire::ConfigurationElement{.id = std::move(id), .element = std::move(attestation)};
}

// Finds an asset that the version cannot do without. A missing one gives, for example, \"The
// package archive of media insights compute v3 is not available yet\". The returned view refers to
// the asset's bytes and makes no copy.
std::string_view required_asset(std::string_view name, std::string_view what, std::string_view version) {
  const std::optional<std::string_view> bytes = assets::find(name);
  if (!bytes.has_value()) {
    throw CompileError("The " + std::string(what) + " of media insights compute " + std::string(version) +
                       " is not available yet");
  }
  return *bytes;
}

// A script is stored once by content under assets/media_insights/: "<node>_vK.py" is the
// script that version K introduced, "<node>.py" the one of every version before the first
// such K. A version takes the script of the newest K not above its own number.
std::string_view script_asset(std::string_view node, int number, std::string_view version) {
  const std::string stem = "media_insights/" + std::string(node);
  // Suppose a node has \"_v3.py\" and a plain \".py\". For number 4 the loop misses at 4 and
  // returns at 3; for number 2 it misses at 2, 1 and 0 and falls through to the plain script.
  // Storing a new \"_vK\" file thus changes version K and those after it, up to the next stored K.
  for (int k = number; k >= 0; --k) {
    if (auto bytes = assets::find(stem + "_v" + std::to_string(k) + ".py")) return *bytes;
  }
  // The misses in the loop are normal and stay silent; only the absence of this last candidate is
  // an error.
  return required_asset(stem + ".py", "script of " + std::string(node), version);
}

// Builds one room, once. nodes() fills the elements and, per role, the permissions; participants()
// then joins the permissions with the address lists, and elements() gives the elements away.
// Calling nodes() twice would append everything a second time.
class Build {
 public:
  // Keeps references to the profile and the compute, so both have to outlive the object.
  Build(const ComputeProfile& profile, const json::MediaCompute& compute,
        std::span<const std::string> features)
      : profile_(profile),
        compute_(compute),
        on_(features, profile.exclusion_targeting),
        driver_id_(std::string(kAttestationPrefix) + compute.driver_enclave_specification.id),
        python_id_(std::string(kAttestationPrefix) + compute.python_enclave_specification.id),
        driver_{driver_id_, compute.driver_enclave_specification.worker_protocol},
        python_{python_id_, compute.python_enclave_specification.worker_protocol} {}

  // Declaring these also leaves the class without implicit move operations, so a Build stays where
  // it was constructed.
  Build(const Build&) = delete;
  Build& operator=(const Build&) = delete;

  void nodes();
  // Callable only on an rvalue, marking the end of the build. It leaves elements_ untouched, which
  // is why elements() can still be called after it.
  std::vector<ParticipantRole> participants() &&;
  std::vector<wire::ConfigurationElement> elements() && { return std::move(elements_); }

 private:
  std::string_view script_bytes(std::string_view node) const {
    return script_asset(node, profile_.number, profile_.version);
  }

  // Static content is placed in the driver enclave, while the containers go to the Python one.
  void add_static(std::string_view name, std::string_view content) {
    elements_.push_back(static_content_element(name, content, driver_));
  }

  // Adds a container running one script. The dependencies are the mounts in order, followed by the
  // extra ones, which the container waits on without seeing a file from them.
  void add_python(std::string_view name, std::vector<wire::ContainerMount> mounts,
                  std::vector<std::string> extra_dependencies, std::string_view script_path,
                  bool with_resources) {
    // Remembered so that a debug room can later add a log node and a timer report node for each
    // Python container.
    python_node_names_.emplace_back(name);
    std::vector<std::string> dependencies;
    dependencies.reserve(mounts.size() + extra_dependencies.size());
    // The dependency names are copied before the mounts are moved into the task; the other way
    // round this loop would find nothing reliable to read.
    for (const auto& mount : mounts) dependencies.push_back(mount.dependency);
    for (auto& dependency : extra_dependencies) dependencies.push_back(std::move(dependency));
    wire::ContainerTask task{.command = {"python3", std::string(script_path)},
                             .mounts = std::move(mounts),
                             .output_path = std::string(kContainerOutputPath),
                             .enable_logs_on_error = on_.debug,
                             .enable_logs_on_success = on_.debug,
                             .minimum_container_memory_size = {},
                             .extra_chunk_cache_size_to_available_memory_ratio = {},
                             .scope = {}};
    // Both have to agree: the row says that the node is heavy, the profile that the version sets
    // memory at all. Otherwise the two fields stay empty.
    if (with_resources && profile_.memory_settings) {
      task.minimum_container_memory_size = kContainerMemoryBytes;
      task.extra_chunk_cache_size_to_available_memory_ratio = kChunkCacheRatio;
    }
    elements_.push_back(container_element(name, task, std::move(dependencies), python_));
  }

  // A container that copies files of `upstream` without Python: both log flags on, no
  // resource settings, not listed among the Python nodes.
  void add_copy(std::string name, std::vector<std::string> command, std::string_view upstream) {
    // The single mount is always called \"upstream\", so commands read from /input/upstream
    // whatever the source node is.
    wire::ContainerTask task{
        .command = std::move(command),
        .mounts = {wire::ContainerMount{.path = "upstream", .dependency = std::string(upstream)}},
        .output_path = std::string(kContainerOutputPath),
        .enable_logs_on_error = true,
        .enable_logs_on_success = true,
        .minimum_container_memory_size = {},
        .extra_chunk_cache_size_to_available_memory_ratio = {},
        .scope = {}};
    elements_.push_back(container_element(name, task, {std::string(upstream)}, python_));
  }

  // A required input that is supplied when a computation is requested, without a rate limit.
  void add_parameter(std::string_view name) {
    elements_.push_back(wire::ConfigurationElement{
        .id = std::string(name),
        .element = wire::ComputeNode{.node_name = std::string(name),
                                     .node = wire::ComputeNodeParameter{.is_required = true},
                                     .rate_limiting = {}}});
  }

  void add_leaf(const LeafRow& leaf) {
    std::optional<wire::RateLimitingConfig> rate_limiting;
    // Takes both the table's mark and the feature. activated_audiences.json is not marked, so it
    // stays unlimited even when the feature is on; the five dataset leaves then share the same
    // window and count from the compute.
    if (leaf.rate_limited && on_.rate_limiting) {
      rate_limiting = wire::RateLimitingConfig{
          .method = wire::WindowRateLimitingConfig{
              .time_window_seconds = compute_.rate_limit_publish_data_window_seconds,
              .num_max_executions = compute_.rate_limit_publish_data_num_per_window}};
    }
    elements_.push_back(wire::ConfigurationElement{
        .id = std::string(leaf.name),
        .element = wire::ComputeNode{.node_name = std::string(leaf.name),
                                     .node = wire::ComputeNodeLeaf{.is_required = leaf.required},
                                     .rate_limiting = std::move(rate_limiting)}});
  }

  // Turns a table row into a script node followed by the container that runs it. The caller has
  // already checked the row's own condition; this method checks those of its mounts.
  void add_script_node(const PythonRow& row) {
    // The ending is \"_script.py\" here but \"_script\" for the ingest nodes. These are ids in the
    // finished room, so the two forms are not interchangeable.
    const std::string script_node = std::string(row.name) + "_script.py";
    add_static(script_node, script_bytes(row.name));
    // Both audience user lists take the requested audience as a parameter node of their own.
    if (row.name == kAudienceUserList || row.name == kAdvertiserUserList.name)
      add_parameter(kRequestedAudienceNode);
    std::vector<wire::ContainerMount> mounts;
    mounts.push_back(wire::ContainerMount{.path = std::string(row.script_mount), .dependency = script_node});
    for (const std::span<const MountRow> rows : {row.mounts, row.more_mounts}) {
      for (const MountRow& mount : rows) {
        // A skipped mount also disappears from the dependencies, because add_python() derives them
        // from this list.
        if (!on_.holds(mount.when)) continue;
        mounts.push_back(wire::ContainerMount{.path = std::string(mount.path),
                                              .dependency = std::string(mount.dependency)});
      }
    }
    add_python(row.name, std::move(mounts), {}, "/input/" + std::string(row.script_mount),
               row.with_resources);
  }

  // Every ingest script is mounted as ingest.py, and its input under the dataset's own name,
  // whether that input is the leaf or the validated output. The script therefore need not know
  // which one it reads.
  void add_ingest(const IngestRow& row) {
    const std::string script_node = std::string(row.node) + "_script";
    add_static(script_node, script_bytes(row.node));
    // For \"demographics\" the source is the leaf itself. For \"audiences\" the path stays
    // \"audiences\" but the source is the validation node.
    std::string input = row.validated ? validation_node_name(row.dataset) : std::string(row.dataset);
    std::vector<std::string> extra;
    // Ties the ingest to the outcome of the check although no file of the check is mounted.
    if (row.validated) extra.push_back(validation_check_node_name(row.dataset));
    add_python(
        row.node,
        {wire::ContainerMount{.path = "ingest.py", .dependency = script_node},
         wire::ContainerMount{.path = std::string(row.dataset), .dependency = std::move(input)},
         wire::ContainerMount{.path = std::string(kArchiveMount), .dependency = std::string(kArchiveNode)},
         wire::ContainerMount{.path = std::string(kConfigNode), .dependency = std::string(kConfigNode)}},
        std::move(extra), "/input/ingest.py", true);
  }

  // The matching leaf has no validation nodes and is mounted directly. The output of
  // ingest_audiences is mounted beside it, so the matching data is ingested after the audiences.
  void add_ingest_matching() {
    add_static("ingest_matching_script", script_bytes("ingest_matching"));
    add_python(
        "ingest_matching",
        {wire::ContainerMount{.path = "ingest.py", .dependency = "ingest_matching_script"},
         wire::ContainerMount{.path = "ingest_audiences", .dependency = "ingest_audiences"},
         wire::ContainerMount{.path = "matching", .dependency = "matching"},
         wire::ContainerMount{.path = std::string(kArchiveMount), .dependency = std::string(kArchiveNode)},
         wire::ContainerMount{.path = std::string(kConfigNode), .dependency = std::string(kConfigNode)}},
        {}, "/input/ingest.py", true);
  }

  // Writes the settings that the scripts find in the mounted configuration file. The keys depend
  // on the version and the values on the features: v0 writes five keys, v1 and v2 six, and v3
  // onwards seven. A feature that is off is written as false, whereas a key unknown to the version
  // is left out.
  std::string config_file() const {
    json::Writer writer;
    json::ObjectWriter object(writer);
    json::write(object.key("modelEvaluation"), compute_.model_evaluation);
    object.key("enableDebugMode").boolean(on_.debug);
    object.key("enableRetargeting").boolean(on_.retargeting);
    object.key("enableInsights").boolean(on_.insights);
    object.key("enableLookalike").boolean(on_.lookalike);
    if (profile_.hide_absolute_values_key) {
      object.key("hideAbsoluteValuesFromInsights").boolean(on_.hide_absolute_values);
    }
    if (profile_.exclusion_targeting) object.key("enableExclusionTargeting").boolean(on_.exclusion);
    // Closed before take() hands out the text, so that the text holds the finished object.
    object.close();
    return writer.take();
  }

  validation::ValidationConfigV0 audience_columns() const {
    // If the matching ids are hashed, the column is checked as SHA-256 in hex and
    // matching_id_format is ignored. Only the presence of the hashing setting matters here, not
    // its value.
    const json::FormatType format = compute_.hash_matching_id_with.has_value()
                                        ? json::FormatType::HashSha256Hex
                                        : compute_.matching_id_format;
    validation::ValidationConfigV0 config;
    // Both columns refuse nulls. No hashing is requested from the validation, even when the
    // compute names a hash.
    config.columns.push_back(validation::ColumnValidationV0{
        .name = "matching_id", .format_type = format, .allow_null = false, .hash_with = {}, .in_range = {}});
    config.columns.push_back(validation::ColumnValidationV0{.name = "audience_type",
                                                            .format_type = json::FormatType::String,
                                                            .allow_null = false,
                                                            .hash_with = {},
                                                            .in_range = {}});
    config.table = validation::TableValidationV0{};
    return config;
  }

  // Appends the permission to the list of each role in the set. Nothing is filtered, so granting
  // the same permission twice to a role lists it twice.
  void grant(const wire::Permission& permission, RoleSet roles) {
    for (const RoleRow& row : kRoleOrder) {
      if (roles.contains(row.role)) permissions_[static_cast<std::size_t>(row.role)].push_back(permission);
    }
  }

  // Resolves the switch of a row. For v2's development computations the result is {P}, or {A, P,
  // G} once the advertiser download is on.
  RoleSet row_roles(const GrantRow& row) const {
    switch (row.switch_on) {
      case Switch::None:
        return row.roles;
      case Switch::DataPartner:
        return on_.data_partner ? row.switched_roles : row.roles;
      case Switch::AdvertiserDownload:
        return on_.advertiser_download ? row.switched_roles : row.roles;
    }
    return row.roles;
  }

  const ComputeProfile& profile_;
  const json::MediaCompute& compute_;
  const Switches on_;
  // Members are initialised in the order they are declared. The ids have to stay above the two
  // enclave targets, which are built from them.
  const std::string driver_id_;
  const std::string python_id_;
  const EnclaveTarget driver_;
  const EnclaveTarget python_;
  // The order of insertion is the order of the elements handed to the room.
  std::vector<wire::ConfigurationElement> elements_;
  // One list per role, indexed by the role's enum value. A further role needs the size raised as
  // well as a row in kRoleOrder.
  std::array<std::vector<wire::Permission>, 6> permissions_;
  // Holds the names passed through add_python(); containers made by add_copy() are not in it and
  // so get no log nodes of their own.
  std::vector<std::string> python_node_names_;
};

// Lays out the whole room in a fixed order: configuration and archive, attestations, leaves with
// the audiences validation, ingest, analytics, debug copies, and the authentication method. Grants
// are collected on the way into permissions_. The debug part and the grants rely on the containers
// having been decided before them.
void Build::nodes() {
  add_static(kConfigNode, config_file());
  add_static(kArchiveNode, required_asset(profile_.archive, "package archive", profile_.version));
  elements_.push_back(attestation_element(driver_id_, compute_.driver_enclave_specification));
  elements_.push_back(attestation_element(python_id_, compute_.python_enclave_specification));

  // Computed once up front, since only the audiences leaf is validated.
  const validation::ValidationConfigV0 columns = audience_columns();
  for (const LeafRow& leaf : kLeaves) {
    add_leaf(leaf);
    if (leaf.name == kAudiences) {
      const validation::ValidationNodesInput input{.dataset_id = kAudiences,
                                                   .input_node_id = kAudiences,
                                                   .validation_config = columns,
                                                   .driver = driver_,
                                                   .python = python_,
                                                   .write_parquet = profile_.parquet_validation};
      // The Parquet flag goes into the input and also selects the builder, so the two cannot
      // disagree: v4 and v5 use the v6 nodes, earlier versions the v2 ones.
      if (profile_.parquet_validation) {
        validation::build_validation_nodes_v6(elements_, input);
      } else {
        validation::build_validation_nodes_v2(elements_, input);
      }
    }
  }

  for (const IngestRow& row : kIngestNodes) add_ingest(row);
  add_ingest_matching();
  // Exposes just report.json of the audiences ingest. The grants name this node, so its readers
  // get the report without a right to the ingested data.
  add_copy("ingest_audiences_report", {"cp", "/input/upstream/report.json", "/output/report.json"},
           "ingest_audiences");

  for (const PythonRow& row : profile_.python_nodes) {
    if (on_.holds(row.when)) add_script_node(row);
  }
  // The null test has to come first, because v0 and v1 have no such row to read a condition from.
  if (profile_.advertiser_user_list != nullptr && on_.holds(profile_.advertiser_user_list->when))
    add_script_node(*profile_.advertiser_user_list);
  if (on_.holds(profile_.model_quality->when)) add_script_node(*profile_.model_quality);

  if (on_.debug) {
    // Has to be taken after the last Python node was added, or that node would have no log and no
    // timer report.
    const std::vector<std::string> exported = python_node_names_;
    for (const std::string& name : exported) {
      // The error output is discarded and \"|| :\" makes the command succeed if the file is
      // missing, so a node that wrote no log or no timer report does not make its copy fail.
      add_copy(log_node_name(name),
               {"sh", "-c", "cp /input/upstream/container.log /output/ 2> /dev/null || :"}, name);
      add_copy(timer_report_node_name(name),
               {"sh", "-c", "cp /input/upstream/timer_report.csv /output/ 2> /dev/null || :"}, name);
    }
    // In a debug room these permissions come first in each role's list, ahead of those from the
    // grant tables. The profile's width decides which roles are considered.
    for (const RolePermission& entry : log_and_timer_report_permissions(exported, profile_.width)) {
      grant(entry.permission, entry.roles);
    }
  }
  // The report's grants follow the general ones. Each row passes the same condition test as the
  // nodes, then its switch settles the roles.
  for (const std::span<const GrantRow> rows : {profile_.grants, profile_.model_quality_grants}) {
    for (const GrantRow& row : rows) {
      if (on_.holds(row.when)) grant(grant_permission(row.grant, row.target), row_roles(row));
    }
  }

  // compile_with() passes the same id to media_room(), so both have to use the constant.
  elements_.push_back(wire::ConfigurationElement{
      .id = std::string(kAuthenticationMethodId),
      .element = wire::AuthenticationMethod{
          .personal_pki = {},
          .kx_pki = wire::PkiPolicy{.root_certificate_pem = compute_.authentication_root_certificate_pem},
          .dcr_secret = {}}});
}

// "[\"a\", \"b\"]": the list in order, each entry as a quoted literal.
std::string quoted_list(const std::vector<std::string>& list) {
  // Used for error messages. An empty list gives \"[]\".
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ", ";
    append_debug_quoted(out, list[i]);
  }
  out += ']';
  return out;
}

// Compares exactly: addresses that differ in case or surrounding spaces count as different.
bool listed(const std::vector<std::string>& list, const std::string& email) {
  for (const std::string& entry : list) {
    if (entry == email) return true;
  }
  return false;
}

using EmailSet = AddressIndex;

// The first address (in list order of the smaller list, the first list on a tie) that
// both lists hold.
const std::string* shared_address(const std::vector<std::string>& first, const EmailSet& first_set,
                                  const std::vector<std::string>& second, const EmailSet& second_set) {
  // Walks the list with the smaller index and probes the other. With three advertisers and two
  // publishers, the publishers are walked and the address reported is the first publisher that is
  // also an advertiser. With an empty list the walk ends at once and the result is null.
  const bool walk_first = first_set.size() <= second_set.size();
  const std::vector<std::string>& walked = walk_first ? first : second;
  const EmailSet& probed = walk_first ? second_set : first_set;
  for (const std::string& email : walked) {
    // Points into the caller's list, so it stays valid only as long as that list does.
    if (probed.contains(email)) return &email;
  }
  return nullptr;
}

// Rejects inconsistent address lists: the main advertiser and the main publisher have to appear in
// their own lists, and no address may stand in two of the four classic lists. The first violation
// found is the one reported.
void check_participants(const json::MediaCompute& compute) {
  if (!listed(compute.advertiser_emails, compute.main_advertiser_email)) {
    throw CompileError("User " + compute.main_advertiser_email +
                       " is set as the main advertiser, however is not listed in the advertiser list " +
                       quoted_list(compute.advertiser_emails));
  }
  if (!listed(compute.publisher_emails, compute.main_publisher_email)) {
    throw CompileError("User " + compute.main_publisher_email +
                       " is set as the main publisher, however is not listed in the publisher list " +
                       quoted_list(compute.publisher_emails));
  }
  const std::array<const std::vector<std::string>*, 4> lists = {
      &compute.advertiser_emails, &compute.publisher_emails, &compute.observer_emails,
      &compute.agency_emails};
  // Each index is built once and used in three comparisons.
  const std::array<EmailSet, 4> sets = {EmailSet(*lists[0]), EmailSet(*lists[1]), EmailSet(*lists[2]),
                                        EmailSet(*lists[3])};
  for (std::size_t i = 0; i < lists.size(); ++i) {
    // Starting at i + 1 visits each of the six pairs once and never compares a list with itself.
    // Advertisers against publishers come first, publishers against observers only after all the
    // advertiser pairs.
    for (std::size_t j = i + 1; j < lists.size(); ++j) {
      if (const std::string* email = shared_address(*lists[i], sets[i], *lists[j], sets[j])) {
        throw CompileError("User " + *email + " cannot have multiple roles");
      }
    }
  }
}

// Checks the addresses, then joins each role's addresses, prefix and collected permissions. Run
// before nodes(), it would find no permissions at all.
std::vector<ParticipantRole> Build::participants() && {
  check_participants(compute_);
  // The order has to follow the first four rows of kRoleOrder, because the loop below pairs them
  // by index.
  const std::array<const std::vector<std::string>*, 4> classic = {
      &compute_.advertiser_emails, &compute_.publisher_emails, &compute_.observer_emails,
      &compute_.agency_emails};
  std::vector<ParticipantRole> roles;
  roles.reserve(std::size(kRoleOrder));
  auto add_role = [&](const RoleRow& row, std::span<const std::string> emails) {
    // One list for the whole role: every participant's element shares it.
    roles.push_back(ParticipantRole{.prefix = row.prefix,
                                    .addresses = emails,
                                    .permissions = permissions_[static_cast<std::size_t>(row.role)]});
  };
  // The classic roles are added even if their list is empty; a room without observers has an
  // observer role with no addresses.
  for (std::size_t i = 0; i < classic.size(); ++i) add_role(kRoleOrder[i], *classic[i]);
  // In v0 and v1 the feature is ignored here because of the width. From v2 on, turning it on
  // without giving addresses is an error, whereas an empty list is accepted.
  if (profile_.width != RoleWidth::Four && on_.data_partner) {
    if (!compute_.data_partner_emails.has_value()) throw CompileError("Data partner emails not provided");
    add_role(kRoleOrder[4], *compute_.data_partner_emails);
  }
  // The model-quality participant stands in the room only when something is granted to it.
  if (profile_.width == RoleWidth::Six &&
      !permissions_[static_cast<std::size_t>(Role::ModelQuality)].empty()) {
    // The permissions of this role come from kModelQualityGrantsV3 among others, whose rows apply
    // only when the ModelQuality condition holds. The addresses are fixed by
    // model_quality_participant() and not taken from the compute.
    add_role(kRoleOrder[5], model_quality_participant());
  }
  return roles;
}

// Runs one build from start to end. The address checks happen in participants(), so an error in
// the graph, such as a missing asset, is reported before a wrong address list.
MediaRoom compile_with(const ComputeProfile& profile, const json::MediaCompute& compute,
                       std::span<const std::string> features) {
  Build build(profile, compute, features);
  build.nodes();
  // Taken before the elements are moved out below; the object is finished after that.
  std::vector<ParticipantRole> participants = std::move(build).participants();
  return media_room(compute.id, compute.name, std::move(build).elements(), std::move(participants),
                    kAuthenticationMethodId);
}

}  // namespace

// The index of the held version selects the profile, and record() supplies the fields in the same
// form for each of them. A new version needs a profile and a case here.
MediaRoom compile_media_insights_compute(const MediaInsightsCompute& compute,
                                         std::span<const std::string> features) {
  switch (compute.index()) {
    case 0:
      return compile_with(kComputeV0, compute.record(), features);
    case 1:
      return compile_with(kComputeV1, compute.record(), features);
    case 2:
      return compile_with(kComputeV2, compute.record(), features);
    case 3:
      return compile_with(kComputeV3, compute.record(), features);
    case 4:
      return compile_with(kComputeV4, compute.record(), features);
    case 5:
      return compile_with(kComputeV5, compute.record(), features);
  }
  // An index outside the six cases is an internal fault, so it is not raised as a CompileError
  // like the problems found in the compute itself.
  throw PVL_FAULT("unknown compute version");
}

}  // namespace pvl::media_insights
