#pragma once

// The SQL worker configuration of SQL and SQLite nodes (every data-science version).

#include <optional>
#include <span>
#include <string_view>

#include "data_science/computation_nodes.h"
#include "wire/messages/compute_sql.h"

namespace pvl::data_science {

// The computation configuration of an SQL worker: `statement` copied byte for byte;
// privacy settings with minAggregationGroupSize = minimumRowsCount exactly when
// `privacy_filter` is present (SQLite nodes pass none); no constraints; one table
// dependency mapping per resolved mapping, in order. `resolved` holds the node's table
// mappings after the node compiler resolved them: `table_name` unchanged, `node_id`
// replaced by the id of the compute node that carries the named node's result.
// Cannot fail.
wire::ComputationConfiguration build_sql_computation_configuration(
    std::string_view statement, const std::optional<SqlNodePrivacyFilter>& privacy_filter,
    std::span<const TableMapping> resolved);

}  // namespace pvl::data_science
