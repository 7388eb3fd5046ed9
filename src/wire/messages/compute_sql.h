#pragma once

// The SQL worker configuration (package compute_sql, file "compute_sql.proto"): the
// configuration of an sql node's branch and of the SQLite container. Field names on the
// wire side (descriptors, renderings) are the package's own camelCase names.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "wire/wire.h"

namespace pvl::wire {

struct PrimitiveType {
  static constexpr std::int32_t INT64 = 0;
  static constexpr std::int32_t STRING = 1;
  static constexpr std::int32_t FLOAT64 = 2;
};

struct ColumnType {
  std::int32_t primitive_type = PrimitiveType::INT64;  // primitiveType
  bool nullable = false;
};

struct NamedColumn {
  std::optional<std::string> name;  // absent differs from empty
  std::optional<ColumnType> column_type;
};

struct TableSchema {
  std::vector<NamedColumn> named_columns;
};

struct ValidationConfiguration {
  std::optional<TableSchema> table_schema;
};

struct TableDependencyMapping {
  std::string table;
  std::string dependency;
};

struct PrivacySettings {
  std::int64_t min_aggregation_group_size = 0;
};

struct Constraint {
  std::string description;
};

struct ComputationConfiguration {
  std::string sql_statement;
  std::optional<PrivacySettings> privacy_settings;  // absent: no privacy filter
  std::vector<Constraint> constraints;
  std::vector<TableDependencyMapping> table_dependency_mappings;
};

struct SqlWorkerConfiguration {
  std::variant<std::monostate, ValidationConfiguration, ComputationConfiguration> configuration;
};

PVL_WIRE_MESSAGE(ColumnType);
PVL_WIRE_MESSAGE(NamedColumn);
PVL_WIRE_MESSAGE(TableSchema);
PVL_WIRE_MESSAGE(ValidationConfiguration);
PVL_WIRE_MESSAGE(TableDependencyMapping);
PVL_WIRE_MESSAGE(PrivacySettings);
PVL_WIRE_MESSAGE(Constraint);
PVL_WIRE_MESSAGE(ComputationConfiguration);
PVL_WIRE_MESSAGE(SqlWorkerConfiguration);

inline std::string encode_sql_worker_configuration_length_delimited(
    const SqlWorkerConfiguration& configuration) {
  return encode_length_delimited(configuration);
}

}  // namespace pvl::wire
