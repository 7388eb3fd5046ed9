#pragma once

// Rooms of versions v5 to v13 for the tests: the v4 fixtures with the keys each later
// configuration adds, the nodes that node format V6 adds, and compiles through the
// version dispatch.

#include <string>
#include <string_view>
#include <vector>

#include "data_science/dispatch.h"
#include "wire/messages/commit.h"
#include "wire/messages/data_room.h"

namespace pvl::data_science::versions_test {

// The configuration keys that `version` ("v4" to "v8") adds to a v4 configuration:
// enableAllowEmptyFilesInValidation (true), enableAirlock (true) and
// enableForceSparkValidation (`force_spark`), as far as the version has them.
// The golden folder of a version, below tests/golden/: its family's folder, then the
// version ("data_science/family_v4/v5/", "data_science/family_v9/v12/").
std::string golden_folder(std::string_view version);

std::string added_configuration_keys(std::string_view version, bool force_spark = false);

// `room` (a v4 room's JSON, static or interactive) as a document of `version`: every
// configuration gains the keys above.
std::string room_document(std::string_view version, std::string_view room, bool force_spark = false);
std::string commit_document(std::string_view version, std::string_view commit);

// Records of the four kinds that node format V6 adds, as computation nodes.
std::string preview_json(std::string_view id, std::string_view dependency, unsigned quota);
std::string import_connector_json(std::string_view id, std::string_view bucket, std::string_view region,
                                  std::string_view credentials);
std::string export_connector_json(std::string_view id, std::string_view bucket, std::string_view region,
                                  std::string_view credentials, std::string_view exported);
std::string dataset_sink_json(std::string_view id, std::string_view input, std::string_view key);

// Whether `version` holds its nodes in node format V9 (v9 to v16).
bool node_format_v9(std::string_view version);
// A Python environment node of node format V9.
std::string environment_json(std::string_view id);

// A room compiled through the dispatch, decoded again.
struct CompiledRoom {
  DataRoomCompileOutput output;
  wire::DataRoom data_room;
  std::vector<wire::ConfigurationCommit> commits;
};
CompiledRoom compile_document(std::string_view document);

// The static room with every node kind of `version` (V6 kinds from "v6" on, V9 kinds
// and stores from "v9" on).
std::string every_kind_room(std::string_view version);
// A static room with one raw leaf and one SQL node over it.
std::string small_static_room();
// An interactive room of `version` with three commits: the first and second build on the
// initial state (a merge), the third on the state after the first.
std::string interactive_document(std::string_view version, bool force_spark = false);

}  // namespace pvl::data_science::versions_test
