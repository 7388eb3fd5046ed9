/*
 * Compiles one lookalike room from a profile's tables. compile_pipeline creates a Builder for the
 * call and runs lay_out, grant_all and finish in that order. The first turns node rows into a
 * growing element list, the second fills one permission list per role, and the last checks the
 * participants and moves both into the room, so a Builder can be used only once. Debug and
 * model-quality parts need both the profile's support and the room's switch, and nodes and grants
 * use the same test so that they stay in step.
 */
#include "lookalike_media/pipeline.h"

#include <array>
#include <utility>

#include "common/address_index.h"
#include "common/assets.h"
#include "common/base64.h"
#include "common/compile_error.h"
#include "common/compute_elements.h"
#include "common/debug_quote.h"
#include "json/document.h"
#include "validation/config.h"
#include "validation/nodes.h"
#include "wire/messages/attestation.h"

namespace pvl::lookalike_media {
namespace {

constexpr std::string_view kAttestationPrefix = "attestation_specification-";
constexpr std::string_view kPackageNode = "kx_media_dcr";
constexpr std::string_view kAudiences = "audiences";
constexpr std::string_view kLookalikeConfig = "lm_dcr_config.json";
constexpr std::string_view kAuthenticationMethod = "authentication_method";
constexpr std::uint64_t kLargeContainerMemory = 2147483648;  // 2 GiB

// The nodes whose container log and timer report are exported in debug mode, in order;
// the model-quality report node follows when it exists.
constexpr std::array<std::string_view, 13> kDebugWatched = {"compute_relevant_users",
                                                            "prepare_training_data",
                                                            "score_users",
                                                            "ingest_matching",
                                                            "ingest_audiences",
                                                            "ingest_demographics",
                                                            "ingest_embeddings",
                                                            "ingest_segments",
                                                            "overlap_basic",
                                                            "compute_audience_sizes",
                                                            "consentless_overlap_insights",
                                                            "modelled_audience_insights",
                                                            "create_activated_audiences"};
// Kept out of the array because watched_nodes appends it only when model quality is on.
constexpr std::string_view kModelQualityNode = "retrieve_model_quality_report";

// The roles of a lookalike room, in the order of their permission lists and users.
struct RoleLine {
  Role role;
  std::string_view prefix;
  // A pointer to member lets one loop over the table reach the address list of each role.
  const std::vector<std::string> LookalikeParticipants::*emails;
};
// The position in this table is also the index into role_permissions_ and into the sets of
// check_participants, so reordering it means changing RoleIndex as well.
constexpr std::array<RoleLine, 4> kRoleLines = {{
    {Role::Advertiser, "permission_advertiser_", &LookalikeParticipants::advertiser_emails},
    {Role::Publisher, "permission_publisher_", &LookalikeParticipants::publisher_emails},
    {Role::Observer, "permission_observer_", &LookalikeParticipants::observer_emails},
    {Role::Agency, "permission_agency_", &LookalikeParticipants::agency_emails},
}};
enum RoleIndex : std::size_t { kAdvertiser = 0, kPublisher = 1, kObserver = 2, kAgency = 3 };

// One compile: the rows laid out so far and the four role lists.
class Builder {
 public:
  // The ids are used to build the two enclave targets. Members are initialised in the order of
  // their declaration, so driver_id_ and python_id_ must stay declared before driver_ and python_.
  Builder(const Profile& profile, const PipelineInput& input, const Switches& switches)
      : profile_(profile),
        input_(input),
        switches_(switches),
        driver_id_(std::string(kAttestationPrefix) + input.enclaves.driver_enclave_specification.id),
        python_id_(std::string(kAttestationPrefix) + input.enclaves.python_enclave_specification.id),
        driver_{driver_id_, input.enclaves.driver_enclave_specification.worker_protocol},
        python_{python_id_, input.enclaves.python_enclave_specification.worker_protocol} {}

  void lay_out() {
    for (const NodeRow& row : profile_.nodes) {
      // grant_all applies the same test before it grants access to the model-quality node, so a
      // skipped row does not leave grants for a node that was left out.
      if (row.only_with_model_quality && !model_quality()) continue;
      add(row);
    }
  }

  void grant_all() {
    // With 13 watched nodes, two suffixes and two permissions, each role gets 52 grants here, or
    // 56 when the model-quality node is watched too.
    if (debug()) {
      for (std::string_view watched : watched_nodes()) {
        for (std::string_view suffix : {"_log", "_timer_report"}) {
          // These names must match the ones add_debug_exports gives its copy nodes.
          const std::string node = std::string(watched) + std::string(suffix);
          grant(execute_compute_permission(node), roles("APOG"));
          grant(retrieve_compute_result_permission(node), roles("APOG"));
        }
      }
    }
    // The table's grants follow the debug grants and precede those of the switches; each role's
    // list keeps this order.
    for (const GrantRow& row : profile_.grants) grant(grant_permission(row.grant, row.node), row.to);
    if (model_quality()) {
      grant(execute_compute_permission(kModelQualityNode), roles("APOG"));
      grant(retrieve_compute_result_permission(kModelQualityNode), roles("APOG"));
    }
    if (switches_.audit_log)
      grant(wire::Permission{.permission = wire::RetrieveAuditLogPermission{}}, roles("APOG"));
    // Development computations are granted to the publisher alone, unlike the audit log, which all
    // four roles may retrieve.
    if (switches_.dev_computations) {
      grant(wire::Permission{.permission = wire::ExecuteDevelopmentComputePermission{}}, roles("P"));
    }
  }

  // The authentication method closes the nodes; the participants' permissions follow it,
  // one list per role that every participant of the role shares.
  MediaRoom finish() {
    // Runs after the layout, so a missing asset or an undecodable attestation is reported before
    // any problem with the participants.
    check_participants();
    const LookalikeParticipants& people = input_.participants;
    std::vector<ParticipantRole> participants;
    participants.reserve(kRoleLines.size());
    for (std::size_t role = 0; role < kRoleLines.size(); ++role) {
      // Moves the role's permissions out of the Builder; the index must be the same one that grant
      // used.
      participants.push_back(ParticipantRole{.prefix = kRoleLines[role].prefix,
                                             .addresses = people.*kRoleLines[role].emails,
                                             .permissions = std::move(role_permissions_[role])});
    }
    return media_room(people.id, people.name, std::move(elements_), std::move(participants),
                      kAuthenticationMethod);
  }

 private:
  // A switch that is on has no effect in a version whose profile lacks support for it.
  bool debug() const { return profile_.debug_exports && switches_.debug; }
  bool model_quality() const { return profile_.model_quality && switches_.model_quality; }

  std::vector<std::string_view> watched_nodes() const {
    std::vector<std::string_view> out(kDebugWatched.begin(), kDebugWatched.end());
    if (model_quality()) out.push_back(kModelQualityNode);
    return out;
  }

  std::string_view asset(const std::string& name) const {
    const auto found = assets::find(name);
    if (!found.has_value()) {
      // The profile's tag completes the sentence: "compute v1" gives "Lookalike media compute v1
      // are not available yet", followed by the asset's name.
      throw CompileError("Lookalike media " + std::string(profile_.tag) +
                         " are not available yet: the asset " + name + " is not built into the module");
    }
    return *found;
  }

  std::string_view script(const NodeRow& row) const {
    // The default covers ScriptDir::Views, whose folder is the same for every profile; the other
    // two kinds take theirs from the profile.
    std::string_view dir = "views";
    if (row.dir == ScriptDir::Package) dir = profile_.package_dir;
    if (row.dir == ScriptDir::Insights) dir = profile_.insights_dir;
    return asset("lookalike_media/" + std::string(dir) + "/" + std::string(row.file));
  }

  // Elements are appended in row order, and one row may add several or none. Which row fields
  // count depends on the step: Package, AudiencesReport and AudienceValidation, for example, use
  // fixed names and ignore row.name. A new Step needs a case here, or its rows add nothing.
  void add(const NodeRow& row) {
    switch (row.step) {
      case Step::Attestations:
        add_attestation(driver_id_, input_.enclaves.driver_enclave_specification);
        add_attestation(python_id_, input_.enclaves.python_enclave_specification);
        return;
      case Step::Leaf:
        return add_node(row.name, wire::ComputeNodeLeaf{.is_required = row.required}, leaf_limit(row.limit));
      case Step::Parameter:
        return add_node(row.name, wire::ComputeNodeParameter{.is_required = row.required}, std::nullopt);
      case Step::AudienceValidation:
        return add_audience_validation();
      case Step::Script:
        elements_.push_back(static_content_element(row.name, script(row), driver_));
        return;
      case Step::Package:
        elements_.push_back(
            static_content_element(kPackageNode, asset(std::string(profile_.archive)), driver_));
        return;
      case Step::RoomConfig:
        elements_.push_back(
            static_content_element(row.name, asset("lookalike_media/media_data_room_config.json"), driver_));
        return;
      case Step::LookalikeConfig:
        elements_.push_back(static_content_element(row.name, lookalike_config(), driver_));
        return;
      case Step::Python:
        return add_python(row);
      case Step::AudiencesReport:
        // Here a missing report makes `cp`, and so the container's command, fail, unlike the debug
        // copies, which tolerate a missing file.
        return add_copy("ingest_audiences_report", "ingest_audiences",
                        {"cp", "/input/upstream/report.json", "/output/report.json"});
      case Step::DebugExports:
        return add_debug_exports();
      case Step::Authentication:
        return add_authentication();
    }
  }

  void add_authentication() {
    wire::AuthenticationMethod method;
    method.kx_pki =
        wire::PkiPolicy{.root_certificate_pem = input_.enclaves.authentication_root_certificate_pem};
    elements_.push_back(
        wire::ConfigurationElement{.id = std::string(kAuthenticationMethod), .element = method});
  }

  void add_attestation(const std::string& id, const EnclaveSpecificationV0& specification) {
    std::string bytes;
    // Decoding and merging have separate try blocks because only a decoding error gets the prefix.
    // Both end as CompileError, so callers deal with one error type.
    try {
      bytes = base64_decode(specification.attestation_proto_base64);
    } catch (const Error& error) {
      throw CompileError("Failed to decode attestation specification: " + error.message());
    }
    try {
      elements_.push_back(
          wire::ConfigurationElement{.id = id, .element = wire::merge_attestation_specification(bytes)});
    } catch (const Error& error) {
      throw CompileError(error.message());
    }
  }

  std::optional<wire::RateLimitingConfig> leaf_limit(Limit limit) const {
    // Publish leaves qualify in every version, activated-audience leaves only where the profile
    // says so. Even then the room's rate-limit switch must be on, otherwise the leaf is laid out
    // without a limit.
    const bool limited =
        limit == Limit::Publish || (limit == Limit::ActivatedAudiences && profile_.limit_activated_audiences);
    if (!limited || !switches_.rate_limit) return std::nullopt;
    return wire::RateLimitingConfig{
        .method = wire::WindowRateLimitingConfig{.time_window_seconds = input_.window_seconds,
                                                 .num_max_executions = input_.executions_per_window}};
  }

  template <class Node>
  void add_node(std::string_view name, Node node, std::optional<wire::RateLimitingConfig> limit) {
    // The element id and the node name are the same text, so grants and dependencies can refer to
    // a node by its row name.
    elements_.push_back(wire::ConfigurationElement{
        .id = std::string(name),
        .element = wire::ComputeNode{
            .node_name = std::string(name), .node = std::move(node), .rate_limiting = std::move(limit)}});
  }

  void add_audience_validation() {
    // Once a hashing algorithm is set, the column is checked as hexadecimal SHA-256, whatever
    // matching_id_format says.
    const json::FormatType format = input_.matching.hash_matching_id_with.has_value()
                                        ? json::FormatType::HashSha256Hex
                                        : input_.matching.matching_id_format;
    validation::ValidationConfigV0 config;
    config.columns.push_back({.name = "matching_id", .format_type = format});
    config.columns.push_back({.name = "audience_type", .format_type = json::FormatType::String});
    // The table section exists even when no uniqueness rule is added to it.
    config.table.emplace();
    if (profile_.audience_uniqueness) {
      // 0 and 1 are the zero-based positions of the two columns pushed above, so they must change
      // if the columns do. The pair is the key: (a, x) and (a, y) may both appear, but a second
      // (a, x) breaks the rule.
      config.table->uniqueness = validation::UniquenessValidationRule{
          .unique_keys = {validation::ColumnTuple{.columns = validation::ColumnPositions{{0, 1}}}}};
    }
    validation::build_validation_nodes_v2(elements_,
                                          validation::ValidationNodesInput{.dataset_id = kAudiences,
                                                                           .input_node_id = kAudiences,
                                                                           .validation_config = config,
                                                                           .driver = driver_,
                                                                           .python = python_});
  }

  std::string lookalike_config() const {
    LookalikeMediaDcrConfig config;
    // A null pointer leaves the config's default in place; otherwise the optional is copied as it
    // is, empty or not.
    if (input_.model_evaluation != nullptr) config.model_evaluation = *input_.model_evaluation;
    // Taken from the input rather than from debug(), which also depends on the profile and the
    // switches.
    config.enable_debug_mode = input_.enable_debug_mode;
    return json::to_text(config);
  }

  void add_python(const NodeRow& row) {
    wire::ContainerTask task;
    task.command = {"python3", std::string(row.command)};
    std::vector<std::string> dependencies;
    for (const Mount& mount : row.mounts) {
      // An empty path resolves to the profile's archive file name, so the same mount table can
      // serve versions with different packages.
      const std::string_view path = mount.path.empty() ? profile_.package_mount : mount.path;
      task.mounts.push_back(
          wire::ContainerMount{.path = std::string(path), .dependency = std::string(mount.node)});
      // Each mount is also recorded as a dependency, in the same order.
      dependencies.emplace_back(mount.node);
    }
    // Path and node id are the same text here, so a profile that sets this needs a LookalikeConfig
    // row with exactly that name.
    if (profile_.mount_configuration) {
      task.mounts.push_back(wire::ContainerMount{.path = std::string(kLookalikeConfig),
                                                 .dependency = std::string(kLookalikeConfig)});
      dependencies.emplace_back(kLookalikeConfig);
    }
    // These nodes become dependencies without getting a path inside the container.
    for (std::string_view extra : row.extra) dependencies.emplace_back(extra);
    task.output_path = std::string(kContainerOutputPath);
    // The debug "_log" nodes copy container.log from these containers, so logging and the export
    // nodes are switched by the same test.
    task.enable_logs_on_error = task.enable_logs_on_success = debug();
    if (row.memory) {
      task.minimum_container_memory_size = kLargeContainerMemory;
      task.extra_chunk_cache_size_to_available_memory_ratio = 1.0F;
    }
    elements_.push_back(container_element(row.name, task, std::move(dependencies), python_));
  }

  // A container that copies a file of `upstream`'s output into its own; its logs are kept.
  void add_copy(std::string_view name, std::string_view upstream, std::vector<std::string> command) {
    wire::ContainerTask task;
    task.command = std::move(command);
    // The mount path must stay "upstream", since the commands passed in read from
    // /input/upstream/.
    task.mounts.push_back(wire::ContainerMount{.path = "upstream", .dependency = std::string(upstream)});
    task.output_path = std::string(kContainerOutputPath);
    task.enable_logs_on_error = task.enable_logs_on_success = true;
    elements_.push_back(container_element(name, task, {std::string(upstream)}, python_));
  }

  void add_debug_exports() {
    // Tables may hold this row unconditionally; without debug it adds nothing, and grant_all then
    // grants nothing for these nodes either.
    if (!debug()) return;
    for (std::string_view watched : watched_nodes()) {
      // The trailing `|| :` makes the command succeed when the file is missing, and the error text
      // is discarded, so a watched node without a log does not fail its export.
      add_copy(std::string(watched) + "_log", watched,
               {"sh", "-c", "cp /input/upstream/container.log /output/ 2> /dev/null || :"});
      add_copy(std::string(watched) + "_timer_report", watched,
               {"sh", "-c", "cp /input/upstream/timer_report.csv /output/ 2> /dev/null || :"});
    }
  }

  void grant(const wire::Permission& permission, RoleSet to) {
    // Each role in the set receives its own copy, appended at the end of its list.
    for (std::size_t role = 0; role < kRoleLines.size(); ++role) {
      if (to.contains(kRoleLines[role].role)) role_permissions_[role].push_back(permission);
    }
  }

  // Renders the addresses for an error message, separated by a comma and a space; an empty list
  // gives "[]".
  static std::string debug_list(const std::vector<std::string>& emails) {
    std::string out = "[";
    for (std::size_t i = 0; i < emails.size(); ++i) {
      if (i > 0) out += ", ";
      append_debug_quoted(out, emails[i]);
    }
    out += ']';
    return out;
  }

  // The main advertiser and publisher are listed in their roles, and nobody holds two
  // roles. A shared address is looked for in the pairs advertiser-publisher,
  // advertiser-observer, advertiser-agency, publisher-observer, publisher-agency,
  // observer-agency, walking the smaller list of the first pair that shares one.
  void check_participants() const {
    const LookalikeParticipants& people = input_.participants;
    using Set = AddressIndex;
    const std::array<Set, 4> sets = {Set(people.*kRoleLines[0].emails), Set(people.*kRoleLines[1].emails),
                                     Set(people.*kRoleLines[2].emails), Set(people.*kRoleLines[3].emails)};
    // The main advertiser is checked before the main publisher, and both before shared addresses,
    // so only the first problem is reported.
    if (!sets[kAdvertiser].contains(people.main_advertiser_email)) {
      throw CompileError("User " + people.main_advertiser_email +
                         " is set as the main advertiser, however is not listed in the advertiser list " +
                         debug_list(people.advertiser_emails));
    }
    if (!sets[kPublisher].contains(people.main_publisher_email)) {
      throw CompileError("User " + people.main_publisher_email +
                         " is set as the main publisher, however is not listed in the publisher list " +
                         debug_list(people.publisher_emails));
    }
    for (std::size_t first = 0; first < sets.size(); ++first) {
      // Starting at first + 1 visits each of the six pairs once and never compares a role with
      // itself.
      for (std::size_t second = first + 1; second < sets.size(); ++second) {
        // On equal sizes the first role's list is walked. With three advertisers and one
        // publisher, the single publisher is looked up among the advertisers.
        const bool first_smaller = sets[first].size() <= sets[second].size();
        const std::size_t walk = first_smaller ? first : second;
        const Set& other = sets[first_smaller ? second : first];
        // Walks the original list, not the index, so the address named in the error is the first
        // shared one in list order. Walking the other list could name a different address when
        // several are shared.
        for (const std::string& email : people.*kRoleLines[walk].emails) {
          if (other.contains(email)) throw CompileError("User " + email + " cannot have multiple roles");
        }
      }
    }
  }

  // These are references, so the arguments must outlive the Builder; compile_pipeline ensures this
  // by keeping it local to the call.
  const Profile& profile_;
  const PipelineInput& input_;
  const Switches& switches_;
  std::string driver_id_;
  std::string python_id_;
  EnclaveTarget driver_;
  EnclaveTarget python_;
  std::vector<wire::ConfigurationElement> elements_;
  std::array<std::vector<wire::Permission>, 4> role_permissions_;
};

}  // namespace

MediaRoom compile_pipeline(const Profile& profile, const PipelineInput& input, const Switches& switches) {
  Builder builder(profile, input, switches);
  builder.lay_out();
  builder.grant_all();
  return builder.finish();
}

}  // namespace pvl::lookalike_media
