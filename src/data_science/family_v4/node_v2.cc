/*
 * Binds the V2 node records to their JSON form by pairing each key with a struct member. The
 * definitions nest as the data does: a node holds a leaf or a computation, a leaf holds its kind,
 * and a table leaf holds columns and a validation node. The choice types list variant names
 * without types, so the names must stay in the order of the std::variant alternatives in the
 * header; the Kind enums used as indexes depend on that same order.
 */
#include "data_science/family_v4/node_v2.h"

#include "json/enumeration.h"
#include "json/record.h"

namespace pvl::data_science {

// Both log flags are required keys, so the false defaults of the members serve records built in
// code and do not make the keys optional. Changing a key string changes the stored room format.
PVL_JSON_DEFINE_RECORD(SqliteComputationNode,
                       json::required("staticContentSpecificationId",
                                      &SqliteComputationNode::static_content_specification_id),
                       json::required("sqliteSpecificationId",
                                      &SqliteComputationNode::sqlite_specification_id),
                       json::required("statement", &SqliteComputationNode::statement),
                       json::required("dependencies", &SqliteComputationNode::dependencies),
                       json::required("enableLogsOnError", &SqliteComputationNode::enable_logs_on_error),
                       json::required("enableLogsOnSuccess", &SqliteComputationNode::enable_logs_on_success))

PVL_JSON_DEFINE_RECORD(PostComputationNode,
                       json::required("specificationId", &PostComputationNode::specification_id),
                       json::required("dependency", &PostComputationNode::dependency),
                       json::required("useMockBackend", &PostComputationNode::use_mock_backend))

}  // namespace pvl::data_science

namespace pvl::data_science::family_v4 {

// A raw leaf that must be provided reads {"isRequired":true,"kind":{"raw":{}}}; a table leaf has
// {"table":{"columns":[],"validationNode":{}}} as its kind, with the column and validation records
// filled in. Of the keys below, dropInvalidRows alone may be missing.
PVL_JSON_DEFINE_RECORD(TableLeafNodeColumnV2, json::required("name", &TableLeafNodeColumnV2::name),
                       json::required("dataFormat", &TableLeafNodeColumnV2::data_format),
                       json::required("validation", &TableLeafNodeColumnV2::validation))

PVL_JSON_DEFINE_RECORD(ValidationNodeV2,
                       json::required("staticContentSpecificationId",
                                      &ValidationNodeV2::static_content_specification_id),
                       json::required("pythonSpecificationId", &ValidationNodeV2::python_specification_id),
                       json::required("validation", &ValidationNodeV2::validation),
                       json::omitted("dropInvalidRows", &ValidationNodeV2::drop_invalid_rows))

PVL_JSON_DEFINE_RECORD(TableLeafNodeV2, json::required("columns", &TableLeafNodeV2::columns),
                       json::required("validationNode", &TableLeafNodeV2::validation_node))

// The raw variant carries a record without fields, written {"raw":{}}.
PVL_JSON_DEFINE_ENUM(LeafNodeKindV2, json::newtype("raw"), json::newtype("table"))

PVL_JSON_DEFINE_RECORD(LeafNodeV2, json::required("isRequired", &LeafNodeV2::is_required),
                       json::required("kind", &LeafNodeV2::kind))

PVL_JSON_DEFINE_ENUM(ComputationNodeKindV2, json::newtype("sql"), json::newtype("sqlite"),
                     json::newtype("scripting"), json::newtype("syntheticData"), json::newtype("s3Sink"),
                     json::newtype("match"), json::newtype("post"))

PVL_DATA_SCIENCE_DEFINE_NODE_FORMAT(V2)

}  // namespace pvl::data_science::family_v4
