#include "ab_media/family_v0/compiler.h"

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "ab_media/participants.h"
#include "ab_media/script_config.h"
#include "common/base64.h"
#include "common/compile_error.h"
#include "common/compute_elements.h"
#include "common/features.h"
#include "common/node_names.h"
#include "common/permissions.h"
#include "validation/nodes.h"
#include "validation/standard_configs.h"
#include "wire/messages/attestation.h"
#include "wire/messages/worker_configs.h"

namespace pvl::ab_media::family_v0 {

namespace {

// ---- Conditions ----------------------------------------------------------------------------

// The feature conditions under which a node or grant row exists.
enum class When : std::uint8_t {
  Always,
  Lal,                // lookalike audiences
  LalDownload,        // lookalike audiences and advertiser download
  Insights,           // insights
  Audiences,          // lookalike, remarketing or rule-based audiences
  AudiencesDownload,  // the audience block and advertiser download
  Quality,            // model evaluation together with lookalike audiences
  Download,           // advertiser download
  NotDownload,
  Partner,  // data partner
  NotPartner,
};

struct Switches {
  bool lal;
  bool insights;
  bool audiences;
  bool download;
  bool quality;
  bool debug;
  bool partner;
  bool rate_limiting;
  bool overlap_for_lal_lists;  // remarketing or rule-based audiences

  static Switches of(std::span<const std::string> f) {
    const bool lal = has_feature(f, kEnableLookalikeAudiences);
    const bool remarketing = has_feature(f, kEnableRemarketing);
    const bool rule_based = has_feature(f, kEnableRuleBasedAudiences);
    return Switches{.lal = lal,
                    .insights = has_feature(f, kEnableInsights),
                    .audiences = lal || remarketing || rule_based,
                    .download = has_feature(f, kEnableAdvertiserAudienceDownload),
                    .quality = has_model_evaluation_and_lookalike_audiences(f),
                    .debug = has_feature(f, kEnableDebugMode),
                    .partner = has_feature(f, kEnableDataPartner),
                    .rate_limiting = has_feature(f, kEnableRateLimitingOnPublishDataset),
                    .overlap_for_lal_lists = remarketing || rule_based};
  }

  bool holds(When when) const {
    switch (when) {
      case When::Always:
        return true;
      case When::Lal:
        return lal;
      case When::LalDownload:
        return lal && download;
      case When::Insights:
        return insights;
      case When::Audiences:
        return audiences;
      case When::AudiencesDownload:
        return audiences && download;
      case When::Quality:
        return quality;
      case When::Download:
        return download;
      case When::NotDownload:
        return !download;
      case When::Partner:
        return partner;
      case When::NotPartner:
        return !partner;
    }
    return false;
  }
};

// ---- Node rows -----------------------------------------------------------------------------

struct Mount {
  std::string_view path;
  std::string_view dependency;
};

enum class NodeKind : std::uint8_t {
  Script,      // a script file node, then the python node that runs it
  Parameter,   // a request parameter node
  ReportCopy,  // the container that republishes the audiences ingestion report
};

struct NodeRow {
  std::string_view name;
  When when = When::Always;
  NodeKind kind = NodeKind::Script;
  std::string_view script{};  // asset
  std::span<const Mount> mounts{};
  // The script's mount; the script path is "/input/" followed by it.
  std::string_view script_mount = "run.py";
  std::string_view script_file_suffix = "_script.py";
  std::string_view extra_dependency{};
  // The lookalike activation nodes also mount the overlap when remarketing or rule-based
  // audiences are on.
  bool overlap_with_audience_features = false;
};

constexpr Mount kPackage{"kx_media_dcr.tar.gz", "kx_media_dcr"};
constexpr Mount kConfig{"config.json", "config.json"};
constexpr Mount m(std::string_view same) {
  return Mount{same, same};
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

enum class Grant : std::uint8_t {
  Execute,
  Result,
  Leaf,
  RetrieveDataRoom,
  UpdateDataRoomStatus,
  RetrievePublishedDatasets,
  RetrieveAuditLog,
  ExecuteDevelopmentCompute,
};

// Roles by letter: A advertiser, P publisher, O observer, G agency, D data partner,
// Q model quality.
constexpr RoleSet roles(std::string_view letters) {
  RoleSet set;
  for (const char letter : letters) {
    switch (letter) {
      case 'A':
        set = set.with(Role::Advertiser);
        break;
      case 'P':
        set = set.with(Role::Publisher);
        break;
      case 'O':
        set = set.with(Role::Observer);
        break;
      case 'G':
        set = set.with(Role::Agency);
        break;
      case 'D':
        set = set.with(Role::DataPartner);
        break;
      case 'Q':
        set = set.with(Role::ModelQuality);
        break;
      default:
        break;
    }
  }
  return set;
}

struct GrantRow {
  When when;
  Grant grant;
  std::string_view node;
  RoleSet roles;
  // The five participant roles also receive it in debug mode.
  bool also_in_debug = false;
};

constexpr RoleSet kAll = roles("APOGD");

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

wire::Permission permission(Grant grant, std::string_view node) {
  switch (grant) {
    case Grant::Execute:
      return execute_compute_permission(node);
    case Grant::Result:
      return retrieve_compute_result_permission(node);
    case Grant::Leaf:
      return leaf_crud_permission(node);
    case Grant::RetrieveDataRoom:
      return wire::Permission{.permission = wire::RetrieveDataRoomPermission{}};
    case Grant::UpdateDataRoomStatus:
      return wire::Permission{.permission = wire::UpdateDataRoomStatusPermission{}};
    case Grant::RetrievePublishedDatasets:
      return wire::Permission{.permission = wire::RetrievePublishedDatasetsPermission{}};
    case Grant::RetrieveAuditLog:
      return wire::Permission{.permission = wire::RetrieveAuditLogPermission{}};
    case Grant::ExecuteDevelopmentCompute:
      return wire::Permission{.permission = wire::ExecuteDevelopmentComputePermission{}};
  }
  return {};
}

// ---- Profiles ------------------------------------------------------------------------------

struct ScriptChange {
  std::string_view node;
  std::string_view script;
};

struct Profile {
  std::string_view archive;
  // Nodes that run another script than the one of their row.
  std::span<const ScriptChange> script_changes;
};

// From v1 on the activation scripts refuse an advertiser audience when remarketing is off.
constexpr ScriptChange kV1Scripts[] = {
    {"get_audience_user_list_for_publisher_lal", PVL_AB_SCRIPT("activate_publisher_lal_v1.py")},
    {"get_audience_user_list_for_advertiser_lal", PVL_AB_SCRIPT("activate_advertiser_lal_v1.py")},
    {"get_audience_user_list_for_publisher", PVL_AB_SCRIPT("activate_publisher_v1.py")},
    {"get_audience_user_list_for_advertiser", PVL_AB_SCRIPT("activate_advertiser_v1.py")},
};

constexpr Profile kV0{.archive = kArchiveV0, .script_changes = {}};
constexpr Profile kV1{.archive = kArchiveV1, .script_changes = kV1Scripts};
constexpr std::array<const Profile*, 2> kProfiles = {&kV0, &kV1};

#undef PVL_AB_SCRIPT

// ---- Building ------------------------------------------------------------------------------

constexpr std::string_view kAttestationPrefix = "attestation_specification-";
constexpr std::string_view kLogCommand = "cp /input/upstream/container.log /output/ 2> /dev/null || :";
constexpr std::string_view kTimerReportCommand =
    "cp /input/upstream/timer_report.csv /output/ 2> /dev/null || :";

class RoomBuilder {
 public:
  RoomBuilder(const Profile& profile, const json::MediaCompute& compute,
              std::span<const std::string> features, ArchiveLookup archives)
      : profile_(profile),
        compute_(compute),
        features_(features),
        switches_(Switches::of(features)),
        archives_(archives),
        driver_id_(std::string(kAttestationPrefix) + compute.driver_enclave_specification.id),
        python_id_(std::string(kAttestationPrefix) + compute.python_enclave_specification.id),
        driver_{.specification_id = driver_id_,
                .protocol_version = compute.driver_enclave_specification.worker_protocol},
        python_{.specification_id = python_id_,
                .protocol_version = compute.python_enclave_specification.worker_protocol} {}

  wire::DataRoom build() {
    elements_.push_back(static_content_element(
        "config.json",
        write_ab_media_script_config_json(script_config_from(compute_.model_evaluation, features_)),
        driver_));
    elements_.push_back(static_content_element("kx_media_dcr", archive_bytes(), driver_));
    add_attestation(driver_id_, compute_.driver_enclave_specification);
    add_attestation(python_id_, compute_.python_enclave_specification);
    add_leaves();
    for (const NodeRow& row : kNodes) {
      if (switches_.holds(row.when)) add_node(row);
    }
    if (switches_.debug) add_debug_exports();
    for (const GrantRow& row : kGrants) {
      if (!switches_.holds(row.when)) continue;
      const RoleSet receivers = row.also_in_debug && switches_.debug ? merge(row.roles, kAll) : row.roles;
      grants_.grant(permission(row.grant, row.node), receivers);
    }
    elements_.push_back(authentication_method_element(compute_));
    check_participant_roles(compute_);
    append_participant_elements(elements_, compute_, features_, grants_);
    return wire::DataRoom{
        .id = compute_.id,
        .name = compute_.name,
        .description = compute_.name,
        .governance_protocol = wire::GovernanceProtocol{.policy = wire::AffectedDataOwnersApprovePolicy{}},
        .initial_configuration = wire::DataRoomConfiguration{.elements = std::move(elements_)},
    };
  }

 private:
  static RoleSet merge(RoleSet a, RoleSet b) {
    for (const Role role : {Role::Publisher, Role::Advertiser, Role::Observer, Role::Agency,
                            Role::DataPartner, Role::ModelQuality}) {
      if (b.contains(role)) a = a.with(role);
    }
    return a;
  }

  std::string_view archive_bytes() const {
    return assets::require_archive(archives_, profile_.archive, "AB media compute version");
  }

  void add_attestation(const std::string& id, const json::EnclaveSpecificationV0& specification) {
    elements_.push_back(attestation_element(id, specification.attestation_proto_base64));
  }

  void add_leaf(std::string_view name, bool required, bool rate_limited) {
    wire::ComputeNode node{.node_name = std::string(name),
                           .node = wire::ComputeNodeLeaf{.is_required = required},
                           .rate_limiting = {}};
    if (rate_limited && switches_.rate_limiting) {
      node.rate_limiting = wire::RateLimitingConfig{
          .method = wire::WindowRateLimitingConfig{
              .time_window_seconds = compute_.rate_limit_publish_data_window_seconds,
              .num_max_executions = compute_.rate_limit_publish_data_num_per_window}};
    }
    elements_.push_back(wire::ConfigurationElement{.id = std::string(name), .element = std::move(node)});
  }

  void add_leaves() {
    add_leaf("audiences", true, true);
    const validation::ValidationConfigV0 config = validation::matching_id_and_audience_type_columns(
        compute_.hash_matching_id_with.has_value() ? json::FormatType::HashSha256Hex
                                                   : compute_.matching_id_format);
    validation::build_validation_nodes_v7(elements_, validation::ValidationNodesInput{
                                                         .dataset_id = "audiences",
                                                         .input_node_id = "audiences",
                                                         .validation_config = config,
                                                         .driver = driver_,
                                                         .python = python_,
                                                         .write_parquet = true,
                                                         .force_spark = false,
                                                     });
    add_leaf("matching", true, true);
    add_leaf("segments", false, true);
    add_leaf("demographics", false, true);
    add_leaf("embeddings", false, true);
    add_leaf("audiences.json", false, false);
  }

  std::string_view script_of(const NodeRow& row) const {
    for (const ScriptChange& change : profile_.script_changes) {
      if (change.node == row.name) return change.script;
    }
    return row.script;
  }

  void add_node(const NodeRow& row) {
    switch (row.kind) {
      case NodeKind::Parameter:
        elements_.push_back(wire::ConfigurationElement{
            .id = std::string(row.name),
            .element = wire::ComputeNode{.node_name = std::string(row.name),
                                         .node = wire::ComputeNodeParameter{.is_required = true},
                                         .rate_limiting = {}}});
        return;
      case NodeKind::ReportCopy:
        add_container(row.name, {"cp", "/input/upstream/report.json", "/output/report.json"},
                      {{"upstream", "ingest_audiences"}}, true);
        return;
      case NodeKind::Script:
        break;
    }
    const std::string script_node = std::string(row.name) + std::string(row.script_file_suffix);
    elements_.push_back(static_content_element(script_node, assets::get(script_of(row)), driver_));
    std::vector<wire::ContainerMount> mounts;
    mounts.reserve(row.mounts.size() + 2);
    mounts.push_back({std::string(row.script_mount), script_node});
    for (const Mount& mount : row.mounts)
      mounts.push_back({std::string(mount.path), std::string(mount.dependency)});
    if (row.overlap_with_audience_features && switches_.overlap_for_lal_lists) {
      mounts.push_back({"compute_overlap", "compute_overlap"});
    }
    std::vector<std::string> extra;
    if (!row.extra_dependency.empty()) extra.emplace_back(row.extra_dependency);
    python_nodes_.emplace_back(row.name);
    add_container(row.name, {"python3", "/input/" + std::string(row.script_mount)}, std::move(mounts),
                  switches_.debug, std::move(extra));
  }

  void add_container(std::string_view name, std::vector<std::string> command,
                     std::vector<wire::ContainerMount> mounts, bool logs,
                     std::vector<std::string> extra_dependencies = {}) {
    std::vector<std::string> dependencies;
    dependencies.reserve(mounts.size() + extra_dependencies.size());
    for (const wire::ContainerMount& mount : mounts) dependencies.push_back(mount.dependency);
    for (std::string& extra : extra_dependencies) dependencies.push_back(std::move(extra));
    const wire::ContainerTask task{.command = std::move(command),
                                   .mounts = std::move(mounts),
                                   .output_path = std::string(kContainerOutputPath),
                                   .enable_logs_on_error = logs,
                                   .enable_logs_on_success = logs,
                                   .minimum_container_memory_size = {},
                                   .extra_chunk_cache_size_to_available_memory_ratio = {},
                                   .scope = {}};
    elements_.push_back(container_element(name, task, std::move(dependencies), python_));
  }

  // Debug mode: every python node gets two nodes that export its log and its timer report;
  // the five participant roles may run them and read their results.
  void add_debug_exports() {
    for (const std::string& node : python_nodes_) {
      add_container(log_node_name(node), {"sh", "-c", std::string(kLogCommand)}, {{"upstream", node}}, true);
      add_container(timer_report_node_name(node), {"sh", "-c", std::string(kTimerReportCommand)},
                    {{"upstream", node}}, true);
    }
    for (const std::string& node : python_nodes_) {
      for (const std::string& exported : {log_node_name(node), timer_report_node_name(node)}) {
        grants_.grant(execute_compute_permission(exported), kAll);
        grants_.grant(retrieve_compute_result_permission(exported), kAll);
      }
    }
  }

  const Profile& profile_;
  const json::MediaCompute& compute_;
  std::span<const std::string> features_;
  Switches switches_;
  ArchiveLookup archives_;
  std::string driver_id_;
  std::string python_id_;
  EnclaveTarget driver_;
  EnclaveTarget python_;
  std::vector<wire::ConfigurationElement> elements_;
  std::vector<std::string> python_nodes_;
  RoleGrants grants_;
};

}  // namespace

wire::DataRoom compile(std::size_t version, const json::MediaCompute& compute,
                       std::span<const std::string> features, ArchiveLookup archives) {
  return RoomBuilder(*kProfiles.at(version), compute, features, archives).build();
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
