/*
 * Builds room and commit documents as JSON text for the format versions v4 to v16 and compiles
 * them for tests. Small builders return single nodes, which the room builders join into a
 * configuration; room_document then adds the configuration keys of the version and wraps the room
 * under the version's name. compile_document takes such a text through reading, compiling and
 * decoding. The builders share no changing state, but some rewrite finished JSON by exact text, so
 * key order and spacing in the fixtures matter.
 */
#include "versions_fixtures.h"

#include <string>

#include "common/hex.h"
#include "data_science/family_v4/family_helpers.h"
#include "family_v4_fixtures.h"
#include "wire/wire.h"

namespace pvl::data_science::versions_test {

std::string golden_folder(std::string_view version) {
  // The number is compared, not the text, because "10" sorts before "9" as a string. "v8" gives
  // data_science/family_v4/v8/ and "v14" gives data_science/family_v9/v14/.
  const int number = std::stoi(std::string(version.substr(1)));
  return std::string("data_science/") + (number < 9 ? "family_v4/" : "family_v9/") + std::string(version) +
         "/";
}

using family_v4_test::cat;

namespace {

// Marks the place where room_document inserts the keys of later versions. It includes the closing
// brace, so this key must come last in the configuration text and be false; otherwise nothing is
// replaced and the added keys are silently left out.
constexpr std::string_view kLastV4Key = R"("enableSafePythonWorkerStacktrace":false})";
constexpr std::string_view kRoomIdHex = "d5c1";

// The search resumes behind the inserted text, so a `to` that contains `from` does not loop
// forever. That happens for v4, where room_document adds no keys and replaces the marker with
// itself. `from` must not be empty.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string sql_node(std::string_view id, std::string_view dependency) {
  return family_v4_test::computation_json(
      id, cat({"Query ", id}), "sql",
      cat({R"({"specificationId":"sql","statement":"SELECT * FROM t","privacyFilter":null,)"
           R"("dependencies":[{"tableName":"t","nodeId":")",
           dependency, R"("}]})"}));
}

}  // namespace

// The versions are listed one by one, so a new one has to be added here; until then it gets the
// older node texts and fewer configuration keys, although golden_folder already counts it to
// family_v9 by its number.
bool node_format_v9(std::string_view version) {
  return version == "v9" || version == "v10" || version == "v11" || version == "v12" || version == "v13" ||
         version == "v14" || version == "v15" || version == "v16";
}

// Keys add up with the version, and each brings its leading comma because it follows an existing
// key. v4 gets none, v5 one, v6 and v7 two; from v8 on a third joins if `force_spark` is set.
// Without the flag that key is left out, not written as false, and before v8 the flag has no
// effect.
std::string added_configuration_keys(std::string_view version, bool force_spark) {
  std::string keys;
  if (version != "v4") keys += R"(,"enableAllowEmptyFilesInValidation":true)";
  const bool v9 = node_format_v9(version);
  if (version == "v6" || version == "v7" || version == "v8" || v9) keys += R"(,"enableAirlock":true)";
  if (version == "v8" || v9) keys += force_spark ? R"(,"enableForceSparkValidation":true)" : "";
  return keys;
}

std::string room_document(std::string_view version, std::string_view room, bool force_spark) {
  const std::string last = cat(
      {R"("enableSafePythonWorkerStacktrace":false)", added_configuration_keys(version, force_spark), "}"});
  return cat({R"({")", version, R"(":)", replace_all(std::string(room), kLastV4Key, last), "}"});
}

std::string commit_document(std::string_view version, std::string_view commit) {
  return cat({R"({")", version, R"(":)", commit, "}"});
}

std::string preview_json(std::string_view id, std::string_view dependency, unsigned quota) {
  return family_v4_test::computation_json(
      id, cat({"Preview ", id}), "preview",
      cat({R"({"dependency":")", dependency, R"(","quotaBytes":)", std::to_string(quota), "}"}));
}

std::string import_connector_json(std::string_view id, std::string_view bucket, std::string_view region,
                                  std::string_view credentials) {
  return family_v4_test::computation_json(
      id, cat({"Import ", id}), "importConnector",
      cat({R"({"kind":{"aws":{"objectKey":"data.csv","bucket":")", bucket, R"(","region":")", region,
           R"("}},"credentialsDependency":")", credentials, R"(","specificationId":"s3"})"}));
}

// The credentials are a plain string here. From v9 on every_kind_room rewrites them by matching
// this node's text from "credentialsDependency" up to "dependency", so the order of these keys
// must be kept in step with that pattern.
std::string export_connector_json(std::string_view id, std::string_view bucket, std::string_view region,
                                  std::string_view credentials, std::string_view exported) {
  return family_v4_test::computation_json(
      id, cat({"Export ", id}), "exportConnector",
      cat({R"({"kind":{"aws":{"objectKey":"out/result.csv","bucket":")", bucket, R"(","region":")", region,
           R"("}},"credentialsDependency":")", credentials, R"(","specificationId":"s3",)",
           R"("dependency":{"name":")", exported, R"(","exportType":{"zipSingleFile":"result.csv"}}})"}));
}

// Two files are selected, so the v14 rule that names a single file after the dataset does not
// apply.
std::string dataset_sink_json(std::string_view id, std::string_view input, std::string_view key) {
  return family_v4_test::computation_json(
      id, cat({"Sink ", id}), "datasetSink",
      cat({R"({"input":{"dependency":")", input,
           R"(","datasetName":"results","inputDataType":{"zip":{"files":["a.csv","b.csv"]}}},)"
           R"("encryptionKeyDependency":{"dependency":")",
           key, R"(","isKeyHexEncoded":true},"specificationId":"s3","datasetImportId":null})"}));
}

// Inside the raw literal \n stays a backslash and an n, which the JSON reader turns into a line
// break. The memory size is 2^33 and does not fit into 32 bits.
std::string environment_json(std::string_view id) {
  return family_v4_test::computation_json(
      id, cat({"Environment ", id}), "environment",
      R"({"kind":{"python":{"staticContentSpecificationId":"static","scriptingSpecificationId":"python",)"
      R"("requirementsTxtContent":"pandas==2.2.2\nnumpy\n","minimumContainerMemorySize":8589934592}}})");
}

// Errors of reading, compiling or decoding are not caught, so tests can check them. The decoded
// commits keep the order of `output.commits`, and the encoded bytes stay available in `output`.
CompiledRoom compile_document(std::string_view document) {
  CompiledRoom out;
  out.output = compile_versioned_data_science_data_room(read_data_science_data_room_json(document));
  out.data_room = wire::decode_length_delimited<wire::DataRoom>(out.output.data_room);
  for (const std::string& commit : out.output.commits) {
    out.commits.push_back(wire::decode_length_delimited<wire::ConfigurationCommit>(commit));
  }
  return out;
}

// Returns the bare room without version or added keys; it still has to go through room_document
// before it can be compiled.
std::string small_static_room() {
  return family_v4_test::static_room_json(family_v4_test::configuration_json(
      R"([{"user":"owner@x","permissions":[{"dataOwner":{"nodeId":"raw"}}]},)"
      R"({"user":"analyst@x","permissions":[{"analyst":{"nodeId":"q"}},{"manager":{}}]}])",
      cat({"[", family_v4_test::raw_leaf_json("raw", "Raw"), ",", sql_node("q", "raw"), "]"}),
      cat({"[", family_v4_test::enclave_json("sql", 2), "]"}), false, R"("c2VjcmV0")"));
}

// The node list and the analyst's permissions grow as open JSON text: the base kinds, then
// previews, connectors and dataset sinks from v6, then the v9 forms. The list's bracket is closed
// after the last addition, so new nodes go before that point and start with a comma.
std::string every_kind_room(std::string_view version) {
  std::string nodes = cat(
      {"[", family_v4_test::raw_leaf_json("raw", "Raw"), ",", family_v4_test::table_leaf_json("tab", "Table"),
       ",", sql_node("q", "tab"), ",",
       family_v4_test::computation_json(
           "lite", "Lite", "sqlite",
           R"({"staticContentSpecificationId":"static","sqliteSpecificationId":"sql","statement":"S",)"
           R"("dependencies":[{"tableName":"x","nodeId":"raw"},{"tableName":"y","nodeId":"q"}],)"
           R"("enableLogsOnError":true,"enableLogsOnSuccess":false})"),
       ",",
       family_v4_test::computation_json(
           "py", "Python", "scripting",
           R"({"staticContentSpecificationId":"static","scriptingSpecificationId":"python","scriptingLanguage":"python",)"
           R"("output":"/output","mainScript":{"name":"main.py","content":"import os"},)"
           R"("additionalScripts":[{"name":"util.py","content":"X = 1"}],"dependencies":["tab","lite"],)"
           R"("enableLogsOnError":true,"enableLogsOnSuccess":false,"minimumContainerMemorySize":4096,)"
           R"("extraChunkCacheSizeToAvailableMemoryRatio":0.25})"),
       ",",
       family_v4_test::computation_json(
           "syn", "Synthetic", "syntheticData",
           R"({"staticContentSpecificationId":"static","synthSpecificationId":"synth","columns":[)"
           R"({"index":0,"name":"email","shouldMaskColumn":true,"dataFormat":{"isNullable":false,"dataType":"string"},"maskType":"email"}],)"
           R"("dependency":"tab","outputOriginalDataStatistics":true,"epsilon":0.5,"enableLogsOnError":true,"enableLogsOnSuccess":true})"),
       ",",
       family_v4_test::computation_json(
           "sink", "Sink", "s3Sink",
           R"({"specificationId":"s3","endpoint":"https://s3","region":"eu-1","credentialsDependencyId":"raw",)"
           R"("uploadDependencyId":"py","s3Provider":"Aws"})"),
       ",",
       family_v4_test::computation_json(
           "m", "Match", "match",
           R"({"staticContentSpecificationId":"static","specificationId":"python","output":"",)"
           R"("dependencies":["raw","tab"],"config":"{\"query\":{\"or\":[{\"==\":[{\"var\":\"a.x\"},{\"var\":\"b.x\"}]}]}}",)"
           R"("enableLogsOnError":false,"enableLogsOnSuccess":true})")});
  std::string analysts =
      R"({"analyst":{"nodeId":"m"}},{"analyst":{"nodeId":"syn"}},{"analyst":{"nodeId":"sink"}})";
  if (version != "v4" && version != "v5") {
    nodes += cat({",", preview_json("pre", "q", 4096), ",",
                  import_connector_json("imp", "imports", "eu-central-1", "raw"), ",",
                  export_connector_json("exp", "exports.example", "us-east-1", "raw", "py"), ",",
                  dataset_sink_json("ds", "py", "raw")});
    analysts += R"(,{"analyst":{"nodeId":"pre"}},{"analyst":{"nodeId":"imp"}},{"analyst":{"nodeId":"exp"}},)"
                R"({"analyst":{"nodeId":"ds"}})";
  }
  if (node_format_v9(version)) {
    // Node format V9: the Python script runs in the room's own environment, the export
    // names its credentials as a user node, and the other stores and the environment
    // kind join.
    nodes = replace_all(nodes, R"("scriptingLanguage":"python")",
                        R"("scriptingLanguage":{"python":{"customVirtualEnvironmentId":"env"}})");
    // The pattern runs on to "dependency", a key that directly follows in the export but not in
    // the imports, so the imports keep their credentials as a string. It has to come after the
    // block above, which adds the export.
    nodes = replace_all(nodes, R"("credentialsDependency":"raw","specificationId":"s3","dependency")",
                        R"("credentialsDependency":{"user":"raw"},"specificationId":"s3","dependency")");
    // "py" already refers to "env", which is defined later in the list. Together with "exp" the
    // new exports cover the types zipSingleFile, raw and zipAllFiles, and "gexp" gives its
    // credentials as a bare string beside the user form of the others.
    nodes += cat(
        {",", environment_json("env"), ",",
         family_v4_test::computation_json(
             "gimp", "Import GCS", "importConnector",
             R"({"kind":{"gcs":{"objectKey":"in.csv","bucket":"gcs_in"}},"credentialsDependency":"tab",)"
             R"("specificationId":"s3"})"),
         ",",
         family_v4_test::computation_json(
             "aimp", "Import Azure", "importConnector",
             R"({"kind":{"azure":[]},"credentialsDependency":"raw","specificationId":"s3"})"),
         ",",
         family_v4_test::computation_json(
             "aexp", "Export Azure", "exportConnector",
             R"({"kind":{"azure":[]},"credentialsDependency":{"user":"raw"},"specificationId":"s3",)"
             R"("dependency":{"name":"q","exportType":{"raw":[]}}})"),
         ",",
         family_v4_test::computation_json(
             "gexp", "Export GCS", "exportConnector",
             R"({"kind":{"gcs":{"objectKey":null,"bucket":"gcs_out"}},"credentialsDependency":"rezozezDsp",)"
             R"("specificationId":"s3","dependency":{"name":"tab","exportType":{"zipAllFiles":[]}}})")});
    // "gimp", "aimp" and "gexp" get no permission, so the room also holds nodes that no user is
    // granted.
    analysts += R"(,{"analyst":{"nodeId":"env"}},{"analyst":{"nodeId":"aexp"}})";
  }
  nodes += "]";
  return room_document(
      version,
      family_v4_test::static_room_json(family_v4_test::configuration_json(
          cat({R"([{"user":"owner@x","permissions":[{"dataOwner":{"nodeId":"tab"}},{"analyst":{"nodeId":"q"}},)"
               R"({"dataOwner":{"nodeId":"raw"}}]},{"user":"analyst@x","permissions":[)",
               analysts, "]}]"}),
          nodes, family_v4_test::standard_enclaves_json(), true)),
      true);
}

// Builds an interactive room with three commits. "c1" and "c2" both name the initial history pin,
// while "c3" names the pin reached after "c1", which is known only once a room with that commit
// has been compiled; hence the compilation in the middle.
std::string interactive_document(std::string_view version, bool force_spark) {
  const std::string configuration = family_v4_test::configuration_json(
      R"([{"user":"owner@x","permissions":[{"dataOwner":{"nodeId":"raw"}}]}])",
      cat({"[", family_v4_test::raw_leaf_json("raw", "Raw"), "]"}), family_v4_test::standard_enclaves_json(),
      false);
  const std::string initial_pin = hex_encode(family_v4::initial_history_pin(hex_decode(kRoomIdHex)));
  const std::string first = family_v4_test::commit_json("c1", kRoomIdHex, initial_pin, sql_node("q1", "raw"),
                                                        R"(["owner@x","a@x"])");
  const std::string second = family_v4_test::commit_json(
      "c2", kRoomIdHex, initial_pin, family_v4_test::table_leaf_json("t2", "Table 2"), R"(["a@x","owner@x"])",
      cat({"[", family_v4_test::enclave_json("sql", 7), "]"}));
  // Uses the same version, configuration and flag as the final document, so that the pin belongs
  // to the room being built.
  const CompiledRoom after_first = compile_document(room_document(
      version, family_v4_test::interactive_room_json(configuration, cat({"[", first, "]"})), force_spark));
  const auto& pins = after_first.output.context;
  // The context is a variant, and the generic lambda reads the pin from whichever type it holds.
  // back() is "c1", the one commit of this room.
  const std::string first_pin = std::visit(
      [](const auto& context) { return hex_encode(context.applied_commits.back().history_pin); }, pins.value);
  // "q3" reads "q1", a node that "c1" adds, so this commit builds on the first one.
  const std::string third =
      family_v4_test::commit_json("c3", kRoomIdHex, first_pin, sql_node("q3", "q1"), R"(["b@x"])");
  return room_document(
      version,
      family_v4_test::interactive_room_json(configuration, cat({"[", first, ",", second, ",", third, "]"})),
      force_spark);
}

}  // namespace pvl::data_science::versions_test
