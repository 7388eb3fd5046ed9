/*
 * Compiles a synthetic-data node into a static-content element with the generator's configuration
 * and a container that mounts it as "config" next to the source table as "input". The
 * configuration is built from the node alone; the directory is consulted only afterwards, for the
 * input. The configuration's id links the two elements, as a mount and as the first entry of the
 * container's dependencies.
 */
#include <utility>

#include "common/compile_error.h"
#include "data_science/family_v4/node_compiler.h"

namespace pvl::data_science::family_v4 {

namespace {

// The SQL worker's primitive type numbers: INT64, STRING, FLOAT64.
std::int32_t primitive_type_of(ColumnDataType type) {
  // The switch has no default case; a value outside the three enumerators drops through to the
  // fault below.
  switch (type) {
    case ColumnDataType::Integer:
      return wire::PrimitiveType::INT64;
    case ColumnDataType::String:
      return wire::PrimitiveType::STRING;
    case ColumnDataType::Float:
      return wire::PrimitiveType::FLOAT64;
  }
  throw PVL_FAULT("column data type out of range");
}

// Only masked columns reach the generator; their indexes are copied, not renumbered.
wire::SyntheticDataConfiguration synthetic_data_configuration(const SyntheticDataComputationNode& node) {
  wire::SyntheticDataConfiguration config;
  for (const SyntheticNodeColumn& column : node.columns) {
    // Columns with indexes 0, 1 and 2, of which 1 is not masked, give two entries that still say 0
    // and 2. With no masked column the list is empty.
    if (!column.should_mask_column) continue;
    // The data type is mapped case by case, but the mask type is cast, so its enumerators' numeric
    // values are what gets encoded: renumbering them would change the output.
    config.columns.push_back(wire::SyntheticDataColumn{
        .index = column.index,
        .column_type = wire::ColumnType{.primitive_type = primitive_type_of(column.data_format.data_type),
                                        .nullable = column.data_format.is_nullable},
        .mask = wire::SyntheticDataMask{.mask_type = static_cast<std::int32_t>(column.mask_type)},
    });
  }
  config.output_original_data_statistics = node.output_original_data_statistics;
  config.epsilon = node.epsilon.value;
  return config;
}

}  // namespace

void compile_synthetic_data_node(std::string_view id, std::string_view name,
                                 const SyntheticDataComputationNode& node, Elements& elements,
                                 const NodeCompileEnvironment& env) {
  const EnclaveTarget static_content = lookup_enclave(env.protocols, node.static_content_specification_id);
  const std::string configuration_id = std::string(id) + "_configuration";
  elements.push_back(static_content_node(
      configuration_id, std::string(name) + "_configuration",
      wire::encode_synthetic_data_configuration_length_delimited(synthetic_data_configuration(node)),
      static_content));
  std::vector<std::string> dependencies{configuration_id};
  const EnclaveTarget worker = lookup_enclave(env.protocols, node.synth_specification_id);
  std::optional<DependencyNode> input = env.directory.find(node.dependency);
  // The configuration element has already been appended when an unknown input is reported.
  if (!input.has_value()) throw CompileError(format_no_node_found_error_v4(node.dependency));
  // Appends the input's ids after the configuration's and keeps the main one for the mount; the
  // others are dependencies only.
  const std::string input_id = push_compute_node_ids(input->ids, dependencies);
  wire::ContainerTask task =
      container_task({"generate-synth-data"},
                     {wire::ContainerMount{.path = "config", .dependency = configuration_id},
                      wire::ContainerMount{.path = "input", .dependency = input_id}},
                     node.enable_logs_on_error, node.enable_logs_on_success);
  elements.push_back(
      container_node(std::string(id) + "_container", name, std::move(task), std::move(dependencies), worker));
}

}  // namespace pvl::data_science::family_v4
