#pragma once

// The shape that every upgrade step from v5 on shares: a static room stays static, an
// interactive room keeps its commits in order and its automerge flag, and only the
// configuration and each commit are converted, by the step's own functions. Include only
// in the .cc files of the upgrade steps.

#include <utility>
#include <variant>

namespace pvl::data_science::v6 {

template <class ToRoom, class FromRoom, class ConvertConfiguration, class ConvertCommit>
ToRoom upgrade_room(FromRoom room, ConvertConfiguration convert_configuration, ConvertCommit convert_commit) {
  using FromConfiguration = std::variant_alternative_t<0, typename FromRoom::variant>;
  using FromInteractive = std::variant_alternative_t<1, typename FromRoom::variant>;
  using ToInteractive = std::variant_alternative_t<1, typename ToRoom::variant>;
  if (auto* configuration = std::get_if<FromConfiguration>(&room)) {
    return ToRoom(std::in_place_index<0>, convert_configuration(std::move(*configuration)));
  }
  auto& interactive = std::get<FromInteractive>(room);
  ToInteractive out{
      .initial_configuration = convert_configuration(std::move(interactive.initial_configuration)),
      .commits = {},
      .enable_automerge_feature = interactive.enable_automerge_feature,
  };
  out.commits.reserve(interactive.commits.size());
  for (auto& commit : interactive.commits) out.commits.push_back(convert_commit(std::move(commit)));
  return ToRoom(std::in_place_index<1>, std::move(out));
}

// A commit whose five fields move unchanged into the next version's commit record.
template <class To, class From>
To move_commit(From commit) {
  return To{.id = std::move(commit.id),
            .name = std::move(commit.name),
            .enclave_data_room_id = std::move(commit.enclave_data_room_id),
            .history_pin = std::move(commit.history_pin),
            .kind = std::move(commit.kind)};
}

// The sixteen configuration fields that v6 to v13 share, moved unchanged but for the
// nodes, which `convert_nodes` turns into the node format of `To`; a field that only
// `To` has keeps its default.
template <class To, class From, class ConvertNodes>
To move_configuration_v6_fields(From c, ConvertNodes convert_nodes) {
  To out;
  out.id = std::move(c.id);
  out.title = std::move(c.title);
  out.description = std::move(c.description);
  out.participants = std::move(c.participants);
  out.nodes = convert_nodes(std::move(c.nodes));
  out.enable_development = c.enable_development;
  out.enclave_root_certificate_pem = std::move(c.enclave_root_certificate_pem);
  out.enclave_specifications = std::move(c.enclave_specifications);
  out.dcr_secret_id_base64 = std::move(c.dcr_secret_id_base64);
  out.enable_serverside_wasm_validation = c.enable_serverside_wasm_validation;
  out.enable_test_datasets = c.enable_test_datasets;
  out.enable_post_worker = c.enable_post_worker;
  out.enable_sqlite_worker = c.enable_sqlite_worker;
  out.enable_safe_python_worker_stacktrace = c.enable_safe_python_worker_stacktrace;
  out.enable_allow_empty_files_in_validation = c.enable_allow_empty_files_in_validation;
  out.enable_airlock = c.enable_airlock;
  return out;
}

// The same, with the nodes moved unchanged.
template <class To, class From>
To move_configuration_v6_fields(From c) {
  return move_configuration_v6_fields<To>(std::move(c), [](auto nodes) { return nodes; });
}

}  // namespace pvl::data_science::v6
