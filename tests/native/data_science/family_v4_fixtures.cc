/*
 * Builds the JSON texts of small rooms by pasting caller-supplied fragments into fixed templates.
 * The builders nest: callers join node and enclave texts into arrays, configuration_json wraps
 * those arrays, and a room builder wraps the configuration. Nothing is escaped or checked while a
 * text is built, so a malformed fragment goes unnoticed until a reader parses the result. The
 * functions share no state and may be called in any order.
 */
#include "family_v4_fixtures.h"

#include <initializer_list>

#include "../validation/element_dump.h"
#include "json/document.h"

namespace pvl::data_science::family_v4_test {

// The views need to live only for the call. Temporaries such as std::string(id) in the argument
// list do, because they last until the end of the full expression, and the returned string owns
// its characters.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (const std::string_view part : parts) out.append(part);
  return out;
}

// The id goes between quotes as it stands, so it must not contain a quote or a backslash.
std::string enclave_json(std::string_view id, unsigned protocol) {
  return cat({R"({"id":")", std::string(id), R"(","attestationProtoBase64":")", std::string(kAttestation),
              R"(","workerProtocol":)", std::to_string(protocol), "}"});
}

std::string standard_enclaves_json() {
  return cat({"[", enclave_json("static", 1), ",", enclave_json("sql", 2), ",", enclave_json("python", 3),
              ",", enclave_json("synth", 4), ",", enclave_json("s3", 5), "]"});
}

std::string raw_leaf_json(std::string_view id, std::string_view name, bool required) {
  return cat({R"({"id":")", std::string(id), R"(","name":")", std::string(name),
              R"(","kind":{"leaf":{"isRequired":)", (required ? "true" : "false"),
              R"(,"kind":{"raw":{}}}}})"});
}

// The leaf is fixed as not required. Both specification ids end up in validationNode, so a test
// can name an undeclared one to see whether it is looked up.
std::string table_leaf_json(std::string_view id, std::string_view name, std::string_view python,
                            std::string_view static_content) {
  return cat(
      {R"({"id":")", std::string(id), R"(","name":")", std::string(name),
       R"(","kind":{"leaf":{"isRequired":false,"kind":{"table":{"columns":[{"name":"email","dataFormat":)"
       R"({"isNullable":false,"dataType":"string"},"validation":{"formatType":"STRING","allowNull":false}}],)"
       R"("validationNode":{"staticContentSpecificationId":")",
       std::string(static_content), R"(","pythonSpecificationId":")", std::string(python),
       R"(","validation":{}}}}}}})"});
}

// The kind becomes a key and the record its value: "sql" with {"a":1} ends in
// "kind":{"computation":{"kind":{"sql":{"a":1}}}}. The record is pasted without quotes and must be
// a complete JSON value.
std::string computation_json(std::string_view id, std::string_view name, std::string_view kind,
                             std::string_view record) {
  return cat({R"({"id":")", std::string(id), R"(","name":")", std::string(name),
              R"(","kind":{"computation":{"kind":{")", std::string(kind), R"(":)", std::string(record),
              "}}}}"});
}

std::string configuration_json(std::string_view participants, std::string_view nodes,
                               std::string_view enclaves, bool development, std::string_view dcr_secret) {
  // The secret is pasted without quotes so that the default null stays a JSON null; a caller that
  // wants a string must include the quotes in the argument.
  return cat(
      {R"({"id":"room-1","title":"Room One","description":"A test room","participants":)",
       std::string(participants), R"(,"nodes":)", std::string(nodes), R"(,"enableDevelopment":)",
       (development ? "true" : "false"), R"(,"enclaveRootCertificatePem":"PEM","enclaveSpecifications":)",
       std::string(enclaves), R"(,"dcrSecretIdBase64":)", std::string(dcr_secret),
       R"(,"enableServersideWasmValidation":false,"enableTestDatasets":false,"enablePostWorker":false,)"
       R"("enableSqliteWorker":false,"enableSafePythonWorkerStacktrace":false})"});
}

std::string static_room_json(std::string_view configuration) {
  return cat({R"({"static":)", std::string(configuration), "}"});
}

std::string interactive_room_json(std::string_view configuration, std::string_view commits) {
  return cat({R"({"interactive":{"initialConfiguration":)", std::string(configuration), R"(,"commits":)",
              std::string(commits), R"(,"enableAutomergeFeature":false}})"});
}

std::string commit_json(std::string_view id, std::string_view room_id_hex, std::string_view pin_hex,
                        std::string_view node, std::string_view analysts, std::string_view enclaves) {
  // The commit's name is derived from its id, so "c1" is named "Commit c1". The node, analysts and
  // enclaves are pasted as raw JSON: one object and two arrays.
  return cat({R"({"id":")", std::string(id), R"(","name":"Commit )", std::string(id),
              R"(","enclaveDataRoomId":")", std::string(room_id_hex), R"(","historyPin":")",
              std::string(pin_hex), R"(","kind":{"addComputation":{"node":)", std::string(node),
              R"(,"analysts":)", std::string(analysts), R"(,"enclaveSpecifications":)", std::string(enclaves),
              "}}}"});
}

DataScienceDataRoomV4 read_room(std::string_view json) {
  return json::from_text<DataScienceDataRoomV4>(json);
}

DataScienceCommitV4 read_commit(std::string_view json) {
  return json::from_text<DataScienceCommitV4>(json);
}

family_v4::NodeV2 read_node(std::string_view json) {
  return json::from_text<family_v4::NodeV2>(json);
}

std::string sha256_hex_of(std::string_view bytes) {
  return validation_test::sha256_hex(bytes);
}

}  // namespace pvl::data_science::family_v4_test
