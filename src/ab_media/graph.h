#pragma once

// The graph interpreter of AB media rooms. A compute version is a profile: its dataset
// leaves, a constant table of node rows, constant tables of grant rows, its package
// archive and, from v2 on, the Python environment its scripts run in. The interpreter
// appends the elements in table order, hands the grants to the six roles in table order,
// checks the participants and appends their elements.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/assets.h"
#include "common/media_room.h"
#include "common/permissions.h"
#include "json/shared_records.h"
#include "validation/nodes.h"
#include "wire/messages/data_room.h"

namespace pvl::ab_media {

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

// One input of a container: the name under "/input" and the node mounted there.
struct Mount {
  std::string_view path;
  std::string_view dependency;
};

inline constexpr Mount kPackageMount{"kx_media_dcr.tar.gz", "kx_media_dcr"};
inline constexpr Mount kConfigMount{"config.json", "config.json"};
// A mount whose path is the name of the node mounted.
constexpr Mount same(std::string_view name) {
  return Mount{name, name};
}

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

// Roles by letter: A advertiser, P publisher, O observer, G agency, D data partner,
// Q model quality.
constexpr RoleSet roles(std::string_view letters) {
  RoleSet set;
  for (const char letter : letters) {
    if (letter == 'A') set = set.with(Role::Advertiser);
    if (letter == 'P') set = set.with(Role::Publisher);
    if (letter == 'O') set = set.with(Role::Observer);
    if (letter == 'G') set = set.with(Role::Agency);
    if (letter == 'D') set = set.with(Role::DataPartner);
    if (letter == 'Q') set = set.with(Role::ModelQuality);
  }
  return set;
}

// The five participant roles (every role but the model-quality account).
inline constexpr RoleSet kParticipants = roles("APOGD");

struct GrantRow {
  When when;
  Grant grant;
  std::string_view node;
  RoleSet roles;
  // The five participant roles also receive it in debug mode.
  bool also_in_debug = false;
};

// How a dataset leaf is validated inside the room.
enum class LeafValidation : std::uint8_t {
  None,
  AudienceColumns,        // matching id and audience type
  UniqueAudienceColumns,  // the same, the pair unique
  Matching,
  Segments,
  Demographics,
};

struct LeafRow {
  std::string_view name;
  bool required;
  bool rate_limited;
  LeafValidation validation = LeafValidation::None;
};

// A node that runs another script than the one of its row.
struct ScriptChange {
  std::string_view node;
  std::string_view script;
};

struct GraphProfile {
  std::string_view archive;
  const validation::ValidationProfile* validation;
  std::span<const LeafRow> leaves;
  std::span<const NodeRow> nodes;
  std::span<const ScriptChange> script_changes{};
  // The Python environment "kx_media_dcr_python" every script runs in: its requirements
  // asset (none: the scripts run with the enclave's own "python3").
  std::string_view environment_requirements{};
  // Grants before the debug export grants, and after them.
  std::span<const GrantRow> grants_before_debug{};
  std::span<const GrantRow> grants;
  // In debug mode the participants may also run and read the validation nodes and their
  // logs.
  bool validation_debug_grants = false;
  // The validation of the leaves drops invalid rows when "ENABLE_DROP_INVALID_ROWS" is on.
  bool reads_drop_invalid_rows = false;
};

// The room of `compute` compiled by `profile`. Throws CompileError: a package archive the
// module does not carry ("... not available yet ..."), an attestation specification that
// does not decode, a participant error.
MediaRoom compile_graph(const GraphProfile& profile, const json::MediaCompute& compute,
                        std::span<const std::string> features, assets::ArchiveLookup archives);

}  // namespace pvl::ab_media
