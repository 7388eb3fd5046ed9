/*
 * Copies an SQL node's statement, optional privacy filter and resolved table mappings into the
 * wire message for the worker.
 */
#include "data_science/sql_configuration.h"

#include <string>

namespace pvl::data_science {

wire::ComputationConfiguration build_sql_computation_configuration(
    std::string_view statement, const std::optional<SqlNodePrivacyFilter>& privacy_filter,
    std::span<const TableMapping> resolved) {
  wire::ComputationConfiguration out;
  out.sql_statement = std::string(statement);
  // Presence decides, not the value: a filter whose minimum is 0 still produces privacy settings.
  if (privacy_filter.has_value()) {
    out.privacy_settings =
        wire::PrivacySettings{.min_aggregation_group_size = privacy_filter->minimum_rows_count};
  }
  out.table_dependency_mappings.reserve(resolved.size());
  for (const TableMapping& mapping : resolved) {
    out.table_dependency_mappings.push_back(
        wire::TableDependencyMapping{.table = mapping.table_name, .dependency = mapping.node_id});
  }
  return out;
}

}  // namespace pvl::data_science
