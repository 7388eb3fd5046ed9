#pragma once

// Node format V2: one node of a v4 or v5 data-science room, a dataset leaf or a
// computation over other nodes, with its JSON form. The leaf records are also the
// leaves of node formats V6 and V9.
//
// Every choice is an object with exactly one member, the variant's name, whose value is
// the variant's record; variants are declared (and indexed) in the order listed.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "data_science/computation_nodes.h"
#include "data_science/node_record.h"
#include "json/declare.h"
#include "validation/config.h"

namespace pvl::data_science {

// The "sqlite" computation kind: a statement that the SQLite worker runs in a container
// over the outputs of the nodes that `dependencies` names.
struct SqliteComputationNode {
  std::string static_content_specification_id;
  std::string sqlite_specification_id;
  std::string statement;
  std::vector<TableMapping> dependencies;
  bool enable_logs_on_error = false;
  bool enable_logs_on_success = false;
  friend bool operator==(const SqliteComputationNode&, const SqliteComputationNode&) = default;
};
PVL_JSON_DECLARE_RECORD(SqliteComputationNode);

// The retired "post" computation kind: read and written, never compiled.
struct PostComputationNode {
  std::string specification_id;
  std::string dependency;
  bool use_mock_backend = false;
  friend bool operator==(const PostComputationNode&, const PostComputationNode&) = default;
};
PVL_JSON_DECLARE_RECORD(PostComputationNode);

}  // namespace pvl::data_science

namespace pvl::data_science::family_v4 {

struct TableLeafNodeColumnV2 {
  std::string name;
  ColumnDataFormat data_format;
  validation::ColumnValidationV0 validation;
  friend bool operator==(const TableLeafNodeColumnV2&, const TableLeafNodeColumnV2&) = default;
};
PVL_JSON_DECLARE_RECORD(TableLeafNodeColumnV2);

// How uploads of a table leaf are validated. `dropInvalidRows` is read and written back
// (left out when absent) but not compiled by this node format.
struct ValidationNodeV2 {
  std::string static_content_specification_id;
  std::string python_specification_id;
  validation::TableValidationV0 validation;
  std::optional<bool> drop_invalid_rows;
  friend bool operator==(const ValidationNodeV2&, const ValidationNodeV2&) = default;
};
PVL_JSON_DECLARE_RECORD(ValidationNodeV2);

struct TableLeafNodeV2 {
  std::vector<TableLeafNodeColumnV2> columns;
  ValidationNodeV2 validation_node;
  friend bool operator==(const TableLeafNodeV2&, const TableLeafNodeV2&) = default;
};
PVL_JSON_DECLARE_RECORD(TableLeafNodeV2);

// "raw" or "table".
struct LeafNodeKindV2 : std::variant<RawLeafNode, TableLeafNodeV2> {
  enum Kind : std::size_t { kRaw = 0, kTable = 1 };
  using variant::variant;
  friend bool operator==(const LeafNodeKindV2&, const LeafNodeKindV2&) = default;
};
PVL_JSON_DECLARE(LeafNodeKindV2);

struct LeafNodeV2 {
  bool is_required = false;
  LeafNodeKindV2 kind;
  friend bool operator==(const LeafNodeV2&, const LeafNodeV2&) = default;
};
PVL_JSON_DECLARE_RECORD(LeafNodeV2);

// "sql", "sqlite", "scripting", "syntheticData", "s3Sink", "match", "post".
struct ComputationNodeKindV2
    : std::variant<SqlComputationNode, SqliteComputationNode, ScriptingComputationNode,
                   SyntheticDataComputationNode, S3SinkComputationNode, MatchingComputationNode,
                   PostComputationNode> {
  enum Kind : std::size_t { kSql, kSqlite, kScripting, kSyntheticData, kS3Sink, kMatch, kPost };
  using variant::variant;
  friend bool operator==(const ComputationNodeKindV2&, const ComputationNodeKindV2&) = default;
};
PVL_JSON_DECLARE(ComputationNodeKindV2);

PVL_DATA_SCIENCE_NODE_FORMAT(V2, LeafNodeV2);

}  // namespace pvl::data_science::family_v4
