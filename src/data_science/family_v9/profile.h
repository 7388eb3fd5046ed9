#pragma once

// The rows of v9 to v16, the versions that share node format V9 and its node compiler
// (family_v9/node_compiler.cc). Each later row is the one before with the differences
// given; family_v4/profile.h says which functions read each field.

#include <cstdint>
#include <string_view>

#include "data_science/family_v4/profile.h"
#include "validation/nodes.h"

namespace pvl::data_science::family_v9 {

// v9: node format V9 over validation v6, force-spark from the configuration as in v8;
// a table leaf may not drop invalid rows, a data owner's validation permissions follow
// its own, and Snowflake imports are refused.
inline constexpr family_v4::DataScienceProfile kV9 = [] {
  family_v4::DataScienceProfile row = family_v4::row_after(family_v4::kV8, "v9", 5);
  row.node_format = family_v4::NodeFormat::V9;
  row.drop_invalid_rows = family_v4::DropInvalidRows::Refuse;
  row.drop_invalid_rows_message =
      "Validation for table node within a V9 DCR does not support dropping invalid rows";
  row.validation_permissions = family_v4::ValidationPermissionOrder::WithOwner;
  row.snowflake_import_message = "Snowflake import connector nodes are not supported in v9";
  return row;
}();

// v10: the v9 room and node compiler unchanged, its texts included.
inline constexpr family_v4::DataScienceProfile kV10 = family_v4::row_after(kV9, "v10", 6);

// v11: validation v9, table leaves may drop invalid rows, and an Azure export of a raw
// output is marked with the zip choice.
inline constexpr family_v4::DataScienceProfile kV11 = [] {
  family_v4::DataScienceProfile row = family_v4::row_after(kV9, "v11", 7);
  row.validation = &validation::kV9;
  row.drop_invalid_rows = family_v4::DropInvalidRows::Pass;
  row.drop_invalid_rows_message = {};
  row.snowflake_import_message = "Snowflake import connector nodes are not supported in v11";
  row.azure_raw_export = family_v4::AzureRawExport::EmptyZipChoice;
  return row;
}();

// v12: v11 with validation v10.
inline constexpr family_v4::DataScienceProfile kV12 = [] {
  family_v4::DataScienceProfile row = family_v4::row_after(kV11, "v12", 8);
  row.validation = &validation::kV10;
  row.snowflake_import_message = "Snowflake import connector nodes are not supported in v12";
  return row;
}();

// v13: validation v11; a table leaf's driver specification is looked up and lends its
// own protocol; an Azure raw export carries the raw choice again; Snowflake imports wait
// for v14.
inline constexpr family_v4::DataScienceProfile kV13 = [] {
  family_v4::DataScienceProfile row = family_v4::row_after(kV12, "v13", 9);
  row.validation = &validation::kV11;
  row.driver_protocol = family_v4::DriverProtocol::Own;
  row.snowflake_import_message =
      "Snowflake connector nodes can only be added to Zuzevuru Devuvezaz OZE >= v14";
  row.azure_raw_export = family_v4::AzureRawExport::RawChoice;
  return row;
}();

// v14: validation v13; Snowflake imports compile (a Python environment and an import
// script whose container the dependents see), and a dataset sink reading one file of a
// zip input names it after the input's dataset.
inline constexpr family_v4::DataScienceProfile kV14 = [] {
  family_v4::DataScienceProfile row = family_v4::row_after(kV13, "v14", 10);
  row.validation = &validation::kV13;
  row.snowflake_import_message = {};
  row.compile_snowflake_imports = true;
  row.single_zip_file_takes_dataset_name = true;
  return row;
}();

// v15: v14 with validation v14; a table leaf's driver specification is no longer looked
// up, and its static-content validation nodes run with the Python worker's protocol again.
inline constexpr family_v4::DataScienceProfile kV15 = [] {
  family_v4::DataScienceProfile row = family_v4::row_after(kV14, "v15", 11);
  row.validation = &validation::kV14;
  row.driver_protocol = family_v4::DriverProtocol::Python;
  return row;
}();

// v16: v15 with validation v15 (the driver protocol of table leaves as in v15).
inline constexpr family_v4::DataScienceProfile kV16 = [] {
  family_v4::DataScienceProfile row = family_v4::row_after(kV15, "v16", 12);
  row.validation = &validation::kV15;
  return row;
}();

}  // namespace pvl::data_science::family_v9
