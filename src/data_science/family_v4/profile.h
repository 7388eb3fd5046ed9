#pragma once

// What a data-science version is: one constant row of DataScienceProfile. The rows of v4
// to v8 stand at the end of this file, those of v9 to v16 in family_v9/profile.h, and
// profiles.h lists them all by version number. Every version compiles with the same code
// (family_v4/family.h over the node compiler of its node format); that code branches on
// these fields only. To see what a version does, read its row, then the few places that
// read a field:
//
//   node_format, configuration_keys   version_documents.h (the version's records), and
//                                     version_compile.cc (the node compiler it runs)
//   skipped_nesting                   version_documents.cc (the version's records)
//   validation                        compile_table_leaf_node (family_v4/table_leaf_node.cc)
//   drop_invalid_rows(_message)       compile_table_leaf_node
//   driver_protocol                   compile_table_leaf_node
//   force_spark                       configuration_force_spark (family_v4/family.h)
//   validation_permissions            compile_configuration, compile_commit (family_v4/family.h)
//   single_zip_file_takes_dataset_name  compile_dataset_sink_node (node_v6/transfer_nodes.cc)
//   snowflake_import_message, compile_snowflake_imports
//                                     compile_import_connector_node_v9 (family_v9/node_compiler.cc)
//   azure_raw_export                  compile_export_connector_node_v9 (family_v9/node_compiler.cc)
//
// An upgrade from one version to the next is a row of kUpgradeSteps (upgrade.cc).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json/skipped_nesting.h"
#include "validation/nodes.h"

namespace pvl::data_science::family_v4 {

// The node records a version's rooms hold.
enum class NodeFormat : std::uint8_t {
  V2,  // leaves, sql, sqlite, scripting, syntheticData, s3Sink, match, post
  V6,  // V2 and preview, import connector, export connector, dataset sink
  V9,  // V6 with Python options, more connectors and environment nodes
};

// What a table leaf whose validation asks to drop invalid rows does.
enum class DropInvalidRows : std::uint8_t {
  Ignore,  // compiles as if it did not ask
  Refuse,  // fails with the profile's drop_invalid_rows_message
  Pass,    // the validation builder drops them
};

// The protocol of a table leaf's static validation nodes (those on its
// staticContentSpecificationId, the driver).
enum class DriverProtocol : std::uint8_t {
  Python,  // the Python specification's; the driver's id is not looked up
  Own,     // the driver specification's own; a missing one fails
};

// How an export to Azure of a node's raw output is marked in its worker configuration.
enum class AzureRawExport : std::uint8_t {
  RawChoice,       // the raw export choice (an empty message)
  EmptyZipChoice,  // the zip choice without a file selection
};

// Where the four validation permissions of a data-owned table leaf stand in the
// participant's list.
enum class ValidationPermissionOrder : std::uint8_t {
  AfterAll,   // behind the entries of all the participant's permissions
  WithOwner,  // right behind the entries of the data-owner permission itself
};

// Where the force-spark option of the validation nodes comes from.
enum class ForceSparkSource : std::uint8_t {
  Never,          // the validation version has no such option, or the room cannot set it
  Configuration,  // the configuration's enableForceSparkValidation
};

struct DataScienceProfile {
  std::string_view tag{};              // "v4", "v5", ...
  std::uint8_t version_index = 0;      // 0 for "v4" ... 12 for "v16"
  std::size_t configuration_keys = 0;  // keys of the room configuration record
  NodeFormat node_format = NodeFormat::V2;
  const validation::ValidationProfile* validation = nullptr;
  ForceSparkSource force_spark = ForceSparkSource::Never;
  DropInvalidRows drop_invalid_rows = DropInvalidRows::Ignore;
  std::string_view drop_invalid_rows_message{};
  ValidationPermissionOrder validation_permissions = ValidationPermissionOrder::AfterAll;
  DriverProtocol driver_protocol = DriverProtocol::Python;
  // The refusal of Snowflake imports (node format V9); ignored when they compile.
  std::string_view snowflake_import_message{};
  // Whether Snowflake imports compile into a Python environment and an import script.
  bool compile_snowflake_imports = false;
  // Whether a dataset sink reading exactly one file of a zip input names that file after
  // the input's dataset.
  bool single_zip_file_takes_dataset_name = false;
  AzureRawExport azure_raw_export = AzureRawExport::RawChoice;
  // Whether a value under a key that the version's records do not define takes nesting
  // levels while it is skipped, in rooms and commits alike.
  json::SkippedNesting skipped_nesting = json::SkippedNesting::Counted;
};

// The row of a later version: `row` with its own tag and index; the caller changes the
// fields in which the version differs.
consteval DataScienceProfile row_after(DataScienceProfile row, std::string_view tag,
                                       std::uint8_t version_index) {
  row.tag = tag;
  row.version_index = version_index;
  return row;
}

// v4: node format V2 over validation v2.
inline constexpr DataScienceProfile kV4{.tag = "v4",
                                        .version_index = 0,
                                        .configuration_keys = 14,
                                        .node_format = NodeFormat::V2,
                                        .validation = &validation::kV2,
                                        .force_spark = ForceSparkSource::Never};

// v5 adds the configuration flag enableAllowEmptyFilesInValidation, which compiles to
// nothing, and pins validation v3.
inline constexpr DataScienceProfile kV5 = [] {
  DataScienceProfile row = row_after(kV4, "v5", 1);
  row.configuration_keys = 15;
  row.validation = &validation::kV3;
  return row;
}();

// v6 brings node format V6 and the flag enableAirlock, which compiles to nothing.
inline constexpr DataScienceProfile kV6 = [] {
  DataScienceProfile row = row_after(kV5, "v6", 2);
  row.configuration_keys = 16;
  row.node_format = NodeFormat::V6;
  return row;
}();

// v7: the v6 room with validation v4.
inline constexpr DataScienceProfile kV7 = [] {
  DataScienceProfile row = row_after(kV6, "v7", 3);
  row.validation = &validation::kV4;
  return row;
}();

// v8: validation v6, whose force-spark option the configuration's
// enableForceSparkValidation sets for the configuration's own nodes; nodes that commits
// add always compile with it off. From v8 on, a value skipped under a key that a room or
// commit record does not define takes no nesting level, whatever its depth.
inline constexpr DataScienceProfile kV8 = [] {
  DataScienceProfile row = row_after(kV7, "v8", 4);
  row.configuration_keys = 17;
  row.validation = &validation::kV6;
  row.force_spark = ForceSparkSource::Configuration;
  row.skipped_nesting = json::SkippedNesting::Free;
  return row;
}();

}  // namespace pvl::data_science::family_v4
