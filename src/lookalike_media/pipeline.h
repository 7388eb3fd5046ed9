#pragma once

// The one graph interpreter of lookalike rooms. Every version (the flat rooms v0 to v2 and
// the computes v0 to v3 of version v3 rooms) is a table of node rows, a table of grant rows
// and a profile row; `compile_pipeline` lays the rows out in order, hands the grants to the
// four roles, checks the participants and adds one user permission per participant.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/media_room.h"
#include "common/permissions.h"
#include "lookalike_media/records.h"
#include "wire/messages/data_room.h"

namespace pvl::lookalike_media {

// Where a script asset lies: the profile names the folder of each kind.
enum class ScriptDir : std::uint8_t {
  Package,   // the scripts that drive the version's analytics package
  Insights,  // the two insights scripts (their own folder where a version adds noise)
  Views,     // the scripts that need no package
};

// One input of a container: `node`'s output seen under "/input/<path>". An empty path
// stands for the version's package archive file name.
struct Mount {
  std::string_view path;
  std::string_view node;
};

enum class Step : std::uint8_t {
  Attestations,        // the driver's, then the python worker's attestation specification
  Leaf,                // a dataset leaf
  AudienceValidation,  // the validation nodes of the "audiences" leaf
  Script,              // a static-content node holding a script asset
  Package,             // the static-content node "kx_media_dcr" holding the package archive
  RoomConfig,          // "media_data_room_config.json", an empty JSON object
  LookalikeConfig,     // "lm_dcr_config.json", generated from the compute
  Parameter,           // a parameter node
  Python,              // a container node running "python3 <command>"
  AudiencesReport,     // the copy node "ingest_audiences_report"
  DebugExports,        // the log and timer-report copy nodes of the watched nodes
  Authentication,      // the element "authentication_method"
};

// Which leaves carry the publishing rate limit when it is switched on.
enum class Limit : std::uint8_t { Never, Publish, ActivatedAudiences };

struct NodeRow {
  Step step;
  std::string_view name{};
  ScriptDir dir = ScriptDir::Package;         // Script
  std::string_view file{};                    // Script: the asset's file name in its folder
  std::span<const Mount> mounts{};            // Python
  std::span<const std::string_view> extra{};  // Python: dependencies that are not mounted
  std::string_view command{};                 // Python: the script path
  bool memory = false;                        // Python: asks for the larger container
  bool required = false;                      // Leaf, Parameter
  Limit limit = Limit::Never;                 // Leaf
  bool only_with_model_quality = false;
};

// "APOG": the roles of a lookalike room (advertiser, publisher, observer, agency) named
// by their initials.
constexpr RoleSet roles(std::string_view initials) {
  RoleSet out;
  for (char c : initials) {
    if (c == 'A') out = out.with(Role::Advertiser);
    if (c == 'P') out = out.with(Role::Publisher);
    if (c == 'O') out = out.with(Role::Observer);
    if (c == 'G') out = out.with(Role::Agency);
  }
  return out;
}

struct GrantRow {
  Grant grant;
  std::string_view node;
  RoleSet to;
};

// What sets one version apart besides its tables.
struct Profile {
  std::string_view tag;  // "room v0", "compute v1", ... in "not available" errors
  std::span<const NodeRow> nodes;
  std::span<const GrantRow> grants;
  std::string_view archive;          // asset name of the package archive
  std::string_view package_mount;    // the archive's file name inside the containers
  std::string_view package_dir;      // asset folder of ScriptDir::Package
  std::string_view insights_dir;     // asset folder of ScriptDir::Insights
  bool audience_uniqueness = false;  // one row per (matching id, audience type)
  bool limit_activated_audiences = false;
  bool mount_configuration = false;  // every container also mounts "lm_dcr_config.json", last
  bool debug_exports = false;        // ENABLE_DEBUG_MODE switches logs and export nodes on
  bool model_quality = false;        // ENABLE_MODEL_PERFORMANCE_EVALUATION adds its node
};

// The switches a room's document sets: flat rooms set the first two from their record,
// version v3 rooms all five from their features.
struct Switches {
  bool audit_log = false;
  bool dev_computations = false;
  bool rate_limit = false;
  bool debug = false;
  bool model_quality = false;
};

// What the pipeline reads of a room's record.
struct PipelineInput {
  const LookalikeParticipants& participants;
  const LookalikeEnclaves& enclaves;
  const LookalikeMatching& matching;
  std::uint32_t window_seconds = 0;
  std::uint32_t executions_per_window = 0;
  // "lm_dcr_config.json" (computes v1 to v3).
  const std::optional<json::ModelEvaluationConfig>* model_evaluation = nullptr;
  bool enable_debug_mode = false;
};

// The room, or a CompileError. The participants' addresses stay in `input`.
MediaRoom compile_pipeline(const Profile& profile, const PipelineInput& input, const Switches& switches);

}  // namespace pvl::lookalike_media
