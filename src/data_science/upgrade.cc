/*
 * Rebuilds a data-science room in the record types of the next version, moving strings, lists and
 * nodes instead of copying them. The public template picks the static or interactive alternative
 * and passes the configuration and each commit through a helper; both helpers convert nodes with
 * converted_node. Which flags start out false is looked up in one table at compile time. One call
 * makes one step, so going from version 4 to 6 takes the call for 4 and then the one for 5.
 */
#include "data_science/upgrade.h"

#include <utility>
#include <variant>
#include <vector>

namespace pvl::data_science {

namespace {

// What a step into version `to` does besides moving every value over: the configuration
// flags that start out false there, whether the flag is new or the step does not carry
// it over.
struct UpgradeStep {
  unsigned to = 0;
  bool clears_allow_empty_files = false;  // enableAllowEmptyFilesInValidation
  bool clears_airlock = false;            // enableAirlock
  bool clears_force_spark = false;        // enableForceSparkValidation
};

// A row is found by its position, so the rows stand in ascending order of version without gaps. A
// step that clears no flag still needs its row, or the later rows would shift to the wrong step.
inline constexpr UpgradeStep kUpgradeSteps[] = {
    {.to = 5, .clears_allow_empty_files = true},                          // a new flag
    {.to = 6, .clears_allow_empty_files = true, .clears_airlock = true},  // nodes V2 -> V6
    {.to = 7},
    {.to = 8, .clears_force_spark = true},  // a new flag
    {.to = 9, .clears_force_spark = true},  // nodes V6 -> V9
    {.to = 10},
    {.to = 11},
    {.to = 12},
    {.to = 13},
    {.to = 14},
    {.to = 15},
    {.to = 16},
};
// Twelve rows cover the steps from version 4 to 16; raising kLastVersion without adding a row
// stops the build here.
static_assert(std::size(kUpgradeSteps) == kLastVersion - kFirstVersion);

// Version is the target, not the source: step_into<5> reads index 5 - 4 - 1 = 0 and step_into<16>
// reads index 11, the last row.
template <unsigned Version>
constexpr const UpgradeStep& step_into = kUpgradeSteps[Version - kFirstVersion - 1];

// A node in the next node format; a node whose format stays moves unchanged.
template <class To, class From>
To converted_node(From node) {
  // The branch is chosen at compile time by the target type. A changed format other than NodeV6
  // goes to the last branch, so a further node format needs a branch of its own.
  if constexpr (std::is_same_v<To, From>) {
    return node;
  } else if constexpr (std::is_same_v<To, node_v6::NodeV6>) {
    return node_v6::node_v6_from_v2(std::move(node));
  } else {
    return node_v9::node_v9_from_v6(std::move(node));
  }
}

template <class To, class From>
std::vector<To> converted_nodes(std::vector<From> nodes) {
  // When the format stays, the vector is handed over whole and its elements are not touched.
  if constexpr (std::is_same_v<To, From>) {
    return nodes;
  } else {
    std::vector<To> out;
    out.reserve(nodes.size());
    for (From& node : nodes) out.push_back(converted_node<To>(std::move(node)));
    return out;
  }
}

template <unsigned Version>
ConfigurationOf<Version + 1> upgrade_configuration(ConfigurationOf<Version> c) {
  // For Version 5 this is the row with to = 6, so the allow-empty-files and airlock flags come out
  // false even if they were true. For Version 6 the row lists nothing and both keep their values.
  constexpr const UpgradeStep& step = step_into<Version + 1>;
  return ConfigurationOf<Version + 1>{
      .id = std::move(c.id),
      .title = std::move(c.title),
      .description = std::move(c.description),
      .participants = std::move(c.participants),
      .nodes = converted_nodes<NodeOf<Version + 1>>(std::move(c.nodes)),
      .enable_development = c.enable_development,
      .enclave_root_certificate_pem = std::move(c.enclave_root_certificate_pem),
      .enclave_specifications = std::move(c.enclave_specifications),
      .dcr_secret_id_base64 = std::move(c.dcr_secret_id_base64),
      .enable_serverside_wasm_validation = c.enable_serverside_wasm_validation,
      .enable_test_datasets = c.enable_test_datasets,
      .enable_post_worker = c.enable_post_worker,
      .enable_sqlite_worker = c.enable_sqlite_worker,
      .enable_safe_python_worker_stacktrace = c.enable_safe_python_worker_stacktrace,
      .enable_allow_empty_files_in_validation =
          !step.clears_allow_empty_files && c.enable_allow_empty_files_in_validation,
      .enable_airlock = !step.clears_airlock && c.enable_airlock,
      .enable_force_spark_validation = !step.clears_force_spark && c.enable_force_spark_validation,
  };
}

template <unsigned Version>
CommitOf<Version + 1> upgrade_commit(CommitOf<Version> commit) {
  // Refers into commit.kind, which stays in place while the other members are moved out below.
  auto& addition = std::get<0>(commit.kind);
  return CommitOf<Version + 1>{
      .id = std::move(commit.id),
      .name = std::move(commit.name),
      .enclave_data_room_id = std::move(commit.enclave_data_room_id),
      .history_pin = std::move(commit.history_pin),
      .kind =
          AddComputationCommitOf<NodeOf<Version + 1>>{
              .node = converted_node<NodeOf<Version + 1>>(std::move(addition.node)),
              .analysts = std::move(addition.analysts),
              .enclave_specifications = std::move(addition.enclave_specifications)},
  };
}

}  // namespace

// A static room stays static; an interactive room keeps its commits in order and its
// automerge flag.
template <unsigned Version>
  requires(Version >= kFirstVersion && Version < kLastVersion)
RoomOf<Version + 1> upgrade_data_science_data_room(RoomOf<Version> room) {
  // The pointer is null for an interactive room, which then falls through to the second half.
  if (auto* configuration = std::get_if<ConfigurationOf<Version>>(&room)) {
    return RoomOf<Version + 1>(std::in_place_index<0>,
                               upgrade_configuration<Version>(std::move(*configuration)));
  }
  auto& interactive = std::get<InteractiveOf<Version>>(room);
  InteractiveOf<Version + 1> out{
      .initial_configuration = upgrade_configuration<Version>(std::move(interactive.initial_configuration)),
      .commits = {},
      .enable_automerge_feature = interactive.enable_automerge_feature,
  };
  out.commits.reserve(interactive.commits.size());
  for (auto& commit : interactive.commits) out.commits.push_back(upgrade_commit<Version>(std::move(commit)));
  return RoomOf<Version + 1>(std::in_place_index<1>, std::move(out));
}

// The template's body is in this source file, so callers elsewhere link against these
// instantiations. A new version needs a line here as well as a table row.
template RoomOf<5> upgrade_data_science_data_room<4>(RoomOf<4>);
template RoomOf<6> upgrade_data_science_data_room<5>(RoomOf<5>);
template RoomOf<7> upgrade_data_science_data_room<6>(RoomOf<6>);
template RoomOf<8> upgrade_data_science_data_room<7>(RoomOf<7>);
template RoomOf<9> upgrade_data_science_data_room<8>(RoomOf<8>);
template RoomOf<10> upgrade_data_science_data_room<9>(RoomOf<9>);
template RoomOf<11> upgrade_data_science_data_room<10>(RoomOf<10>);
template RoomOf<12> upgrade_data_science_data_room<11>(RoomOf<11>);
template RoomOf<13> upgrade_data_science_data_room<12>(RoomOf<12>);
template RoomOf<14> upgrade_data_science_data_room<13>(RoomOf<13>);
template RoomOf<15> upgrade_data_science_data_room<14>(RoomOf<14>);
template RoomOf<16> upgrade_data_science_data_room<15>(RoomOf<15>);

}  // namespace pvl::data_science
