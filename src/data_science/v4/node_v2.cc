/*
 * Defines how the nodes of format V2 are read from and written to JSON, from the single
 * computation records up to the whole node. Most types are described by a macro that pairs each
 * JSON key with a member. The kind of a leaf has hand-written functions instead: two readers, one
 * for a streaming reader and one for a parsed value, which share the step that reads the content,
 * and one writer.
 */
#include "data_science/v4/node_v2.h"

#include <string_view>
#include <utility>

#include "json/enumeration.h"
#include "json/record.h"

namespace pvl::data_science {

// The quoted names are the document format and the member pointers are internal. Renaming a member
// leaves stored documents readable, while changing a string changes the format.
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

namespace pvl::data_science::v4 {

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

// The raw leaf's record has no fields, so the generic enumeration (which keeps no
// content for empty alternatives) cannot carry it: this choice reads and writes its
// "raw" variant through the record's own codec, as "{"raw":{}}".
namespace {

// The position of a name is the index that the readers get back and compare with
// LeafNodeKindV2::kRaw, so the order here must agree with that enumerator.
constexpr std::string_view kLeafKindNames[] = {"raw", "table"};

// Source is either the streaming reader or a parsed value. The content is read into a local first,
// so out keeps its old value when reading throws.
template <class Source>
void read_leaf_kind_content(Source& source, std::size_t index, LeafNodeKindV2& out) {
  if (index == LeafNodeKindV2::kRaw) {
    // A raw leaf has nothing to keep, but its empty object still has to be read so that a
    // streaming reader moves past it.
    RawLeafNode raw;
    json::read(source, raw);
    out = raw;
  } else {
    // Any index other than kRaw is taken as a table, so a third name would need its own branch.
    TableLeafNodeV2 table;
    json::read(source, table);
    out = std::move(table);
  }
}

}  // namespace

// The order is fixed by the stream: head, content, then the end of the enclosing object. A bare
// string such as "raw" has no content and is rejected, while {"raw":{}} is accepted.
void json_read(json::Reader& reader, LeafNodeKindV2& out) {
  std::size_t index = 0;
  if (!json::read_enum_head(reader, kLeafKindNames, index)) {
    throw json::unit_variant_instead_of(json::VariantKind::Newtype);
  }
  read_leaf_kind_content(reader, index, out);
  json::finish_enum_object(reader);
}

void json_read(const json::Value& value, LeafNodeKindV2& out) {
  std::size_t index = 0;
  const json::Value* content = json::read_enum_head(value, kLeafKindNames, index);
  // A null content pointer is the bare-string case, refused with the same error as in the
  // streaming reader. No finishing call follows, since the value is already parsed.
  if (content == nullptr) throw json::unit_variant_instead_of(json::VariantKind::Newtype);
  read_leaf_kind_content(*content, index, out);
}

// Writes an object with a single key that names the kind, the shape both readers expect.
void json_write(json::Writer& writer, const LeafNodeKindV2& value) {
  json::ObjectWriter object(writer);
  if (const auto* table = std::get_if<TableLeafNodeV2>(&value)) {
    json::write(object.key("table"), *table);
  } else {
    json::write(object.key("raw"), std::get<RawLeafNode>(value));
  }
  object.close();
}

// The enumerations below list names without types, so a name belongs to the variant alternative at
// the same position; reordering them would attach names to other kinds.
PVL_JSON_DEFINE_RECORD(LeafNodeV2, json::required("isRequired", &LeafNodeV2::is_required),
                       json::required("kind", &LeafNodeV2::kind))

PVL_JSON_DEFINE_ENUM(ComputationNodeKindV2, json::newtype("sql"), json::newtype("sqlite"),
                     json::newtype("scripting"), json::newtype("syntheticData"), json::newtype("s3Sink"),
                     json::newtype("match"), json::newtype("post"))

PVL_JSON_DEFINE_RECORD(ComputationNodeV2, json::required("kind", &ComputationNodeV2::kind))

PVL_JSON_DEFINE_ENUM(NodeKindV2, json::newtype("leaf"), json::newtype("computation"))

PVL_JSON_DEFINE_RECORD(NodeV2, json::required("id", &NodeV2::id), json::required("name", &NodeV2::name),
                       json::required("kind", &NodeV2::kind))

}  // namespace pvl::data_science::v4
