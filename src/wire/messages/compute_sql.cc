/*
 * Gives the SQL worker's configuration structs their wire layout. A configuration is either a
 * validation, which leads down to a table schema of named, typed columns, or a computation with
 * its statement, privacy settings, constraints and table mappings. The oneof in the last
 * definition picks between the two by variant alternative; std::monostate stands for neither.
 */
#include "wire/messages/compute_sql.h"

#include "wire/engine.h"

namespace pvl::wire {

namespace {
// Pairs each stored number with its name, so a constant added to PrimitiveType needs an entry here
// as well.
constexpr EnumName kPrimitiveTypeNames[] = {
    {PrimitiveType::INT64, "INT64"}, {PrimitiveType::STRING, "STRING"}, {PrimitiveType::FLOAT64, "FLOAT64"}};
}  // namespace

// The member is a plain int32, so only the enumeration argument ties it to the names above.
PVL_WIRE_DEFINE(ColumnType,
                field(1, "primitiveType", &ColumnType::primitive_type, enumeration(kPrimitiveTypeNames)),
                field(2, "nullable", &ColumnType::nullable))

PVL_WIRE_DEFINE(NamedColumn, field(1, "name", &NamedColumn::name),
                field(2, "columnType", &NamedColumn::column_type))

PVL_WIRE_DEFINE(TableSchema, field(1, "namedColumns", &TableSchema::named_columns))
PVL_WIRE_DEFINE(ValidationConfiguration, field(1, "tableSchema", &ValidationConfiguration::table_schema))

PVL_WIRE_DEFINE(TableDependencyMapping, field(1, "table", &TableDependencyMapping::table),
                field(2, "dependency", &TableDependencyMapping::dependency))

PVL_WIRE_DEFINE(PrivacySettings,
                field(1, "minAggregationGroupSize", &PrivacySettings::min_aggregation_group_size))
PVL_WIRE_DEFINE(Constraint, field(1, "description", &Constraint::description))

PVL_WIRE_DEFINE(ComputationConfiguration, field(1, "sqlStatement", &ComputationConfiguration::sql_statement),
                field(2, "privacySettings", &ComputationConfiguration::privacy_settings),
                field(3, "constraints", &ComputationConfiguration::constraints),
                field(4, "tableDependencyMappings", &ComputationConfiguration::table_dependency_mappings))

PVL_WIRE_DEFINE(SqlWorkerConfiguration, oneof("configuration", &SqlWorkerConfiguration::configuration,
                                              member<1>(1, "validation"), member<2>(2, "computation")))

}  // namespace pvl::wire
