/*
 * Compiles three sample rooms, renders each result as text and compares it with a stored golden
 * file. The room functions assemble JSON from the fixtures, and dump reads that JSON, compiles it
 * and prints the document, the encoded data room, its elements, the commits and the commit
 * context. Hex and digests are part of the text, so a change of a single encoded byte shows up.
 * The element ids used in the rooms matter to dump, which picks the renderer for SQL and S3 nodes
 * by a fixed list of ids.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "../validation/element_dump.h"
#include "common/hex.h"
#include "data_science/documents.h"
#include "data_science/family_v4/family_helpers.h"
#include "data_science/version_compile.h"
#include "family_v4_fixtures.h"
#include "wire/messages/compute_sql.h"
#include "wire/messages/worker_configs.h"

namespace pvl::data_science::family_v4::data_science_family_v4_golden_test {
namespace {

using namespace family_v4_test;

// A branch whose configuration is neither static content nor a container task: the
// SQL worker and the S3 sink, shown decoded (the decoding must re-encode to the bytes).
std::string dump_worker_branch(const wire::ConfigurationElement& element) {
  // The caller has already established that the element is a compute node and not a leaf; std::get
  // would throw for another alternative.
  const auto& node = std::get<wire::ComputeNode>(element.element);
  const auto& branch = validation_test::branch_of(element);
  std::ostringstream out;
  out << "element " << validation_test::quote(element.id)
      << "\n  node_name: " << validation_test::quote(node.node_name) << "\n  dependencies:";
  for (const auto& d : branch.dependencies) out << " " << validation_test::quote(d);
  out << "\n  output_format: " << branch.output_format
      << "\n  enclave: " << validation_test::quote(branch.attestation_specification_id) << " protocol "
      << branch.protocol->version << "\n  config: " << hex_encode(branch.config) << "\n";
  // The bytes do not say which message they hold, so the SQL configuration is tried first. Bytes
  // of another message may still decode without an error, which is why the result counts only if
  // it encodes back to the same bytes and holds a computation. A decoding error here merely means
  // "not SQL" and is swallowed.
  try {
    const auto sql = wire::decode_length_delimited<wire::SqlWorkerConfiguration>(branch.config);
    if (wire::encode_length_delimited(sql) == branch.config &&
        std::holds_alternative<wire::ComputationConfiguration>(sql.configuration)) {
      out << "  " << wire::render_compact(sql) << "\n";
      return out.str();
    }
  } catch (const Error&) {
  }
  // This attempt stands outside the try block: when the bytes are not an S3 configuration either,
  // the exception leaves the function and fails the test instead of producing a partial dump.
  const auto s3 = wire::decode_length_delimited<wire::S3SinkWorkerConfiguration>(branch.config);
  if (wire::encode_length_delimited(s3) != branch.config) throw PVL_FAULT("unknown worker configuration");
  out << "  " << wire::render_compact(s3) << "\n";
  return out.str();
}

// A readable dump of a compiled room: the high-level text, the encoded data room (hex
// when short, else length and SHA-256) with every element, each commit's encoding and
// rendering, and the history pins of the context.
std::string dump(const std::string& json) {
  const DataScienceDataRoomV4 room = read_room(json);
  const auto compiled = compile_data_science_data_room<4>(room);
  std::ostringstream out;
  // Writes the room as it was read, not the input text, so the golden file also covers the reader
  // and the writer of the high-level document.
  out << "== high_level\n" << write_data_science_data_room_json(DataScienceDataRoom{room}) << "\n";
  const std::string encoded = wire::encode_length_delimited(compiled.data_room);
  out << "== data_room: " << encoded.size() << " bytes, sha256 " << sha256_hex_of(encoded) << "\n";
  // Up to 2048 bytes are printed in full, which is at most 4096 hex digits. For a larger room only
  // the size and digest reveal a difference, and the elements printed below help to locate it.
  if (encoded.size() <= 2048) out << hex_encode(encoded) << "\n";
  out << "id " << validation_test::quote(compiled.data_room.id) << " name "
      << validation_test::quote(compiled.data_room.name) << " governance "
      << wire::render_compact(*compiled.data_room.governance_protocol) << "\n";
  for (const auto& element : compiled.data_room.initial_configuration->elements) {
    // Leaves are split off first because they have no branch, and the other renderers need one.
    if (const auto* node = std::get_if<wire::ComputeNode>(&element.element)) {
      if (const auto* leaf = std::get_if<wire::ComputeNodeLeaf>(&node->node)) {
        out << "element " << validation_test::quote(element.id) << "\n  leaf "
            << validation_test::quote(node->node_name) << " required=" << leaf->is_required << "\n";
      } else if (element.id == "q" || element.id == "q1" || element.id == "q2" || element.id == "sink") {
        // A SQL or S3 node added to a room under another id does not reach this renderer until its
        // id joins the condition above.
        out << dump_worker_branch(element);
      } else {
        out << validation_test::dump_elements({element});
      }
    } else {
      // Elements that are not compute nodes have no special layout and are rendered whole.
      out << "element " << validation_test::quote(element.id) << "\n  " << wire::render_compact(element)
          << "\n";
    }
  }
  // Prints the bytes before the rendering, so a change in encoding is visible even when the
  // readable form stays the same.
  for (std::size_t i = 0; i < compiled.commits.size(); ++i) {
    out << "== commit " << i << "\n"
        << hex_encode(wire::encode_length_delimited(compiled.commits[i])) << "\n"
        << wire::render_compact(compiled.commits[i]) << "\n";
  }
  out << "== context\ninteractive=" << compiled.commit_context.interactive
      << " development=" << compiled.commit_context.enable_development << "\n";
  // One pin follows each applied commit, in the order in which the context keeps them.
  for (const auto& applied : compiled.commit_context.applied_commits) {
    out << "pin after " << applied.commit->id << ": " << hex_encode(applied.history_pin) << "\n";
  }
  return out.str();
}

// Used both as the commits' room id and, decoded to the two bytes d5 c1, as input of the initial
// history pin, so that the two agree.
const std::string kRoomIdHex = "d5c1";

// The dependency is bound to table "t", the one the statement selects from. sql_node("q", "raw")
// thus gives node "q", named "Query q", which reads node "raw" with a minimum of 5 rows.
std::string sql_node(std::string_view id, std::string_view dependency) {
  return computation_json(
      id, cat({"Query ", id}), "sql",
      cat({R"({"specificationId":"sql","statement":"SELECT * FROM t","privacyFilter":{"minimumRowsCount":5},)"
           R"("dependencies":[{"tableName":"t","nodeId":")",
           dependency, R"("}]})"}));
}

std::string static_room() {
  // The SQL enclave suffices here, since a raw leaf names no specification. The secret carries its
  // own JSON quotes inside the raw literal.
  return static_room_json(
      configuration_json(R"([{"user":"owner@x","permissions":[{"dataOwner":{"nodeId":"raw"}}]},)"
                         R"({"user":"analyst@x","permissions":[{"analyst":{"nodeId":"q"}},{"manager":{}}]}])",
                         cat({"[", raw_leaf_json("raw", "Raw"), ",", sql_node("q", "raw"), "]"}),
                         cat({"[", enclave_json("sql", 2), "]"}), false, R"("c2VjcmV0")"));
}

std::string interactive_room() {
  const std::string configuration = configuration_json(
      R"([{"user":"owner@x","permissions":[{"dataOwner":{"nodeId":"raw"}}]}])",
      cat({"[", raw_leaf_json("raw", "Raw"), "]"}), cat({"[", enclave_json("sql", 2), "]"}), true);
  // The pin is computed instead of written down, so the commits keep matching the room id if
  // kRoomIdHex changes.
  const std::string initial_pin = hex_encode(initial_history_pin(hex_decode(kRoomIdHex)));
  // Both commits build on the initial state: the second is a merge.
  const std::string first =
      commit_json("c1", kRoomIdHex, initial_pin, sql_node("q1", "raw"), R"(["owner@x","a@x"])");
  // This commit differs from the first in several ways: its node reads "q1", which the first
  // commit adds, it declares "sql" again with protocol 3 instead of 2, and it lists an analyst
  // pair in reverse order. The golden text records what becomes of each.
  const std::string second = commit_json("c2", kRoomIdHex, initial_pin, sql_node("q2", "q1"),
                                         R"(["a@x","owner@x"])", cat({"[", enclave_json("sql", 3), "]"}));
  return interactive_room_json(configuration, cat({"[", first, ",", second, "]"}));
}

std::string every_kind_room() {
  // Each node stands after the nodes it reads: "lite" uses "raw" and "q", "py" uses "tab" and
  // "lite", and "sink" uploads "py" with "raw" as credentials. The Python script sets both
  // resource values and the R script leaves them out, so both forms are covered. The match
  // configuration is JSON inside a JSON string, hence its escaped quotes. There is no "post" node
  // because compiling one is an error.
  const std::string nodes = cat(
      {"[", raw_leaf_json("raw", "Raw"), ",", table_leaf_json("tab", "Table"), ",", sql_node("q", "tab"), ",",
       computation_json(
           "lite", "Lite", "sqlite",
           R"({"staticContentSpecificationId":"static","sqliteSpecificationId":"sql","statement":"S",)"
           R"("dependencies":[{"tableName":"x","nodeId":"raw"},{"tableName":"y","nodeId":"q"}],)"
           R"("enableLogsOnError":true,"enableLogsOnSuccess":false})"),
       ",",
       computation_json(
           "py", "Python", "scripting",
           R"({"staticContentSpecificationId":"static","scriptingSpecificationId":"python","scriptingLanguage":"python",)"
           R"("output":"/output","mainScript":{"name":"main.py","content":"import os"},)"
           R"("additionalScripts":[{"name":"util.py","content":"X = 1"}],"dependencies":["tab","lite"],)"
           R"("enableLogsOnError":true,"enableLogsOnSuccess":false,"minimumContainerMemorySize":4096,)"
           R"("extraChunkCacheSizeToAvailableMemoryRatio":0.25})"),
       ",",
       computation_json(
           "rs", "R", "scripting",
           R"({"staticContentSpecificationId":"static","scriptingSpecificationId":"python","scriptingLanguage":"r",)"
           R"("output":"/output","mainScript":{"name":"main.R","content":"x <- 1"},)"
           R"("additionalScripts":[],"dependencies":["raw"],"enableLogsOnError":false,"enableLogsOnSuccess":false})"),
       ",",
       computation_json(
           "syn", "Synthetic", "syntheticData",
           R"({"staticContentSpecificationId":"static","synthSpecificationId":"synth","columns":[)"
           R"({"index":0,"name":"email","shouldMaskColumn":true,"dataFormat":{"isNullable":false,"dataType":"string"},"maskType":"email"}],)"
           R"("dependency":"tab","outputOriginalDataStatistics":true,"epsilon":0.5,"enableLogsOnError":true,"enableLogsOnSuccess":true})"),
       ",",
       computation_json(
           "sink", "Sink", "s3Sink",
           R"({"specificationId":"s3","endpoint":"https://s3","region":"eu-1","credentialsDependencyId":"raw",)"
           R"("uploadDependencyId":"py","s3Provider":"Aws"})"),
       ",",
       computation_json(
           "m", "Match", "match",
           R"({"staticContentSpecificationId":"static","specificationId":"python","output":"",)"
           R"("dependencies":["raw","tab"],"config":"{\"query\":{\"or\":[{\"==\":[{\"var\":\"a.x\"},{\"var\":\"b.x\"}]}]}}",)"
           R"("enableLogsOnError":false,"enableLogsOnSuccess":true})"),
       "]"});
  // The standard enclaves declare the five specification ids that the nodes above refer to;
  // dropping one from the list would leave a node with an unknown specification.
  return static_room_json(configuration_json(
      R"([{"user":"owner@x","permissions":[{"dataOwner":{"nodeId":"tab"}},{"dataOwner":{"nodeId":"raw"}}]},)"
      R"({"user":"analyst@x","permissions":[{"analyst":{"nodeId":"m"}},{"analyst":{"nodeId":"syn"}},{"analyst":{"nodeId":"sink"}}]}])",
      nodes, standard_enclaves_json(), true));
}

TEST(FamilyV4Golden, Rooms) {
  struct Case {
    std::string file;
    std::string json;
  };
  // Each file belongs to one room; a deliberate change to a room or to the layout printed by dump
  // needs a matching change in its file.
  for (const Case& c : {Case{"data_science/family_v4/v4/static_room.txt", static_room()},
                        Case{"data_science/family_v4/v4/interactive_room.txt", interactive_room()},
                        Case{"data_science/family_v4/v4/every_kind_room.txt", every_kind_room()}}) {
    // The comparison returns an empty text on a match, so on a mismatch the returned text appears
    // in the failure message. EXPECT lets the remaining rooms run after a failure.
    EXPECT_EQ(validation_test::compare_with_golden(c.file, dump(c.json)), "");
  }
}

}  // namespace
}  // namespace pvl::data_science::family_v4::data_science_family_v4_golden_test
