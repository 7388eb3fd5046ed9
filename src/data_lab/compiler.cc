/*
 * Compiles a data lab into a data room. The compute version picks a ComputeProfile, a table of
 * what differs between versions, and RoomBuilder reads that profile while it appends configuration
 * elements one after another. The datasets are settled first, because the config file, the
 * validation nodes, the grants and the statistics node's mounts are all derived from that one
 * list. Permissions gather in a separate list during the build and are moved into the publisher's
 * element at the end, so every step that grants something must run before it.
 */
#include "data_lab/compiler.h"

#include <array>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/assets.h"
#include "common/base64.h"
#include "common/compile_error.h"
#include "common/node_names.h"
#include "common/permissions.h"
#include "common/python_env.h"
#include "data_lab/config_file.h"
#include "data_lab/features.h"
#include "data_lab/node_names.h"
#include "data_lab/validation_configs.h"
#include "validation/nodes.h"
#include "validation/standard_configs.h"
#include "wire/messages/attestation.h"
#include "wire/wire.h"

namespace pvl::data_lab {

namespace {

// ---- Profiles --------------------------------------------------------------------------

// How the statistics computation is placed.
enum class Graph : std::uint8_t {
  Legacy,       // script and configuration only (v0 to v2)
  Archive,      // the package archive first, mounted beside the script (v3 to v12)
  Environment,  // a data-lab Python environment and two archives (v13 on)
};

// Which node the publisher's pair of environment-report grants of each dataset names.
enum class EnvironmentReportGrant : std::uint8_t {
  None,        // no validation environment (v0 to v6)
  PerDataset,  // dataset + "_validation_env_report" (v7)
  Shared,      // "__validation_python_env_env_report" (v8 on)
};

// What sets one compute version apart, held as data: the code below branches on these fields, and
// the version number serves only to choose the profile. The defaults describe the oldest graph, so
// kV2 needs to name no more than its validation and script.
struct ComputeProfile {
  const validation::ValidationProfile* validation = nullptr;
  Graph graph = Graph::Legacy;
  // Dataset names "matching", "segments", ... instead of "dataset_users", ...
  bool mdcr_names = false;
  // Segments are compiled whether or not the data lab provides them (v0, v1).
  bool segments_always = false;
  // The users table is unique on each column by itself (v0) rather than on the pair.
  bool users_unique_columns = false;
  // The embeddings table allows null scopes (up to v12).
  bool embeddings_scope_nullable = true;
  // Each dataset also grants its validation log pair (v3 on).
  bool log_grants = false;
  // Affects the publisher's grants alone. The validation nodes themselves are shaped by
  // `validation`, so the two have to be changed together.
  EnvironmentReportGrant environment_report_grant = EnvironmentReportGrant::None;
  // The features the version reads.
  bool reads_force_spark = false;
  // A feature the profile does not read is ignored without an error: a v6 lab that lists the
  // drop-invalid-rows feature compiles as if it did not.
  bool reads_drop_invalid_rows = false;
  // These three are asset names, not contents. `archive` is looked up for the Archive and
  // Environment graphs and `api_archive` for Environment, so a profile that moves to one of those
  // graphs must set them as well.
  std::string_view script{};
  std::string_view archive{};
  std::string_view api_archive{};
};

// Statistics scripts, one file per distinct text.
constexpr std::string_view kScriptV0 = "data_lab/publisher_data_statistics_v0.py";
// The number in a constant is the first compute version that uses the script, which stays in use
// until the next constant takes over: kScriptV3 serves v3 and v4, kScriptV5 serves v5 to v10, and
// kScriptV13 serves v13 to v15.
constexpr std::string_view kScriptV2 = "data_lab/publisher_data_statistics_v2.py";
constexpr std::string_view kScriptV3 = "data_lab/publisher_data_statistics_v3.py";
constexpr std::string_view kScriptV5 = "data_lab/publisher_data_statistics_v5.py";
constexpr std::string_view kScriptV11 = "data_lab/publisher_data_statistics_v11.py";
constexpr std::string_view kScriptV13 = "data_lab/publisher_data_statistics_v13.py";

// Package archives, one file per distinct build. Computes v3 and v4 carry the media insights
// v3 build, v5 the media insights v4 build, v6 to v10 the media insights v5 build, v11 and
// v12 the AB media v7 build.
constexpr std::string_view kArchiveV3 = "archives/media_insights/kx_media_dcr_v3.tar.gz";
constexpr std::string_view kArchiveV5 = "archives/media_insights/kx_media_dcr_v4.tar.gz";
constexpr std::string_view kArchiveV6 = "archives/media_insights/kx_media_dcr_v5.tar.gz";
constexpr std::string_view kArchiveV11 = "archives/ab_media/kx_media_dcr_v7.tar.gz";
// Serves v13 and v14; v15 replaces it but keeps the same API archive.
constexpr std::string_view kArchiveV13 = "archives/data_lab/kx_media_dcr_v13.tar.gz";
constexpr std::string_view kArchiveV15 = "archives/data_lab/kx_media_dcr_v15.tar.gz";
constexpr std::string_view kApiArchive = "archives/data_lab/kx_media_dcr_api.tar.gz";

constexpr ComputeProfile kV0{.validation = &validation::kV2,
                             .segments_always = true,
                             .users_unique_columns = true,
                             .script = kScriptV0};
constexpr ComputeProfile kV1{.validation = &validation::kV2, .segments_always = true, .script = kScriptV0};
constexpr ComputeProfile kV2{.validation = &validation::kV2, .script = kScriptV2};
// The validation profile's number is not the compute version: v3 validates with kV4, v7 with kV8
// and v12 with kV13. The two numbers meet again from v13 on.
constexpr ComputeProfile kV3{.validation = &validation::kV4,
                             .graph = Graph::Archive,
                             .log_grants = true,
                             .script = kScriptV3,
                             .archive = kArchiveV3};
// From here on a profile is a copy of an earlier one with its differences applied, so an edit
// reaches everything derived from it until a later profile overrides the field. A new script in
// kV3, for example, would also reach v4, but not v5, which sets its own.
constexpr ComputeProfile kV4 = [] {
  ComputeProfile p = kV3;
  p.validation = &validation::kV5;
  p.reads_force_spark = true;
  return p;
}();
constexpr ComputeProfile kV5 = [] {
  ComputeProfile p = kV4;
  p.validation = &validation::kV6;
  p.script = kScriptV5;
  p.archive = kArchiveV5;
  return p;
}();
constexpr ComputeProfile kV6 = [] {
  ComputeProfile p = kV5;
  p.archive = kArchiveV6;
  return p;
}();
// The switch of dataset names reaches far: a name is also the element id, the mount name and the
// stem of the validation node names, so v6 and v7 rooms differ in all of these.
constexpr ComputeProfile kV7 = [] {
  ComputeProfile p = kV6;
  p.validation = &validation::kV8;
  p.mdcr_names = true;
  p.environment_report_grant = EnvironmentReportGrant::PerDataset;
  p.reads_drop_invalid_rows = true;
  return p;
}();
constexpr ComputeProfile kV8 = [] {
  ComputeProfile p = kV7;
  p.validation = &validation::kV9;
  p.environment_report_grant = EnvironmentReportGrant::Shared;
  return p;
}();
using validation::with_validation;
// v9, v10 and v11 each start from kV8, not from one another, so a field changed in kV9 would not
// carry over to v10.
constexpr ComputeProfile kV9 = with_validation(kV8, validation::kV10);
constexpr ComputeProfile kV10 = with_validation(kV8, validation::kV11);
constexpr ComputeProfile kV11 = [] {
  ComputeProfile p = with_validation(kV8, validation::kV12);
  p.script = kScriptV11;
  p.archive = kArchiveV11;
  return p;
}();
constexpr ComputeProfile kV12 = with_validation(kV11, validation::kV13);
// Sets no validation profile and so keeps validation::kV13 from kV12: v12 and v13 validate alike
// and differ in how the statistics are computed.
constexpr ComputeProfile kV13 = [] {
  ComputeProfile p = kV12;
  p.graph = Graph::Environment;
  p.embeddings_scope_nullable = false;
  p.script = kScriptV13;
  p.archive = kArchiveV13;
  p.api_archive = kApiArchive;
  return p;
}();
constexpr ComputeProfile kV14 = with_validation(kV13, validation::kV14);
constexpr ComputeProfile kV15 = [] {
  ComputeProfile p = with_validation(kV13, validation::kV15);
  p.archive = kArchiveV15;
  return p;
}();

// Indexed by compute version, so a profile's position must equal its number. When
// kComputeVersionCount grows, add the entry here too: a missing initializer still compiles and
// leaves a null pointer in the last slot, which `at` does not catch.
constexpr std::array<const ComputeProfile*, kComputeVersionCount> kProfiles = {
    &kV0, &kV1, &kV2, &kV3, &kV4, &kV5, &kV6, &kV7, &kV8, &kV9, &kV10, &kV11, &kV12, &kV13, &kV14, &kV15};

// ---- Fixed names -------------------------------------------------------------------------

constexpr std::string_view kAttestationPrefix = "attestation_specification-";
// Element ids and mounted file names are separate constants. The script, for instance, is the
// element "publisher_data_statistics_script", but the container sees it as
// "publisher_data_statistics.py".
constexpr std::string_view kArchiveNode = "kx_media_dcr";
constexpr std::string_view kApiArchiveNode = "kx_media_dcr_api";
constexpr std::string_view kScriptNode = "publisher_data_statistics_script";
constexpr std::string_view kConfigNode = "data_lab_config";
constexpr std::string_view kStatisticsNode = "publisher_data_statistics";
// Used both for the mount and for the command that runs the script, so the two cannot drift apart.
constexpr std::string_view kScriptFile = "publisher_data_statistics.py";
constexpr std::string_view kConfigFile = "datalab_config.json";
constexpr std::string_view kArchiveFile = "kx_media_dcr.tar.gz";
constexpr std::string_view kApiArchiveFile = "kx_media_dcr_api.tar.gz";
// Links two elements: add_authentication_method defines this id and add_publisher refers to it.
constexpr std::string_view kAuthenticationMethodId = "authentication_method";
constexpr std::string_view kPublisherPermissionPrefix = "permission_publisher_";
constexpr std::string_view kDataLabEnvironment = "__data_lab_python_env";
constexpr std::string_view kDataLabEnvironmentRequirements = "data_lab/data_lab_env_requirements.txt";

// ---- The datasets ------------------------------------------------------------------------

enum class Table : std::uint8_t { Users, Segments, Demographics, Embeddings };

// One table the room takes in. `name` serves as the id of the leaf element, the dataset id given
// to validation and the mount name in the statistics container, so it must be unique within a
// room.
struct Dataset {
  Table table;
  std::string_view name;
  validation::ValidationConfigV0 config;
  bool drop_invalid_rows;
};

using FeatureSet = std::unordered_set<std::string_view>;

// A dataset counts as provided whether its flag is listed as optional or as required.
bool provides_dataset(const Requirements& provides, std::string_view flag) {
  const RequirementFlag wanted = dataset_requirement_flag(flag);
  return requirements_contain_optional_flag(provides, wanted) ||
         requirements_contain_required_flag(provides, wanted);
}

// The enum's numeric value is the index into kNodes, so both must keep the same order:
// Table::Demographics is 2 and picks kNodes[2].
std::string_view dataset_name(Table table, bool mdcr_names) {
  static constexpr DataLabNode kNodes[] = {DataLabNode::Users, DataLabNode::Segments,
                                           DataLabNode::Demographics, DataLabNode::Embeddings};
  return data_lab_node_id(kNodes[static_cast<std::size_t>(table)], mdcr_names);
}

// Lists the room's datasets in a fixed order: users, segments, demographics, embeddings. That
// order carries through to the elements, grants, mounts and dependencies, so moving a block here
// changes the compiled room.
std::vector<Dataset> present_datasets(const ComputeProfile& profile, const DataLabComputeRecord& compute,
                                      const Requirements& provides, bool drop_invalid_rows) {
  std::vector<Dataset> datasets;
  const auto add = [&](Table table, validation::ValidationConfigV0 config, bool drop) {
    datasets.push_back(Dataset{.table = table,
                               .name = dataset_name(table, profile.mdcr_names),
                               .config = std::move(config),
                               .drop_invalid_rows = drop});
  };
  // Users are added without asking `provides`: a room has this dataset even when the lab provides
  // no other.
  add(Table::Users,
      profile.users_unique_columns ? users_validation_config_unique_columns(
                                         compute.matching_id_format, compute.matching_id_hashing_algorithm)
                                   : validation::matching_dataset_validation_config(
                                         compute.matching_id_format, compute.matching_id_hashing_algorithm),
      drop_invalid_rows);
  if (profile.segments_always || provides_dataset(provides, kSegmentsDataFlag)) {
    add(Table::Segments, validation::segments_dataset_validation_config(), drop_invalid_rows);
  }
  if (provides_dataset(provides, kDemographicsDataFlag)) {
    add(Table::Demographics, validation::demographics_dataset_validation_config(), drop_invalid_rows);
  }
  if (provides_dataset(provides, kEmbeddingsDataFlag)) {
    // Checked only when embeddings are provided, so an excessive count in a lab without that
    // dataset does not stop the compilation.
    if (compute.num_embeddings > kMaxEmbeddings) {
      throw CompileError("Cannot compile a data lab with " + std::to_string(compute.num_embeddings) +
                         " embeddings: at most " + std::to_string(kMaxEmbeddings) + " are supported");
    }
    // The literal false keeps the drop-invalid-rows feature away from embeddings, even when the
    // lab lists it and the other datasets follow it.
    add(Table::Embeddings,
        embeddings_validation_config(compute.num_embeddings, profile.embeddings_scope_nullable), false);
  }
  return datasets;
}

// The path at which the statistics container sees a validated dataset.
std::string dataset_path(const ComputeProfile& profile, std::string_view name) {
  // Has to agree with the mount that add_statistics_node makes under the same name. With the name
  // "matching", v7 gives "/input/matching/dataset.parquet"; a v2 dataset gets "/input/" and its
  // name, with no file name after it.
  std::string path = "/input/" + std::string(name);
  if (profile.graph != Graph::Legacy) path += "/dataset.parquet";
  return path;
}

// Tells the statistics script where each dataset lies. Fields of datasets that are not in the list
// keep their initial value, and the graph decides which writer turns them into JSON.
std::string config_file_text(const ComputeProfile& profile, const std::vector<Dataset>& datasets) {
  DataLabConfigFile file;
  for (const Dataset& dataset : datasets) {
    std::string path = dataset_path(profile, dataset.name);
    // There is no default case, so a compiler can warn when a new Table value is not handled here.
    switch (dataset.table) {
      case Table::Users:
        file.dataset_users = std::move(path);
        break;
      case Table::Segments:
        file.dataset_segments = std::move(path);
        break;
      case Table::Demographics:
        file.dataset_demographics = std::move(path);
        break;
      case Table::Embeddings:
        file.dataset_embeddings = std::move(path);
        break;
    }
  }
  return profile.graph == Graph::Legacy ? write_data_lab_config_json_without_absent(file)
                                        : write_data_lab_config_json(file);
}

// ---- Building ----------------------------------------------------------------------------

wire::Permission simple_permission(auto permission) {
  return wire::Permission{.permission = std::move(permission)};
}

// Builds one room and is then used up, since build moves the elements and permissions out. It
// keeps references to the profile and the compute record, so both must outlive it.
class RoomBuilder {
 public:
  RoomBuilder(const ComputeProfile& profile, const DataLabComputeRecord& compute, ArchiveLookup archives)
      : profile_(profile),
        archives_(archives),
        compute_(compute),
        driver_id_(std::string(kAttestationPrefix) + compute.driver_enclave_specification.id),
        python_id_(std::string(kAttestationPrefix) + compute.python_enclave_specification.id),
        driver_{.specification_id = driver_id_,
                .protocol_version = compute.driver_enclave_specification.worker_protocol},
        python_{.specification_id = python_id_,
                .protocol_version = compute.python_enclave_specification.worker_protocol} {}

  // The order of the calls is the order of the elements in the room. Two dependencies are fixed:
  // the datasets must be known before the config file and the statistics node are made, and
  // add_publisher must follow everything that grants a permission.
  wire::DataRoom build(const FeatureSet& features, const Requirements& provides) {
    place_archives();
    add_attestation(driver_id_, compute_.driver_enclave_specification);
    add_attestation(python_id_, compute_.python_enclave_specification);
    // Both sides must agree: the profile has to read the feature and the lab has to list it. A v3
    // room therefore comes out the same with or without the force-spark feature.
    const bool force_spark = profile_.reads_force_spark && features.contains(kForceSparkValidation);
    const bool drop_invalid_rows = profile_.reads_drop_invalid_rows && features.contains(kDropInvalidRows);
    const std::vector<Dataset> datasets = present_datasets(profile_, compute_, provides, drop_invalid_rows);
    for (const Dataset& dataset : datasets) add_dataset(dataset, force_spark);
    elements_.push_back(static_content_element(kScriptNode, assets::get(profile_.script), driver_));
    elements_.push_back(static_content_element(kConfigNode, config_file_text(profile_, datasets), driver_));
    add_statistics_node(datasets);
    grant_room_permissions();
    add_authentication_method();
    add_publisher();
    // The record's name fills the description as well.
    return wire::DataRoom{
        .id = compute_.id,
        .name = compute_.name,
        .description = compute_.name,
        .governance_protocol = wire::GovernanceProtocol{.policy = wire::StaticDataRoomPolicy{}},
        .initial_configuration = wire::DataRoomConfiguration{.elements = std::move(elements_)},
    };
  }

 private:
  // Adds what the statistics node needs besides script and config. Legacy returns before any
  // lookup, so those versions compile without archives.
  void place_archives() {
    if (profile_.graph == Graph::Legacy) return;
    const std::string_view archive = archive_bytes(profile_.archive);
    if (profile_.graph == Graph::Environment) {
      // Both archives are fetched before the first element is added, and in this graph the
      // environment's nodes come ahead of the archive elements.
      const std::string_view api_archive = archive_bytes(profile_.api_archive);
      add_python_environment_creation_nodes(
          elements_,
          PythonEnvironment{.environment_id = kDataLabEnvironment,
                            .requirements_txt_content = assets::get(kDataLabEnvironmentRequirements),
                            .driver = driver_,
                            .python = python_});
      add_environment_activation_script_node(elements_, kDataLabEnvironment, driver_);
      elements_.push_back(static_content_element(kArchiveNode, archive, driver_));
      elements_.push_back(static_content_element(kApiArchiveNode, api_archive, driver_));
      return;
    }
    elements_.push_back(static_content_element(kArchiveNode, archive, driver_));
  }

  // Archives come through the lookup handed to compile_data_lab, whereas scripts and the
  // requirements text are read with assets::get.
  std::string_view archive_bytes(std::string_view name) const {
    return assets::require_archive(archives_, name, "data-lab compute version");
  }

  // `id` must be the same string that driver_ or python_ carries as its specification id, since
  // that is how nodes refer to this attestation.
  void add_attestation(const std::string& id, const EnclaveSpecification& specification) {
    elements_.push_back(attestation_element(id, specification.attestation_proto_base64));
  }

  // Adds the leaf that receives the data, the nodes that validate it, and the publisher's grants
  // on them. force_spark is one setting for the whole room, while dropping invalid rows is decided
  // per dataset.
  void add_dataset(const Dataset& dataset, bool force_spark) {
    const std::string_view name = dataset.name;
    elements_.push_back(wire::ConfigurationElement{
        .id = std::string(name),
        .element = wire::ComputeNode{.node_name = std::string(name),
                                     .node = wire::ComputeNodeLeaf{.is_required = true},
                                     .rate_limiting = {}},
    });
    // Brings the index up to date with the leaf just pushed and with whatever was appended before
    // it, because build_validation_nodes is handed the index along with the elements.
    element_ids_.extend(elements_);
    validation::build_validation_nodes(*profile_.validation, elements_,
                                       validation::ValidationNodesInput{
                                           .dataset_id = name,
                                           .input_node_id = name,
                                           .validation_config = dataset.config,
                                           .driver = driver_,
                                           .python = python_,
                                           .write_parquet = true,
                                           .force_spark = force_spark,
                                           .drop_invalid_rows = dataset.drop_invalid_rows,
                                           .element_ids = &element_ids_,
                                       });
    // The leaf gets write access and execution but no retrieve grant, unlike the report nodes
    // below, which go through grant_pair.
    permissions_.push_back(leaf_crud_permission(name));
    permissions_.push_back(execute_compute_permission(name));
    switch (profile_.environment_report_grant) {
      case EnvironmentReportGrant::None:
        break;
      case EnvironmentReportGrant::PerDataset:
        grant_pair(validation_env_report_node_name(name));
        break;
      case EnvironmentReportGrant::Shared:
        // The node is the same for each dataset, so its pair is pushed once per dataset: a v8 room
        // with three datasets lists it three times.
        grant_pair(validation::shared_environment_report_node_name());
        break;
    }
    grant_pair(validation_check_node_name(name));
    grant_pair(validation_report_node_name(name));
    if (profile_.log_grants) grant_pair(validation_log_node_name(name));
  }

  // Executing a node and retrieving its result are separate permissions; a node whose output the
  // publisher should read needs both.
  void grant_pair(std::string_view node) {
    permissions_.push_back(execute_compute_permission(node));
    permissions_.push_back(retrieve_compute_result_permission(node));
  }

  // Adds the container that runs the statistics script over the validated datasets. Mounts decide
  // what the container sees, dependencies what the node is tied to; how the second list is made
  // depends on the graph.
  void add_statistics_node(const std::vector<Dataset>& datasets) {
    wire::ContainerTask task{.command = {"python3", "/input/" + std::string(kScriptFile)},
                             .mounts = {{std::string(kScriptFile), std::string(kScriptNode)},
                                        {std::string(kConfigFile), std::string(kConfigNode)}},
                             .output_path = std::string(kContainerOutputPath),
                             .enable_logs_on_error = true,
                             .enable_logs_on_success = true,
                             .minimum_container_memory_size = {},
                             .extra_chunk_cache_size_to_available_memory_ratio = {},
                             .scope = {}};
    if (profile_.graph != Graph::Legacy)
      task.mounts.push_back({std::string(kArchiveFile), std::string(kArchiveNode)});
    if (profile_.graph == Graph::Environment) {
      task.mounts.push_back({std::string(kApiArchiveFile), std::string(kApiArchiveNode)});
    }
    for (const Dataset& dataset : datasets) {
      // Mounted under the plain dataset name but fed by the validation node, so the script reads
      // validated data at the path that config_file_text wrote down.
      task.mounts.push_back({std::string(dataset.name), validation_node_name(dataset.name)});
    }
    std::vector<std::string> dependencies;
    // The command is replaced by one that runs the script inside the data-lab environment. The
    // mounts above must be complete by now, since the call is given the list and the dependencies
    // are then taken from it, one per mount.
    if (profile_.graph == Graph::Environment) {
      task.command = wrap_command_in_custom_environment(kDataLabEnvironment, kDataLabEnvironment, kScriptFile,
                                                        task.mounts);
      for (const wire::ContainerMount& mount : task.mounts) dependencies.push_back(mount.dependency);
    } else {
      // Listed by hand because the check nodes are dependencies without being mounted. A v3 room
      // with users and segments has five mounts (script, config, archive, two datasets) but seven
      // dependencies, the two checks being the difference. Config comes before script here, the
      // reverse of the mounts.
      dependencies = {std::string(kConfigNode), std::string(kScriptNode)};
      if (profile_.graph == Graph::Archive) dependencies.emplace_back(kArchiveNode);
      for (const Dataset& dataset : datasets) dependencies.push_back(validation_node_name(dataset.name));
      for (const Dataset& dataset : datasets)
        dependencies.push_back(validation_check_node_name(dataset.name));
    }
    // The statistics run on the Python enclave, while the static content elements are placed on
    // the driver.
    elements_.push_back(container_element(kStatisticsNode, task, std::move(dependencies), python_));
  }

  // Grants that belong to the room as a whole, not to a dataset. The three simple permissions name
  // no node.
  void grant_room_permissions() {
    grant_pair(kStatisticsNode);
    if (profile_.graph == Graph::Environment) grant_pair(env_report_node_name(kDataLabEnvironment));
    permissions_.push_back(simple_permission(wire::UpdateDataRoomStatusPermission{}));
    permissions_.push_back(simple_permission(wire::RetrieveDataRoomPermission{}));
    permissions_.push_back(simple_permission(wire::RetrieveAuditLogPermission{}));
  }

  // The publisher is authenticated against the root certificate stored in the compute record.
  void add_authentication_method() {
    wire::AuthenticationMethod method;
    method.kx_pki = wire::PkiPolicy{.root_certificate_pem = compute_.authentication_root_certificate_pem};
    elements_.push_back(
        wire::ConfigurationElement{.id = std::string(kAuthenticationMethodId), .element = std::move(method)});
  }

  // Moves permissions_ away, so a grant made after this call would be missing from the room. This
  // is the one user permission the builder adds.
  void add_publisher() {
    elements_.push_back(wire::ConfigurationElement{
        .id = std::string(kPublisherPermissionPrefix) + compute_.publisher_email,
        .element = wire::UserPermission{.email = compute_.publisher_email,
                                        .permissions = std::move(permissions_),
                                        .authentication_method_id = std::string(kAuthenticationMethodId)},
    });
  }

  const ComputeProfile& profile_;
  ArchiveLookup archives_;
  const DataLabComputeRecord& compute_;
  // The ids must stay declared above driver_ and python_: members are initialized in declaration
  // order, and both targets are built from these strings.
  std::string driver_id_;
  std::string python_id_;
  EnclaveTarget driver_;
  EnclaveTarget python_;
  std::vector<wire::ConfigurationElement> elements_;
  validation::ElementIdIndex element_ids_;
  // Filled by add_dataset and grant_room_permissions, emptied by add_publisher.
  std::vector<wire::Permission> permissions_;
};

}  // namespace

// The entry point for a parsed lab. Throws CompileError when the compute is of an unknown kind or
// has too many embeddings for a provided embeddings dataset.
wire::DataRoom compile_data_lab(const DataLab& data_lab, ArchiveLookup archives) {
  const DataLabV0& lab = data_lab.inner();
  // Holds views into the strings of lab.features, which stay alive as long as `data_lab` does. A
  // feature listed twice counts once.
  FeatureSet features;
  features.reserve(lab.features.size());
  for (const std::string& feature : lab.features) features.insert(feature);
  // Must come before the next line, which dereferences `known`.
  if (lab.compute.is_unknown()) throw CompileError(std::string(kUnknownComputeMessage));
  const DataLabCompute& compute = *lab.compute.known;
  // `at` throws std::out_of_range for a version beyond the table. The profile has static storage,
  // so the reference the builder keeps stays valid.
  return RoomBuilder(*kProfiles.at(compute.version), compute.record, archives).build(features, lab.provides);
}

// Goes from JSON text to the encoded room in one step, with the default archive lookup. The result
// carries its length in front of the message, so a reader must expect that prefix; exceptions from
// reading or compiling pass through to the caller.
std::string compile_data_lab_from_json(std::string_view input) {
  return wire::encode_length_delimited(compile_data_lab(read_data_lab_json(input)));
}

}  // namespace pvl::data_lab
