/*
 * Builds constant tables of graph rows at compile time. Mount lists come first, node rows point at
 * them, and `always_nodes` and `feature_nodes` merge those fixed rows with rows whose script path
 * and mounts depend on the `Folder` and `Mounts` template arguments. Grants refer to nodes by name
 * alone, so renaming a node means changing its row, the mount lists that name it, the grants and,
 * for an activation, `kRemarketingCheckedActivation`. Rows hold views rather than copies, so what
 * they point at needs static storage.
 */
#pragma once

// Node and grant rows that every AB media graph shares: the audience views, estimates,
// activations, lookalike statistics, user-list triggers, the model-quality report and the
// grants of the audience features. Their scripts are stored once, under
// assets/ab_media/family_v0/. The nodes that run a family's own scripts are put together
// here too, from the family's folder and mounts, so that both families keep one order.

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "ab_media/graph.h"

namespace pvl::ab_media::rows {

// Adjacent string literals are merged by the compiler, so `file` has to be a literal itself:
// "overlap_statistics.py" becomes "ab_media/family_v0/overlap_statistics.py". The macro is
// undefined after its last use, so includers never see it.
#define PVL_AB_SHARED_SCRIPT(file) "ab_media/family_v0/" file

// `score_users` is a `When::Lal` row, yet the first entry names `create_audience_user_list`, a
// `When::Audiences` row. Lookalike rows therefore lean on the audience block, and a change to
// either condition has to consider both.
inline constexpr Mount kScoreUsers[] = {same("create_audience_user_list"), same("prepare_user_data"),
                                        kPackageMount, kConfigMount};
// The evaluation scoring reads `compute_overlap` where `kScoreUsers` has the audience user list,
// and takes no config mount.
inline constexpr Mount kScoreForEvaluation[] = {same("compute_overlap"), same("prepare_user_data"),
                                                kPackageMount};
inline constexpr Mount kOverlapStatistics[] = {same("compute_overlap"), kPackageMount, kConfigMount};
// One table for both lookalike estimates, advertiser and publisher; an entry added here reaches
// both scripts.
inline constexpr Mount kEstimateLal[] = {same("create_audience_user_list_lal"), same("audiences.json"),
                                         same("lal_audience.json"), kPackageMount, kConfigMount};
inline constexpr Mount kLookalikeStatistics[] = {same("score_users"), same("generate_audience.json"),
                                                 kPackageMount, kConfigMount};
// The same five entries as `kEstimateLal` in another order. Replacing one table by the other would
// reorder the mounts of the rows that use it.
inline constexpr Mount kActivateLal[] = {same("audiences.json"), same("lal_audience.json"),
                                         same("create_audience_user_list_lal"), kPackageMount, kConfigMount};
inline constexpr Mount kRunUserListLal[] = {same("create_audience_user_list_lal")};
inline constexpr Mount kAdvertiserAudiences[] = {same("audiences.json"), same("compute_overlap"),
                                                 kConfigMount, kPackageMount};
inline constexpr Mount kPublisherAudiences[] = {same("audiences.json"), kConfigMount, kPackageMount};
inline constexpr Mount kActivate[] = {same("generate_audience.json"), same("audiences.json"),
                                      same("create_audience_user_list"), kPackageMount, kConfigMount};
inline constexpr Mount kRunUserList[] = {same("create_audience_user_list")};
// The entries of `kActivate` with the first and third swapped; each of the two tables serves a
// publisher row and an advertiser row.
inline constexpr Mount kEstimate[] = {same("create_audience_user_list"), same("audiences.json"),
                                      same("generate_audience.json"), kPackageMount, kConfigMount};
inline constexpr Mount kQualityReport[] = {same("score_users_for_model_evaluation"), kPackageMount};

// Sets four fields and leaves the rest of `NodeRow` at its defaults. A row that needs `kind`,
// `script_mount` or `overlap_with_audience_features` is written with designated initialisers
// instead. `name`, `asset` and `mounts` are kept as views, so pass literals or static tables.
constexpr NodeRow script(std::string_view name, When when, std::string_view asset,
                         std::span<const Mount> mounts) {
  return NodeRow{.name = name, .when = when, .script = asset, .mounts = mounts};
}

inline constexpr NodeRow kOverlapStatisticsNode =
    script("compute_overlap_statistics", When::Always, PVL_AB_SHARED_SCRIPT("overlap_statistics.py"),
           kOverlapStatistics);
inline constexpr NodeRow kEstimateAdvertiserLal =
    script("estimate_audience_size_for_advertiser_lal", When::Lal,
           PVL_AB_SHARED_SCRIPT("estimate_advertiser_lal.py"), kEstimateLal);
inline constexpr NodeRow kEstimatePublisherLal =
    script("estimate_audience_size_for_publisher_lal", When::Lal,
           PVL_AB_SHARED_SCRIPT("estimate_publisher_lal.py"), kEstimateLal);
inline constexpr NodeRow kLookalikeStatisticsNode =
    script("get_lookalike_audience_statistics_id", When::Lal, PVL_AB_SHARED_SCRIPT("lookalike_statistics.py"),
           kLookalikeStatistics);
// Written out because `script` has no parameter for `overlap_with_audience_features`, which the
// two lookalike activations set and the plain activations leave alone.
inline constexpr NodeRow kActivatePublisherLal{.name = "get_audience_user_list_for_publisher_lal",
                                               .when = When::Lal,
                                               .script = PVL_AB_SHARED_SCRIPT("activate_publisher_lal.py"),
                                               .mounts = kActivateLal,
                                               .overlap_with_audience_features = true};
inline constexpr NodeRow kRunUserListLalNode = script(
    "run_create_audience_user_list_lal", When::Lal, PVL_AB_SHARED_SCRIPT("copy_inputs.py"), kRunUserListLal);
// Has a condition of its own, `When::LalDownload`, while the publisher's activation follows
// `When::Lal`. The two grants for this node carry the same condition, so change them together, or
// a role could be granted a node the room lacks.
inline constexpr NodeRow kActivateAdvertiserLal{.name = "get_audience_user_list_for_advertiser_lal",
                                                .when = When::LalDownload,
                                                .script = PVL_AB_SHARED_SCRIPT("activate_advertiser_lal.py"),
                                                .mounts = kActivateLal,
                                                .overlap_with_audience_features = true};
// A parameter row has no script and no mounts. Other rows read it by listing its name, as
// `kLookalikeStatistics` and `kActivate` do.
inline constexpr NodeRow kGenerateAudienceParameter{
    .name = "generate_audience.json", .when = When::Audiences, .kind = NodeKind::Parameter};
// Present under `When::Audiences`, although the tables that mount it, `kEstimateLal` and
// `kActivateLal`, serve lookalike rows. Moving it to `When::Lal` would remove it from rooms that
// have audiences alone.
inline constexpr NodeRow kLalAudienceParameter{
    .name = "lal_audience.json", .when = When::Audiences, .kind = NodeKind::Parameter};
inline constexpr NodeRow kAdvertiserAudiencesNode =
    script("get_audiences_for_advertiser", When::Audiences, PVL_AB_SHARED_SCRIPT("advertiser_audiences.py"),
           kAdvertiserAudiences);
inline constexpr NodeRow kPublisherAudiencesNode{.name = "get_audiences_for_publisher",
                                                 .when = When::Audiences,
                                                 .script = PVL_AB_SHARED_SCRIPT("publisher_audiences.py"),
                                                 .mounts = kPublisherAudiences,
                                                 .script_mount = "view.py"};
inline constexpr NodeRow kActivatePublisher =
    script("get_audience_user_list_for_publisher", When::Audiences,
           PVL_AB_SHARED_SCRIPT("activate_publisher.py"), kActivate);
inline constexpr NodeRow kRunUserListNode = script("run_create_audience_user_list", When::Audiences,
                                                   PVL_AB_SHARED_SCRIPT("copy_inputs.py"), kRunUserList);
inline constexpr NodeRow kEstimateAdvertiser =
    script("estimate_audience_size_for_advertiser", When::Audiences,
           PVL_AB_SHARED_SCRIPT("estimate_advertiser.py"), kEstimate);
inline constexpr NodeRow kEstimatePublisher =
    script("estimate_audience_size_for_publisher", When::Audiences,
           PVL_AB_SHARED_SCRIPT("estimate_publisher.py"), kEstimate);
inline constexpr NodeRow kActivateAdvertiser =
    script("get_audience_user_list_for_advertiser", When::AudiencesDownload,
           PVL_AB_SHARED_SCRIPT("activate_advertiser.py"), kActivate);
// Reads the scores of `score_users_for_model_evaluation`, a `When::Lal` row, so `When::Quality`
// without `When::Lal` would leave its mount naming an absent node.
inline constexpr NodeRow kQualityReportNode =
    script("retrieve_model_quality_report", When::Quality, PVL_AB_SHARED_SCRIPT("model_quality_report.py"),
           kQualityReport);

// The activation scripts that also refuse an advertiser audience when remarketing is off.
inline constexpr ScriptChange kRemarketingCheckedActivation[] = {
    {"get_audience_user_list_for_publisher_lal", PVL_AB_SHARED_SCRIPT("activate_publisher_lal_v1.py")},
    {"get_audience_user_list_for_advertiser_lal", PVL_AB_SHARED_SCRIPT("activate_advertiser_lal_v1.py")},
    {"get_audience_user_list_for_publisher", PVL_AB_SHARED_SCRIPT("activate_publisher_v1.py")},
    {"get_audience_user_list_for_advertiser", PVL_AB_SHARED_SCRIPT("activate_advertiser_v1.py")},
};

#undef PVL_AB_SHARED_SCRIPT

// The grants of the audience features and of the model-quality report, after the room's
// own grants, in the order every role's list keeps.
inline constexpr std::array<GrantRow, 35> kAudienceFeatureGrants = {{
    {When::Insights, Grant::ExecuteCompute, "compute_insights", kParticipants},
    {When::Insights, Grant::RetrieveComputeResult, "compute_insights", roles("APOG")},
    {When::Lal, Grant::ExecuteCompute, "run_create_audience_user_list_lal", roles("AG")},
    {When::Lal, Grant::RetrieveComputeResult, "run_create_audience_user_list_lal", roles("AG")},
    {When::Lal, Grant::ExecuteCompute, "estimate_audience_size_for_publisher_lal", roles("P")},
    {When::Lal, Grant::RetrieveComputeResult, "estimate_audience_size_for_publisher_lal", roles("P")},
    {When::Lal, Grant::ExecuteCompute, "estimate_audience_size_for_advertiser_lal", roles("AOG")},
    {When::Lal, Grant::RetrieveComputeResult, "estimate_audience_size_for_advertiser_lal", roles("AOG")},
    {When::Lal, Grant::ExecuteCompute, "get_audience_user_list_for_publisher_lal", roles("P")},
    {When::Lal, Grant::RetrieveComputeResult, "get_audience_user_list_for_publisher_lal", roles("P")},
    {When::Lal, Grant::ExecuteCompute, "get_lookalike_audience_statistics_id", roles("APG")},
    {When::Lal, Grant::RetrieveComputeResult, "get_lookalike_audience_statistics_id", roles("APG")},
    {When::LalDownload, Grant::ExecuteCompute, "get_audience_user_list_for_advertiser_lal", roles("AG")},
    {When::LalDownload, Grant::RetrieveComputeResult, "get_audience_user_list_for_advertiser_lal",
     roles("AG")},
    {When::Audiences, Grant::ExecuteCompute, "get_audiences_for_publisher", roles("P")},
    {When::Audiences, Grant::RetrieveComputeResult, "get_audiences_for_publisher", roles("P")},
    {When::Audiences, Grant::ExecuteCompute, "get_audience_user_list_for_publisher", roles("P")},
    {When::Audiences, Grant::RetrieveComputeResult, "get_audience_user_list_for_publisher", roles("P")},
    {When::Audiences, Grant::ExecuteCompute, "estimate_audience_size_for_publisher", roles("P")},
    {When::Audiences, Grant::RetrieveComputeResult, "estimate_audience_size_for_publisher", roles("P")},
    {When::Audiences, Grant::ExecuteCompute, "get_audiences_for_advertiser", roles("AOGD")},
    {When::Audiences, Grant::RetrieveComputeResult, "get_audiences_for_advertiser", roles("AOG")},
    {When::Audiences, Grant::LeafCrud, "audiences.json", roles("AG")},
    {When::Audiences, Grant::ExecuteCompute, "run_create_audience_user_list", roles("AG")},
    {When::Audiences, Grant::RetrieveComputeResult, "run_create_audience_user_list", roles("AG")},
    {When::Audiences, Grant::ExecuteCompute, "estimate_audience_size_for_advertiser", roles("AOG")},
    {When::Audiences, Grant::RetrieveComputeResult, "estimate_audience_size_for_advertiser", roles("AOG")},
    {When::Audiences, Grant::ExecuteCompute, "get_data_attributes", roles("AG")},
    {When::Audiences, Grant::RetrieveComputeResult, "get_data_attributes", roles("AG")},
    {When::AudiencesDownload, Grant::ExecuteCompute, "get_audience_user_list_for_advertiser", roles("AG")},
    {When::AudiencesDownload, Grant::RetrieveComputeResult, "get_audience_user_list_for_advertiser",
     roles("AG")},
    {When::Quality, Grant::ExecuteCompute, "retrieve_model_quality_report", roles("Q"), true},
    {When::Quality, Grant::RetrieveComputeResult, "retrieve_model_quality_report", roles("Q"), true},
    {When::Quality, Grant::RetrieveDataRoom, {}, roles("Q"), true},
    {When::Quality, Grant::RetrievePublishedDatasets, {}, roles("Q"), true},
}};

// Concatenates row tables at compile time.
template <class Row, std::size_t... N>
constexpr std::array<Row, (N + ...)> concat(const std::array<Row, N>&... parts) {
  // The result starts value-initialised because the copies below assign into existing elements, so
  // `Row` has to be default-constructible. At least one table must be passed: a fold over `+` has
  // no value for an empty pack.
  std::array<Row, (N + ...)> out{};
  // Next free position. The comma fold runs left to right, so tables land in argument order: with
  // 4 and then 22 rows, the first fills 0 to 3, `at` becomes 4, and the second fills 4 to 25.
  std::size_t at = 0;
  ((std::copy(parts.begin(), parts.end(), out.begin() + static_cast<std::ptrdiff_t>(at)), at += N), ...);
  return out;
}

// A text given as a template argument, for the script paths put together below.
template <std::size_t N>
struct Text {
  // `N` counts the literal's terminating zero, which is copied too. The member stays public
  // because a class type is allowed as a template argument only when its members are public.
  char chars[N]{};
  constexpr Text(const char (&text)[N]) { std::copy_n(text, N, chars); }  // NOLINT: implicit by design
};

// "folder" "file" as one static text.
template <Text Folder, Text File>
inline constexpr auto kJoinedPath = [] {
  // `sizeof` counts the terminating zero, so one is taken off each part. "a/b/" and "x.py" have
  // sizes 5 and 5, giving 4 + 4 = 8 characters, "a/b/x.py". No separator is put in between, so
  // `Folder` must end with '/'.
  constexpr std::size_t folder = sizeof(Folder.chars) - 1;
  constexpr std::size_t file = sizeof(File.chars) - 1;
  std::array<char, folder + file> out{};
  std::copy_n(Folder.chars, folder, out.begin());
  std::copy_n(File.chars, file, out.begin() + folder);
  return out;
}();

// The asset path of a family's own script.
template <Text Folder, Text File>
constexpr std::string_view family_script() {
  // The view points into an inline variable with static storage, one per pair of texts, so it does
  // not dangle. The array has no terminating zero, so the size is passed explicitly and `data()`
  // alone must not be read as a C string.
  return {kJoinedPath<Folder, File>.data(), kJoinedPath<Folder, File>.size()};
}

// The always-present nodes after a family's ingestion, its scripts stored under `Folder`.
// `Mounts` holds the family's mount tables of the nodes that run its own scripts
// (relevant_users, overlap, data_attributes, prepare_user_data, user_list_lal, insights,
// user_list): the families mount the publisher's datasets differently.
template <Text Folder, class Mounts>
constexpr std::array<NodeRow, 4> always_nodes() {
  // The 4 in the return type has to follow the list: a fifth row fails to compile, while a removed
  // one would leave a blank last row without an error. `get_data_attributes` is under
  // `When::Always`, but its grants depend on `When::Audiences`.
  return {
      script("compute_relevant_users", When::Always, family_script<Folder, "relevant_users.py">(),
             Mounts::relevant_users),
      script("compute_overlap", When::Always, family_script<Folder, "overlap.py">(), Mounts::overlap),
      kOverlapStatisticsNode,
      script("get_data_attributes", When::Always, family_script<Folder, "data_attributes.py">(),
             Mounts::data_attributes),
  };
}

// The nodes the features switch on, after the always-present ones, in the order of the
// room; the family's own scripts are stored under `Folder`.
template <Text Folder, class Mounts>
constexpr std::array<NodeRow, 22> feature_nodes() {
  // Row order is not dependency order: `score_users` is second and mounts
  // `create_audience_user_list`, which is seventeenth. Add a row inside its block and raise the 22
  // with it. The members of `Mounts` are checked only on instantiation, so a table missing from
  // one family shows up when that family's list is compiled.
  return {
      // Lookalike audiences.
      script("prepare_user_data", When::Lal, family_script<Folder, "training_data.py">(),
             Mounts::prepare_user_data),
      script("score_users", When::Lal, family_script<Folder, "score_users.py">(), kScoreUsers),
      script("score_users_for_model_evaluation", When::Lal,
             family_script<Folder, "score_for_evaluation.py">(), kScoreForEvaluation),
      kEstimateAdvertiserLal,
      kEstimatePublisherLal,
      kLookalikeStatisticsNode,
      kActivatePublisherLal,
      script("create_audience_user_list_lal", When::Lal, family_script<Folder, "user_list_lal.py">(),
             Mounts::user_list_lal),
      kRunUserListLalNode,
      kActivateAdvertiserLal,
      // Insights.
      script("compute_insights", When::Insights, family_script<Folder, "insights.py">(), Mounts::insights),
      // The audience block.
      kGenerateAudienceParameter,
      kLalAudienceParameter,
      kAdvertiserAudiencesNode,
      kPublisherAudiencesNode,
      kActivatePublisher,
      script("create_audience_user_list", When::Audiences, family_script<Folder, "user_list.py">(),
             Mounts::user_list),
      kRunUserListNode,
      kEstimateAdvertiser,
      kEstimatePublisher,
      kActivateAdvertiser,
      // Model quality.
      kQualityReportNode,
  };
}

}  // namespace pvl::ab_media::rows
