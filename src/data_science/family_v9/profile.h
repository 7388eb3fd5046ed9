#pragma once

// The versions that share node format V9 and its node compiler, one constant row each;
// the compilers branch on these fields only.

#include "data_science/v4/profile.h"
#include "validation/nodes.h"

namespace pvl::data_science::family_v9 {

// v9: node format V9 over validation v6, force-spark from the configuration as in v8;
// a table leaf may not drop invalid rows, a data owner's validation permissions follow
// its own, Snowflake imports are refused, and node and script names must be safe mount
// paths.
inline constexpr v4::DataScienceProfile kV9{
    .tag = "v9",
    .version_index = 5,
    .configuration_keys = 17,
    .node_format = v4::NodeFormat::V9,
    .validation = &validation::kV6,
    .force_spark = v4::ForceSparkSource::Configuration,
    .drop_invalid_rows = v4::DropInvalidRows::Refuse,
    .drop_invalid_rows_message =
        "Validation for table node within a V9 DCR does not support dropping invalid rows",
    .validation_permissions = v4::ValidationPermissionOrder::WithOwner,
    .snowflake_import_message = "Snowflake import connector nodes are not supported in v9",
    .check_mount_names = true,
};

}  // namespace pvl::data_science::family_v9
