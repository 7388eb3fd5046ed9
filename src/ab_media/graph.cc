/*
 * Turns a profile (constant tables of leaves, nodes and grants) plus one compute record into a
 * finished room. The feature list is reduced once to a set of switches, which then decide which
 * node and grant rows take part. A single-use builder appends elements in a fixed sequence and
 * notes on the way which script nodes and validated leaves it added. The debug exports are derived
 * from those notes, so they come after the leaf and node tables. Grants gather separately by role
 * and become participant entries only at the end, when no further grant can be added.
 */
#include "ab_media/graph.h"

#include <optional>
#include <utility>
#include <vector>

#include "ab_media/feature_names.h"
#include "ab_media/participants.h"
#include "ab_media/script_config.h"
#include "common/compute_elements.h"
#include "common/features.h"
#include "common/node_names.h"
#include "common/python_env.h"
#include "validation/standard_configs.h"
#include "wire/messages/worker_configs.h"

namespace pvl::ab_media {

namespace {

constexpr std::string_view kAttestationPrefix = "attestation_specification-";
constexpr std::string_view kEnvironmentId = "kx_media_dcr_python";
// The trailing "|| :" makes the shell exit with success even when the upstream node left no such
// file, so an export without a log ends with an empty output instead of a failed node.
constexpr std::string_view kLogCommand = "cp /input/upstream/container.log /output/ 2> /dev/null || :";
constexpr std::string_view kTimerReportCommand =
    "cp /input/upstream/timer_report.csv /output/ 2> /dev/null || :";

// The feature texts tested once and kept as flags, so table rows can be checked without searching
// the feature list again. The `audiences` flag is on when any one of lookalike, remarketing or
// rule-based audiences is on, while `overlap_for_lal_lists` leaves lookalike out.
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

  // Has no default case, so a compiler that warns about unhandled enumerators can point out a new
  // condition; until it gets a case here, its rows are left out through the final false.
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

// Union of two role sets, built by testing each role in turn. A role missing from this list would
// be lost from `b` without notice, so a new Role has to be added here too. Merging {Advertiser}
// with kParticipants gives the five participant roles.
RoleSet merge(RoleSet a, RoleSet b) {
  for (const Role role : {Role::Publisher, Role::Advertiser, Role::Observer, Role::Agency, Role::DataPartner,
                          Role::ModelQuality}) {
    if (b.contains(role)) a = a.with(role);
  }
  return a;
}

class RoomBuilder {
 public:
  // `driver_` and `python_` are initialised from `driver_id_` and `python_id_`, and C++
  // initialises members in declaration order, so the two ids must stay declared above the two
  // targets.
  RoomBuilder(const GraphProfile& profile, const json::MediaCompute& compute,
              std::span<const std::string> features, assets::ArchiveLookup archives)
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

  // May run only once per builder, because it moves the collected elements out at the end.
  MediaRoom build() {
    elements_.push_back(static_content_element(
        "config.json",
        write_ab_media_script_config_json(script_config_from(compute_.model_evaluation, features_)),
        driver_));
    // Must test the same condition as add_node: scripts are wrapped to run in this environment
    // exactly when its requirements asset is named, so the creation nodes have to exist in the
    // same cases.
    if (!profile_.environment_requirements.empty()) {
      add_python_environment_creation_nodes(
          elements_,
          PythonEnvironment{.environment_id = kEnvironmentId,
                            .requirements_txt_content = assets::get(profile_.environment_requirements),
                            .driver = driver_,
                            .python = python_});
    }
    elements_.push_back(static_content_element(
        "kx_media_dcr", assets::require_archive(archives_, profile_.archive, "AB media compute version"),
        driver_));
    elements_.push_back(
        attestation_element(driver_id_, compute_.driver_enclave_specification.attestation_proto_base64));
    elements_.push_back(
        attestation_element(python_id_, compute_.python_enclave_specification.attestation_proto_base64));
    for (const LeafRow& leaf : profile_.leaves) add_leaf(leaf);
    // A row whose condition fails leaves no trace: no element, no script file and no entry in
    // `python_nodes_`, hence no debug exports either.
    for (const NodeRow& row : profile_.nodes) {
      if (switches_.holds(row.when)) add_node(row);
    }
    // The two grant tables surround the debug grants so that a profile can place a grant on either
    // side of them; the order in which grants are handed out is kept.
    grant_rows(profile_.grants_before_debug);
    if (switches_.debug) add_debug_exports();
    grant_rows(profile_.grants);
    elements_.push_back(authentication_method_element(compute_));
    check_participant_roles(compute_);
    // Reads `grants_`, so every grant has to be made before this point.
    std::vector<ParticipantRole> participants = participant_roles(compute_, features_, grants_);
    return media_room(compute_.id, compute_.name, std::move(elements_), std::move(participants),
                      kAuthenticationMethodId);
  }

 private:
  // When a hashing method is set, the ids are validated as SHA-256 hex whatever
  // `matching_id_format` says; otherwise the declared format applies.
  json::FormatType matching_format() const {
    return compute_.hash_matching_id_with.has_value() ? json::FormatType::HashSha256Hex
                                                      : compute_.matching_id_format;
  }

  // The empty config at the end is not reached from add_leaf, which returns early for leaves
  // without validation.
  validation::ValidationConfigV0 validation_config(LeafValidation validation) const {
    switch (validation) {
      case LeafValidation::AudienceColumns:
        return validation::matching_id_and_audience_type_columns(matching_format());
      case LeafValidation::UniqueAudienceColumns:
        return validation::unique_matching_id_and_audience_type_columns(matching_format());
      case LeafValidation::Matching:
        return validation::matching_dataset_validation_config(matching_format(), std::nullopt);
      case LeafValidation::Segments:
        return validation::segments_dataset_validation_config();
      case LeafValidation::Demographics:
        return validation::demographics_dataset_validation_config();
      case LeafValidation::None:
        break;
    }
    return {};
  }

  // Appends the leaf itself, then the nodes that validate it if its row asks for validation.
  void add_leaf(const LeafRow& leaf) {
    wire::ComputeNode node{.node_name = std::string(leaf.name),
                           .node = wire::ComputeNodeLeaf{.is_required = leaf.required},
                           .rate_limiting = {}};
    // Needs both the row's flag and the room's feature. With a window of 3600 seconds and a count
    // of 10, the leaf is configured for at most 10 executions in 3600 seconds.
    if (leaf.rate_limited && switches_.rate_limiting) {
      node.rate_limiting = wire::RateLimitingConfig{
          .method = wire::WindowRateLimitingConfig{
              .time_window_seconds = compute_.rate_limit_publish_data_window_seconds,
              .num_max_executions = compute_.rate_limit_publish_data_num_per_window}};
    }
    elements_.push_back(wire::ConfigurationElement{.id = std::string(leaf.name), .element = std::move(node)});
    if (leaf.validation == LeafValidation::None) return;
    validated_leaves_.push_back(leaf.name);
    const validation::ValidationConfigV0 config = validation_config(leaf.validation);
    // The index is extended after the leaf has been pushed and before the validation nodes are
    // built, so the builder below is given an index that has been shown the current elements.
    element_ids_.extend(elements_);
    // Dereferences `profile_.validation`, so a profile with any validated leaf must set that
    // pointer. Invalid rows are dropped only if the profile supports it and the feature is on;
    // either one alone has no effect.
    validation::build_validation_nodes(
        *profile_.validation, elements_,
        validation::ValidationNodesInput{
            .dataset_id = leaf.name,
            .input_node_id = leaf.name,
            .validation_config = config,
            .driver = driver_,
            .python = python_,
            .write_parquet = true,
            .force_spark = false,
            .drop_invalid_rows =
                profile_.reads_drop_invalid_rows && has_feature(features_, kEnableDropInvalidRows),
            .element_ids = &element_ids_,
        });
  }

  // The first change naming the node wins; a node without a change runs the script of its own row.
  std::string_view script_of(const NodeRow& row) const {
    for (const ScriptChange& change : profile_.script_changes) {
      if (change.node == row.name) return change.script;
    }
    return row.script;
  }

  // Adds the elements of one row. Only the Script kind uses the row's mounts, script and extra
  // dependency; the other two kinds return early and are not recorded for debug exports.
  void add_node(const NodeRow& row) {
    switch (row.kind) {
      case NodeKind::Parameter:
        elements_.push_back(wire::ConfigurationElement{
            .id = std::string(row.name),
            .element = wire::ComputeNode{.node_name = std::string(row.name),
                                         .node = wire::ComputeNodeParameter{.is_required = true},
                                         .rate_limiting = {}}});
        return;
      // Reads the fixed node "ingest_audiences", so a row of this kind needs that node under the
      // same feature conditions. Its logs are enabled even outside debug mode.
      case NodeKind::ReportCopy:
        add_container(row.name, {"cp", "/input/upstream/report.json", "/output/report.json"},
                      {{"upstream", "ingest_audiences"}}, true);
        return;
      case NodeKind::Script:
        break;
    }
    // The file node's id is the row name plus the suffix: a row named "x" with the default suffix
    // gives "x_script.py", which is then mounted under `script_mount`.
    const std::string script_node = std::string(row.name) + std::string(row.script_file_suffix);
    elements_.push_back(static_content_element(script_node, assets::get(script_of(row)), driver_));
    std::vector<wire::ContainerMount> mounts;
    mounts.reserve(row.mounts.size() + 4);
    mounts.push_back({std::string(row.script_mount), script_node});
    for (const Mount& mount : row.mounts)
      mounts.push_back({std::string(mount.path), std::string(mount.dependency)});
    if (row.overlap_with_audience_features && switches_.overlap_for_lal_lists) {
      mounts.push_back({"compute_overlap", "compute_overlap"});
    }
    std::vector<std::string> command;
    // Without an environment, the default mount gives the command "python3 /input/run.py". With
    // one, the activation script node is added first, and the wrapping call works with `mounts`,
    // so it has to come before they are moved into the container.
    if (profile_.environment_requirements.empty()) {
      command = {"python3", "/input/" + std::string(row.script_mount)};
    } else {
      add_environment_activation_script_node(elements_, row.name, driver_);
      command = wrap_command_in_custom_environment(kEnvironmentId, row.name, row.script_mount, mounts);
    }
    // An extra dependency ties this node to another one without mounting that node's output.
    std::vector<std::string> extra;
    if (!row.extra_dependency.empty()) extra.emplace_back(row.extra_dependency);
    python_nodes_.emplace_back(row.name);
    add_container(row.name, std::move(command), std::move(mounts), switches_.debug, std::move(extra));
  }

  // Derives the dependency list from the mounts, in order, followed by the extras, so a mounted
  // node cannot be forgotten as a dependency. Duplicates are kept. Containers go to the python
  // enclave, including those that merely copy files.
  void add_container(std::string_view name, std::vector<std::string> command,
                     std::vector<wire::ContainerMount> mounts, bool logs,
                     std::vector<std::string> extra_dependencies = {}) {
    std::vector<std::string> dependencies;
    dependencies.reserve(mounts.size() + extra_dependencies.size());
    // Has to read the mounts before they are moved into the task below.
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

  void grant_pair(const std::string& node, RoleSet receivers) {
    grants_.grant(execute_compute_permission(node), receivers);
    grants_.grant(retrieve_compute_result_permission(node), receivers);
  }

  // Debug mode: every python node gets two nodes that export its log and its timer report;
  // the five participant roles may run them and read their results.
  void add_debug_exports() {
    // add_container does not touch `python_nodes_`, which keeps this iteration valid and means
    // export nodes get no exports of their own. Three script nodes yield six export containers
    // and, below, twelve grants, each to all five participant roles.
    for (const std::string& node : python_nodes_) {
      add_container(log_node_name(node), {"sh", "-c", std::string(kLogCommand)}, {{"upstream", node}}, true);
      add_container(timer_report_node_name(node), {"sh", "-c", std::string(kTimerReportCommand)},
                    {{"upstream", node}}, true);
    }
    for (const std::string& node : python_nodes_) {
      grant_pair(log_node_name(node), kParticipants);
      grant_pair(timer_report_node_name(node), kParticipants);
    }
    // Without this profile flag, the validation nodes stay ungranted here even in debug mode.
    if (!profile_.validation_debug_grants) return;
    for (const std::string_view leaf : validated_leaves_) {
      grant_pair(validation_node_name(leaf), kParticipants);
      grant_pair(validation_log_node_name(leaf), kParticipants);
    }
  }

  // A row's condition is checked on its own, without looking whether its node was added, so it
  // must not hold where the node's condition fails. In debug mode, a row for the advertiser with
  // `also_in_debug` reaches all five participant roles; a model-quality role in the row is kept as
  // well.
  void grant_rows(std::span<const GrantRow> rows) {
    for (const GrantRow& row : rows) {
      if (!switches_.holds(row.when)) continue;
      const RoleSet receivers =
          row.also_in_debug && switches_.debug ? merge(row.roles, kParticipants) : row.roles;
      grants_.grant(grant_permission(row.grant, row.node), receivers);
    }
  }

  // The profile, compute and features are borrowed, so they must outlive the builder.
  const GraphProfile& profile_;
  const json::MediaCompute& compute_;
  std::span<const std::string> features_;
  Switches switches_;
  assets::ArchiveLookup archives_;
  std::string driver_id_;
  std::string python_id_;
  EnclaveTarget driver_;
  EnclaveTarget python_;
  std::vector<wire::ConfigurationElement> elements_;
  validation::ElementIdIndex element_ids_;
  // Views of the leaf names in the profile's table, not copies.
  std::vector<std::string_view> validated_leaves_;
  std::vector<std::string> python_nodes_;
  RoleGrants grants_;
};

}  // namespace

MediaRoom compile_graph(const GraphProfile& profile, const json::MediaCompute& compute,
                        std::span<const std::string> features, assets::ArchiveLookup archives) {
  return RoomBuilder(profile, compute, features, archives).build();
}

}  // namespace pvl::ab_media
