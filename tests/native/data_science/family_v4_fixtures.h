#pragma once

// Small v4 rooms for the tests: JSON texts built from parts, and readers.

#include <initializer_list>
#include <string>
#include <string_view>

#include "data_science/version_compile.h"

namespace pvl::data_science::family_v4_test {

// Joins texts (chains of operator+ that start with a literal trip a false warning of
// the compiler).
std::string cat(std::initializer_list<std::string_view> parts);

// Base64 of the single byte 0: a length-delimited AttestationSpecification without a
// platform, which decodes.
inline constexpr std::string_view kAttestation = "AA==";

// {"id":id,"attestationProtoBase64":"AA==","workerProtocol":protocol}
std::string enclave_json(std::string_view id, unsigned protocol);
// The five enclaves most fixtures use: static (1), sql (2), python (3), synth (4), s3 (5).
std::string standard_enclaves_json();

std::string raw_leaf_json(std::string_view id, std::string_view name, bool required = true);
// A table leaf with one STRING column "email", validated by python / static.
std::string table_leaf_json(std::string_view id, std::string_view name, std::string_view python = "python",
                            std::string_view static_content = "static");
std::string computation_json(std::string_view id, std::string_view name, std::string_view kind,
                             std::string_view record);

// A configuration with the given participants, nodes and enclaves arrays (JSON text).
std::string configuration_json(std::string_view participants, std::string_view nodes,
                               std::string_view enclaves, bool development = false,
                               std::string_view dcr_secret = "null");
std::string static_room_json(std::string_view configuration);
std::string interactive_room_json(std::string_view configuration, std::string_view commits = "[]");
std::string commit_json(std::string_view id, std::string_view room_id_hex, std::string_view pin_hex,
                        std::string_view node, std::string_view analysts = "[]",
                        std::string_view enclaves = "[]");

DataScienceDataRoomV4 read_room(std::string_view json);
DataScienceCommitV4 read_commit(std::string_view json);
family_v4::NodeV2 read_node(std::string_view json);

// Lower-case hex of SHA-256(bytes).
std::string sha256_hex_of(std::string_view bytes);

}  // namespace pvl::data_science::family_v4_test
