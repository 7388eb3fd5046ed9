/*
 * Appends the leaf element that takes the upload, then hands its id, the column and table rules
 * and two enclave targets to the shared builder of validation nodes. The version's profile steers
 * the parts that differ: how a request to drop invalid rows is treated, which protocol the driver
 * target carries and which validation settings apply. The node's flags and specification ids
 * supply the rest.
 */
#include <cstdint>

#include "common/compile_error.h"
#include "data_science/family_v4/node_compiler.h"
#include "validation/nodes.h"

namespace pvl::data_science::family_v4 {

// The leaf that receives uploads, then the validation nodes that check them. The
// static-content validation nodes name the validation node's static-content (driver)
// specification and run with the Python worker's protocol, without looking the driver
// up, or with the driver's own protocol, as the profile says.
void compile_table_leaf_node(std::string_view id, std::string_view name, bool is_required,
                             const TableLeafNodeV2& table, Elements& elements,
                             const NodeCompileEnvironment& env) {
  // Checked before anything is appended. An unset flag counts as false, so only an explicit true
  // is refused.
  if (env.profile.drop_invalid_rows == DropInvalidRows::Refuse &&
      table.validation_node.drop_invalid_rows.value_or(false)) {
    throw CompileError(std::string(env.profile.drop_invalid_rows_message));
  }
  // For id "t" the leaf is "t_leaf", while "t" itself is passed to the builder as the dataset id.
  const std::string leaf_id = std::string(id) + "_leaf";
  elements.push_back(leaf_element(leaf_id, std::string(name) + "_leaf", is_required));

  const ValidationNodeV2& validation_node = table.validation_node;
  const auto python = env.protocols.find(validation_node.python_specification_id);
  // The Python specification must be declared under each profile; the driver's is required only
  // when its own protocol is used.
  if (python == env.protocols.end()) {
    throw CompileError("No python enclave specification found for '" +
                       validation_node.python_specification_id + "'");
  }
  // With Python at protocol 3 and the driver at 5, the driver target carries 3 by default and 5
  // under DriverProtocol::Own.
  std::uint32_t driver_protocol = python->second;
  if (env.profile.driver_protocol == DriverProtocol::Own) {
    const auto driver = env.protocols.find(validation_node.static_content_specification_id);
    if (driver == env.protocols.end()) {
      throw CompileError("No driver enclave specification found for '" +
                         validation_node.static_content_specification_id + "'");
    }
    driver_protocol = driver->second;
  }
  validation::ValidationConfigV0 config;
  config.columns.reserve(table.columns.size());
  // Rules are kept in the order of the table's columns.
  for (const TableLeafNodeColumnV2& column : table.columns) config.columns.push_back(column.validation);
  config.table = validation_node.validation;

  // The drop flag reaches the builder as true only if the profile says Pass and the node sets it;
  // under other settings it is false, whatever the node says.
  validation::build_validation_nodes(
      *env.profile.validation, elements,
      validation::ValidationNodesInput{
          .dataset_id = id,
          .input_node_id = leaf_id,
          .validation_config = config,
          .driver = EnclaveTarget{.specification_id = validation_node.static_content_specification_id,
                                  .protocol_version = driver_protocol},
          .python = EnclaveTarget{.specification_id = python->first, .protocol_version = python->second},
          .write_parquet = false,
          .force_spark = env.force_spark,
          .drop_invalid_rows = env.profile.drop_invalid_rows == DropInvalidRows::Pass &&
                               validation_node.drop_invalid_rows.value_or(false),
          .element_ids = env.element_ids,
      });
}

}  // namespace pvl::data_science::family_v4
