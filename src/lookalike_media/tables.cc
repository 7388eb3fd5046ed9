/*
 * Holds the constant tables from which the lookalike rooms and computes are built. A Profile ties
 * together a list of node rows, a list of grants, a package archive and a few flags. Three node
 * lists cover seven profiles: rooms v0 and v1 share one, room v2 and compute v0 the second,
 * computes v1 to v3 the third. Rows refer to one another by node name only, through the mounts of
 * each Python row, so a renamed node has to be renamed in every mount list and grant that uses it.
 * Nothing in these helpers compares the names.
 */
#include "lookalike_media/tables.h"

#include <array>

namespace pvl::lookalike_media {
namespace {

// The package archive, under the version's file name.
constexpr Mount kPkg{"", "kx_media_dcr"};

// For an input that appears in the container under its node's own name: same("matching") is
// {"matching", "matching"}. A mount that renames its node is written out in full, as in {"run.py",
// "score_users_script.py"}, with the container name first and the node second.
constexpr Mount same(std::string_view node) {
  return {node, node};
}

// Fields not named in these row builders keep NodeRow's default values, so a row that needs
// another field, such as `only_with_model_quality`, is written out as a NodeRow instead.
constexpr NodeRow leaf(std::string_view name, bool required, Limit limit) {
  return {.step = Step::Leaf, .name = name, .required = required, .limit = limit};
}
// `name` is the node that mounts refer to, while `file` is the script's file name under `dir`.
// They differ on purpose: the node "score_users_script.py" takes its text from "score_users.py",
// and "score_users" is the computation that runs it.
constexpr NodeRow script(std::string_view name, ScriptDir dir, std::string_view file) {
  return {.step = Step::Script, .name = name, .dir = dir, .file = file};
}
// `mounts` and `extra` are stored as spans, which do not copy their elements. The arrays passed in
// must therefore have static storage, as the namespace-level constants below do; a local array
// would leave the row dangling.
constexpr NodeRow python(std::string_view name, std::span<const Mount> mounts, std::string_view command,
                         bool memory, std::span<const std::string_view> extra = {}) {
  return {.step = Step::Python,
          .name = name,
          .mounts = mounts,
          .extra = extra,
          .command = command,
          .memory = memory};
}
// For rows whose kind says everything, with a node name only where the step takes one, as
// Step::RoomConfig does for its configuration file.
constexpr NodeRow step(Step kind, std::string_view name = {}) {
  return {.step = kind, .name = name};
}

// Each command names a file under /input that the same row has to mount. A row run with kRun needs
// a mount called "run.py", one run with kIngest needs "ingest.py"; mixing them up leaves the
// command without its script.
constexpr std::string_view kIngest = "/input/ingest.py";
constexpr std::string_view kRun = "/input/run.py";
constexpr std::string_view kView = "/input/view.py";
// Names for the bare bool in the `memory` argument of python(), so that the rows can be read
// without looking up the parameter.
constexpr bool kLarge = true;
constexpr bool kSmall = false;

// Passed as `extra`: node names a computation lists beside its mounts. The validation check is
// named this way because its output is not among the files mounted for the script.
constexpr auto kAfterAudiencesCheck = std::to_array<std::string_view>({"audiences_validation_check"});
constexpr auto kAfterCheckAndMatching =
    std::to_array<std::string_view>({"audiences_validation_check", "matching"});

// The leaves every version starts with; "audiences" is validated right after its leaf.
#define PVL_LOOKALIKE_LEAVES                                                                         \
  step(Step::Attestations), leaf("audiences", true, Limit::Publish), step(Step::AudienceValidation), \
      leaf("matching", true, Limit::Publish), leaf("segments", true, Limit::Publish),                \
      leaf("demographics", false, Limit::Publish), leaf("embeddings", false, Limit::Publish),        \
      leaf("activated_audiences.json", false, Limit::ActivatedAudiences)

// ---- Rooms v0 and v1: the matching data ingested together with the audiences ----

constexpr auto kIngestDemographics =
    std::to_array<Mount>({{"ingest.py", "ingest_demographics_script"}, same("demographics"), kPkg});
// The segments, demographics and embeddings ingestions have the same form: a script, the one leaf
// it reads, and the package. They do not mount each other, and all three node lists share them.
constexpr auto kIngestSegments =
    std::to_array<Mount>({{"ingest.py", "ingest_segments_script"}, same("segments"), kPkg});
constexpr auto kIngestEmbeddings =
    std::to_array<Mount>({{"ingest.py", "ingest_embeddings_script"}, same("embeddings"), kPkg});
// The script finds its input at "audiences", but the content comes from the node
// "audiences_validation", not from the leaf itself. Replacing this pair with same("audiences")
// would feed the ingestion the leaf as uploaded and bypass the validation node.
constexpr auto kFlatIngestMatchingInfo = std::to_array<Mount>({{"ingest.py", "ingest_matching_info_script"},
                                                               {"audiences", "audiences_validation"},
                                                               same("matching"),
                                                               kPkg});
// Needs only embeddings and segments, neither of which depends on how audiences and matching data
// are ingested. That is why the flat list and the later ones can share this array.
constexpr auto kRelevantUsers = std::to_array<Mount>({{"run.py", "compute_relevant_users_script.py"},
                                                      same("ingest_embeddings"),
                                                      same("ingest_segments"),
                                                      kPkg});
// Reads audiences and matching data through the single node "ingest_matching_info". kOverlap is
// the counterpart for versions that ingest the two apart, and mounts two nodes in its place.
constexpr auto kFlatOverlap = std::to_array<Mount>({{"run.py", "overlap_basic_script.py"},
                                                    same("ingest_matching_info"),
                                                    same("compute_relevant_users"),
                                                    kPkg});
// Demographics are mounted here although that leaf is optional; the mount refers to the ingestion
// node, which every node list contains, and not to the leaf.
constexpr auto kFlatInsights = std::to_array<Mount>({{"run.py", "consentless_overlap_insights_script.py"},
                                                     same("compute_relevant_users"),
                                                     same("ingest_matching_info"),
                                                     same("ingest_demographics"),
                                                     same("ingest_segments"),
                                                     kPkg});
// Scoring comes after the overlap because it mounts "overlap_basic" along with the ingested data.
// The result, "score_users", is what kActivate and kSizes read, so that node name has to stay the
// same in every version.
constexpr auto kFlatScore = std::to_array<Mount>({{"run.py", "score_users_script.py"},
                                                  same("ingest_demographics"),
                                                  same("ingest_segments"),
                                                  same("ingest_embeddings"),
                                                  same("compute_relevant_users"),
                                                  same("ingest_matching_info"),
                                                  same("overlap_basic"),
                                                  kPkg});

// Shared by the rooms and compute v0 (which mount no configuration).
constexpr auto kActivate = std::to_array<Mount>({{"run.py", "create_activated_audiences_script.py"},
                                                 same("activated_audiences.json"),
                                                 same("score_users"),
                                                 kPkg});
// Joins the stored activations with a single request: "requested_audience.json" is a parameter
// row, marked required, while "activated_audiences.json" is a leaf. The audience data itself
// arrives through "create_activated_audiences".
constexpr auto kDownload = std::to_array<Mount>({{"run.py", "get_lookalike_audience_script.py"},
                                                 same("activated_audiences.json"),
                                                 same("requested_audience.json"),
                                                 same("create_activated_audiences"),
                                                 kPkg});
// Builds on the created audiences instead of on the scores directly, so a change to
// "create_activated_audiences" reaches these insights as well as the download.
constexpr auto kModelled = std::to_array<Mount>({{"run.py", "modelled_audience_insights_script.py"},
                                                 same("create_activated_audiences"),
                                                 same("ingest_segments"),
                                                 same("ingest_demographics"),
                                                 same("compute_relevant_users"),
                                                 kPkg});
// Reads the finished insights together with the activation list, and mounts no package, so its
// script cannot import from the archive. The same holds for the two view arrays that follow.
constexpr auto kModelledView = std::to_array<Mount>({{"run.py", "modelled_audience_insights_view_script.py"},
                                                     same("modelled_audience_insights"),
                                                     same("activated_audiences.json")});
// Works from the activation leaf alone. It therefore does not wait for scoring or any ingestion
// through its mounts.
constexpr auto kViewActivated = std::to_array<Mount>(
    {{"run.py", "view_activated_audiences_script.py"}, same("activated_audiences.json")});
// The script is mounted as "view.py", unlike its neighbours, and its row accordingly runs kView.
// Changing one of the two without the other breaks the pair.
constexpr auto kViewPublished = std::to_array<Mount>(
    {{"view.py", "view_published_activated_audiences_script.py"}, same("activated_audiences.json")});
// Depends on the scores but not on "activated_audiences.json", so the sizes can be computed before
// any audience has been activated.
constexpr auto kSizes =
    std::to_array<Mount>({{"run.py", "compute_audience_sizes_script.py"}, same("score_users"), kPkg});

// The computations from the download of an audience to the audience sizes, which every
// version without a configuration file lays out alike.
#define PVL_LOOKALIKE_ACTIVATION_AND_VIEWS                                                                  \
  script("create_activated_audiences_script.py", ScriptDir::Package, "create_activated_audiences.py"),      \
      python("create_activated_audiences", kActivate, kRun, kSmall),                                        \
      script("get_lookalike_audience_script.py", ScriptDir::Package, "get_lookalike_audience.py"),          \
      NodeRow{.step = Step::Parameter, .name = "requested_audience.json", .required = true},                \
      python("get_lookalike_audience", kDownload, kRun, kSmall),                                            \
      script("modelled_audience_insights_script.py", ScriptDir::Insights, "modelled_audience_insights.py"), \
      python("modelled_audience_insights", kModelled, kRun, kLarge),                                        \
      script("modelled_audience_insights_view_script.py", ScriptDir::Views,                                 \
             "modelled_audience_insights_view.py"),                                                         \
      python("modelled_audience_insights_view", kModelledView, kRun, kSmall),                               \
      script("view_activated_audiences_script.py", ScriptDir::Views, "view_activated_audiences.py"),        \
      python("view_activated_audiences", kViewActivated, kRun, kSmall),                                     \
      script("view_published_activated_audiences_script.py", ScriptDir::Views,                              \
             "view_published_activated_audiences.py"),                                                      \
      python("view_published_activated_audiences", kViewPublished, kView, kSmall),                          \
      script("compute_audience_sizes_script.py", ScriptDir::Package, "compute_audience_sizes.py"),          \
      python("compute_audience_sizes", kSizes, kRun, kSmall)

// Node list of rooms v0 and v1. Data runs from the leaves through the four ingestions to the
// relevant users, the overlap and the scores, and from there to the activation and view rows. Each
// script row stands just before the Python row that mounts it. Other rows do not follow that
// order: the ingestions mount "kx_media_dcr" ahead of the Step::Package row. The matching
// ingestion alone passes `extra` names, since it reads the audiences.
constexpr NodeRow kFlatNodes[] = {
    PVL_LOOKALIKE_LEAVES,
    script("ingest_demographics_script", ScriptDir::Package, "ingest_demographics.py"),
    python("ingest_demographics", kIngestDemographics, kIngest, kLarge),
    script("ingest_segments_script", ScriptDir::Package, "ingest_segments.py"),
    python("ingest_segments", kIngestSegments, kIngest, kLarge),
    script("ingest_embeddings_script", ScriptDir::Package, "ingest_embeddings.py"),
    python("ingest_embeddings", kIngestEmbeddings, kIngest, kLarge),
    script("ingest_matching_info_script", ScriptDir::Package, "ingest_matching_info.py"),
    python("ingest_matching_info", kFlatIngestMatchingInfo, kIngest, kLarge, kAfterCheckAndMatching),
    step(Step::Package),
    step(Step::RoomConfig, "media_data_room_config.json"),
    script("compute_relevant_users_script.py", ScriptDir::Package, "compute_relevant_users.py"),
    python("compute_relevant_users", kRelevantUsers, kRun, kLarge),
    script("overlap_basic_script.py", ScriptDir::Package, "overlap_basic.py"),
    python("overlap_basic", kFlatOverlap, kRun, kLarge),
    script("consentless_overlap_insights_script.py", ScriptDir::Insights, "consentless_overlap_insights.py"),
    python("consentless_overlap_insights", kFlatInsights, kRun, kLarge),
    script("score_users_script.py", ScriptDir::Package, "score_users.py"),
    python("score_users", kFlatScore, kRun, kSmall),
    PVL_LOOKALIKE_ACTIVATION_AND_VIEWS,
    step(Step::Authentication),
};

// ---- Room v2 and compute v0: the audiences ingested on their own ----

constexpr auto kIngestAudiences = std::to_array<Mount>(
    {{"ingest.py", "ingest_audiences_script"}, {"audiences", "audiences_validation"}, kPkg});
// Takes the audiences from "ingest_audiences", whose own row already names the validation check as
// an extra. That is why the row for this array passes no extra names, unlike the combined
// ingestion of the flat rooms.
constexpr auto kIngestMatching = std::to_array<Mount>(
    {{"ingest.py", "ingest_matching_script"}, same("ingest_audiences"), same("matching"), kPkg});
// Same job as kFlatOverlap, with "ingest_matching" and "ingest_audiences" in place of
// "ingest_matching_info". The node is still called "overlap_basic", so later rows and the grants
// need no second form.
constexpr auto kOverlap = std::to_array<Mount>({{"run.py", "overlap_basic_script.py"},
                                                same("ingest_matching"),
                                                same("ingest_audiences"),
                                                same("compute_relevant_users"),
                                                kPkg});
// Counterpart of kFlatInsights for separately ingested audiences: seven mounts instead of six,
// because one combined input has become two.
constexpr auto kInsights = std::to_array<Mount>({{"run.py", "consentless_overlap_insights_script.py"},
                                                 same("compute_relevant_users"),
                                                 same("ingest_audiences"),
                                                 same("ingest_matching"),
                                                 same("ingest_demographics"),
                                                 same("ingest_segments"),
                                                 kPkg});
// Unlike the overlap and the insights, scoring does not mount "ingest_audiences". Audience
// information reaches it only by way of "ingest_matching" and "overlap_basic".
constexpr auto kScore = std::to_array<Mount>({{"run.py", "score_users_script.py"},
                                              same("ingest_demographics"),
                                              same("ingest_segments"),
                                              same("ingest_embeddings"),
                                              same("compute_relevant_users"),
                                              same("ingest_matching"),
                                              same("overlap_basic"),
                                              kPkg});

// The ingestion of the audiences on their own, then the matching data against them.
#define PVL_LOOKALIKE_SEPARATE_INGESTION                                                   \
  script("ingest_demographics_script", ScriptDir::Package, "ingest_demographics.py"),      \
      python("ingest_demographics", kIngestDemographics, kIngest, kLarge),                 \
      script("ingest_segments_script", ScriptDir::Package, "ingest_segments.py"),          \
      python("ingest_segments", kIngestSegments, kIngest, kLarge),                         \
      script("ingest_embeddings_script", ScriptDir::Package, "ingest_embeddings.py"),      \
      python("ingest_embeddings", kIngestEmbeddings, kIngest, kLarge),                     \
      script("ingest_audiences_script", ScriptDir::Package, "ingest_audiences.py"),        \
      python("ingest_audiences", kIngestAudiences, kIngest, kLarge, kAfterAudiencesCheck), \
      script("ingest_matching_script", ScriptDir::Package, "ingest_matching.py"),          \
      python("ingest_matching", kIngestMatching, kIngest, kLarge), step(Step::AudiencesReport)

// Expands to a comma-separated run of rows without a trailing comma, so the list using it must add
// one. Both lists with separate ingestion share it; they place it after their configuration row
// and go on with their own scoring rows.
#define PVL_LOOKALIKE_OVERLAP_AND_INSIGHTS                                                     \
  script("compute_relevant_users_script.py", ScriptDir::Package, "compute_relevant_users.py"), \
      python("compute_relevant_users", kRelevantUsers, kRun, kLarge),                          \
      script("overlap_basic_script.py", ScriptDir::Package, "overlap_basic.py"),               \
      python("overlap_basic", kOverlap, kRun, kLarge),                                         \
      script("consentless_overlap_insights_script.py", ScriptDir::Insights,                    \
             "consentless_overlap_insights.py"),                                               \
      python("consentless_overlap_insights", kInsights, kRun, kLarge)

// Node list of room v2 and compute v0. Compared with kFlatNodes, the combined matching ingestion
// is split in two and an audiences report step follows it; scoring still reads the ingested data
// directly.
constexpr NodeRow kIngestedAudiencesNodes[] = {
    PVL_LOOKALIKE_LEAVES,
    PVL_LOOKALIKE_SEPARATE_INGESTION,
    step(Step::Package),
    step(Step::RoomConfig, "media_data_room_config.json"),
    PVL_LOOKALIKE_OVERLAP_AND_INSIGHTS,
    script("score_users_script.py", ScriptDir::Package, "score_users.py"),
    python("score_users", kScore, kRun, kSmall),
    PVL_LOOKALIKE_ACTIVATION_AND_VIEWS,
    step(Step::Authentication),
};

// ---- Computes v1 to v3: the configuration file mounted last in every container, the
// training data prepared apart from scoring, the model-quality report and debug exports ----

constexpr auto kPrepare = std::to_array<Mount>({{"run.py", "prepare_training_data_script.py"},
                                                same("ingest_demographics"),
                                                same("ingest_segments"),
                                                same("ingest_embeddings"),
                                                same("compute_relevant_users"),
                                                same("ingest_matching"),
                                                same("overlap_basic"),
                                                kPkg});
// Scoring is reduced to one data input, because kPrepare mounts the same inputs that kScore does
// for the older versions. A new input for the model therefore belongs in kPrepare here, but in
// kScore for room v2 and compute v0.
constexpr auto kScoreTrainingData =
    std::to_array<Mount>({{"run.py", "score_users_script.py"}, same("prepare_training_data"), kPkg});
// Reads the output of "score_users", so the report describes the same scoring run that the
// activated audiences are built from and needs no separate training.
constexpr auto kModelQuality =
    std::to_array<Mount>({{"run.py", "retrieve_model_quality_report_script.py"}, same("score_users"), kPkg});

// Node list of computes v1 to v3. It takes Step::LookalikeConfig where the others take
// Step::RoomConfig, and puts training data preparation ahead of scoring. Both model quality rows
// carry `only_with_model_quality`: the flag has to be on the script and on the computation alike,
// or one would be present without the other.
constexpr NodeRow kConfiguredNodes[] = {
    PVL_LOOKALIKE_LEAVES,
    PVL_LOOKALIKE_SEPARATE_INGESTION,
    step(Step::Package),
    step(Step::LookalikeConfig, "lm_dcr_config.json"),
    PVL_LOOKALIKE_OVERLAP_AND_INSIGHTS,
    script("prepare_training_data_script.py", ScriptDir::Package, "prepare_training_data.py"),
    python("prepare_training_data", kPrepare, kRun, kLarge),
    script("score_users_script.py", ScriptDir::Package, "score_users.py"),
    python("score_users", kScoreTrainingData, kRun, kSmall),
    PVL_LOOKALIKE_ACTIVATION_AND_VIEWS,
    NodeRow{.step = Step::Script,
            .name = "retrieve_model_quality_report_script.py",
            .dir = ScriptDir::Package,
            .file = "retrieve_model_quality_report.py",
            .only_with_model_quality = true},
    NodeRow{.step = Step::Python,
            .name = "retrieve_model_quality_report",
            .mounts = kModelQuality,
            .command = kRun,
            .memory = kSmall,
            .only_with_model_quality = true},
    step(Step::DebugExports),
    step(Step::Authentication),
};

#undef PVL_LOOKALIKE_LEAVES
#undef PVL_LOOKALIKE_ACTIVATION_AND_VIEWS
#undef PVL_LOOKALIKE_SEPARATE_INGESTION
#undef PVL_LOOKALIKE_OVERLAP_AND_INSIGHTS

// ---- Grants ----

// Room v0; room v1 widens rows 6 and 18 (see below).
constexpr GrantRow kRoomV0Grants[] = {
    {Grant::RetrieveDataRoom, "", roles("APOG")},
    {Grant::RetrievePublishedDatasets, "", roles("APOG")},
    {Grant::UpdateDataRoomStatus, "", roles("APG")},
    {Grant::ExecuteCompute, "consentless_overlap_insights", roles("APOG")},
    {Grant::RetrieveComputeResult, "consentless_overlap_insights", roles("APOG")},
    {Grant::ExecuteCompute, "compute_audience_sizes", roles("AG")},
    {Grant::RetrieveComputeResult, "compute_audience_sizes", roles("AG")},
    {Grant::ExecuteCompute, "modelled_audience_insights", roles("AG")},
    {Grant::RetrieveComputeResult, "modelled_audience_insights", roles("AG")},
    {Grant::ExecuteCompute, "view_activated_audiences", roles("AG")},
    {Grant::RetrieveComputeResult, "view_activated_audiences", roles("AG")},
    {Grant::ExecuteCompute, "modelled_audience_insights_view", roles("P")},
    {Grant::RetrieveComputeResult, "modelled_audience_insights_view", roles("P")},
    {Grant::ExecuteCompute, "get_lookalike_audience", roles("P")},
    {Grant::RetrieveComputeResult, "get_lookalike_audience", roles("P")},
    {Grant::ExecuteCompute, "view_published_activated_audiences", roles("P")},
    {Grant::RetrieveComputeResult, "view_published_activated_audiences", roles("P")},
    {Grant::LeafCrud, "activated_audiences.json", roles("A")},
    {Grant::LeafCrud, "audiences", roles("A")},
    {Grant::ExecuteCompute, "audiences_validation_report", roles("A")},
    {Grant::RetrieveComputeResult, "audiences_validation_report", roles("A")},
    {Grant::LeafCrud, "matching", roles("P")},
    {Grant::LeafCrud, "segments", roles("P")},
    {Grant::LeafCrud, "demographics", roles("P")},
    {Grant::LeafCrud, "embeddings", roles("P")},
};
// These indices count from zero, so 5 is the sixth row of kRoomV0Grants and 17 the eighteenth.
// Inserting or removing a row above either of them shifts the target, and room_v1_grants would
// then widen some other grant without any compile error.
constexpr std::size_t kComputeAudienceSizesRow = 5;
constexpr std::size_t kActivatedAudiencesRow = 17;

// Room v1: every role may start the audience sizes, and the agency may upload the
// activated audiences.
constexpr std::array<GrantRow, std::size(kRoomV0Grants)> room_v1_grants() {
  // Starts from a full copy, so a grant added to room v0 also reaches room v1 and, through it,
  // room v2 and the computes. The size follows from kRoomV0Grants and needs no upkeep.
  std::array<GrantRow, std::size(kRoomV0Grants)> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = kRoomV0Grants[i];
  // Only the right to execute is widened. The next row, which retrieves the result of
  // "compute_audience_sizes", keeps roles("AG").
  out[kComputeAudienceSizesRow].to = roles("APOG");
  // Replaces the whole role set and does not add to it, so "A" has to be repeated to keep the
  // access that room v0 gives.
  out[kActivatedAudiencesRow].to = roles("AG");
  return out;
}
// Evaluated at compile time, which gives the array static storage for the profiles' spans and
// turns an index beyond its end into a compile error.
constexpr auto kRoomV1Grants = room_v1_grants();

// Room v2 and every compute: room v1's grants and the audiences ingestion report.
constexpr std::array<GrantRow, std::size(kRoomV0Grants) + 2> ingested_audiences_grants() {
  // The array is two rows longer than room v0's: 25 rows are copied to positions 0 to 24, and the
  // report's pair fills 25 and 26. Adding a further grant means raising the + 2 as well.
  std::array<GrantRow, std::size(kRoomV0Grants) + 2> out{};
  for (std::size_t i = 0; i < kRoomV1Grants.size(); ++i) out[i] = kRoomV1Grants[i];
  // These grants match the Step::AudiencesReport row, which both node lists using this table
  // contain and the flat list does not. Executing and retrieving are separate grants, so a role
  // that should read the report needs both rows.
  out[kRoomV1Grants.size()] = {Grant::ExecuteCompute, "ingest_audiences_report", roles("AG")};
  out[kRoomV1Grants.size() + 1] = {Grant::RetrieveComputeResult, "ingest_audiences_report", roles("AG")};
  return out;
}
constexpr auto kIngestedAudiencesGrants = ingested_audiences_grants();

// Package archives; a version whose archive is not in the module yet refuses to compile.
constexpr std::string_view kArchive010 = "archives/lookalike_media/kx_media_dcr-0.1.0.tar.gz";
// The archive is the file taken from the module; the name it gets inside the container is the
// profile's `package_mount`. The two can differ, as for the configured computes, which mount
// either of their archives as "kx_media_dcr.tar.gz".
constexpr std::string_view kArchive020 = "archives/lookalike_media/kx_media_dcr-0.2.0.tar.gz";
constexpr std::string_view kArchive030 = "archives/lookalike_media/kx_media_dcr-0.3.0.tar.gz";
constexpr std::string_view kArchiveConfigured = "archives/lookalike_media/kx_media_dcr-compute-v1.tar.gz";
constexpr std::string_view kArchiveNoisy = "archives/lookalike_media/kx_media_dcr-compute-v3.tar.gz";

// The rooms v0 and v1 differ in their package and two grants.
constexpr Profile flat_room(std::string_view tag, std::span<const GrantRow> grants, std::string_view archive,
                            std::string_view mount, std::string_view dir) {
  // `audience_uniqueness` is set here and in neither of the other two builders. One `dir` serves
  // both the package scripts and the insights scripts, so these rooms take all of those from a
  // single directory.
  return {.tag = tag,
          .nodes = kFlatNodes,
          .grants = grants,
          .archive = archive,
          .package_mount = mount,
          .package_dir = dir,
          .insights_dir = dir,
          .audience_uniqueness = true};
}

// The computes v1 to v3 differ in the rate limit of the activated audiences, the insights
// scripts and their archive.
constexpr Profile configured(std::string_view tag, std::string_view archive, std::string_view insights_dir,
                             bool limit_activated_audiences) {
  // The `debug_exports` and `model_quality` flags describe the version. The document's features
  // set switches of their own for debug and model quality, which the pipeline receives next to the
  // profile.
  return {.tag = tag,
          .nodes = kConfiguredNodes,
          .grants = kIngestedAudiencesGrants,
          .archive = archive,
          .package_mount = "kx_media_dcr.tar.gz",
          .package_dir = "configured",
          .insights_dir = insights_dir,
          .limit_activated_audiences = limit_activated_audiences,
          .mount_configuration = true,
          .debug_exports = true,
          .model_quality = true};
}

// Room v2, and compute v0, which also rate-limits its leaves when its features ask.
constexpr Profile ingested_audiences(std::string_view tag, bool limit_activated_audiences) {
  // Archive, mount name and script directories are fixed here, so room v2 and compute v0 move to
  // another package together. Only the tag and the limit on activated audiences vary.
  return {.tag = tag,
          .nodes = kIngestedAudiencesNodes,
          .grants = kIngestedAudiencesGrants,
          .archive = kArchive030,
          .package_mount = "kx_media_dcr-0.3.0.tar.gz",
          .package_dir = "kx_0.3.0",
          .insights_dir = "kx_0.3.0",
          .limit_activated_audiences = limit_activated_audiences};
}

}  // namespace

// The tag is descriptive text for the version; the archive, the mount name and the directory must
// be changed as a set, since all three carry the same package version, here 0.1.0.
const Profile kRoomV0 = flat_room("data rooms of version v0", kRoomV0Grants, kArchive010,
                                  "kx_media_dcr-0.1.0.tar.gz", "kx_0.1.0");
const Profile kRoomV1 = flat_room("data rooms of version v1", kRoomV1Grants, kArchive020,
                                  "kx_media_dcr-0.2.0.tar.gz", "kx_0.2.0");
// False here, true for compute v0 below: the activated audiences leaf has its own Limit kind, so
// it can be left out of the limit separately from the leaves marked Limit::Publish.
const Profile kRoomV2 = ingested_audiences("data rooms of version v2", false);
const Profile kComputeV0 = ingested_audiences("computes of version v0", true);
// Takes its package scripts and its insights scripts both from "configured". Compute v3 changes
// only the insights directory, which concerns the rows marked ScriptDir::Insights: the overlap
// insights and the modelled audience insights.
const Profile kComputeV1 = configured("computes of version v1", kArchiveConfigured, "configured", true);
// Compute v1 without the rate limit on the activated audiences.
const Profile kComputeV2 = configured("computes of version v2", kArchiveConfigured, "configured", false);
// Compute v2 with noisy insights and its own archive.
const Profile kComputeV3 = configured("computes of version v3", kArchiveNoisy, "configured_noisy", false);

}  // namespace pvl::lookalike_media
