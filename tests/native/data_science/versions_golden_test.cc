/*
 * Compiles rooms of v5 to v16 through the version dispatch and compares a text dump of each with
 * its golden file, then upgrades the rooms of v4 to v15 to the last version and compiles them
 * there. A dump follows the compiled output: high-level text, data room, initial elements,
 * commits, then the history pins held by the context. Initial elements and elements added by
 * commits go through the same printing code, so both appear in one form. Which message a worker
 * configuration is decoded as depends on the element id alone, so the table of ids has to stay in
 * step with the ids in the fixture rooms.
 */
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "../validation/element_dump.h"
#include "common/hex.h"
#include "data_science/dispatch.h"
#include "versions_fixtures.h"
#include "wire/messages/compute_sql.h"
#include "wire/messages/worker_configs.h"

namespace pvl::data_science::versions_test::data_science_versions_golden_test {
namespace {

using validation_test::quote;

// The worker configuration of a branch that is neither static content nor a container,
// decoded as the message that element `id` is known to carry; the decoded message must
// re-encode to the very bytes.
template <class Message>
std::string decoded(const std::string& config) {
  const auto message = wire::decode_length_delimited<Message>(config);
  // Decoding without an error does not prove that the message type fits; comparing the bytes also
  // catches content that the decoded message would not reproduce.
  if (wire::encode_length_delimited(message) != config) throw PVL_FAULT("configuration does not re-encode");
  return wire::render_compact(message);
}

std::string worker_configuration(const std::string& id, const std::string& config) {
  // An id without an entry yields the empty string, which sends the caller to the general element
  // dump. Connectors may share a message: "exp" and "gexp" decode as the same type as "sink".
  static const std::map<std::string, std::string (*)(const std::string&), std::less<>> kByElement = {
      {"q", decoded<wire::SqlWorkerConfiguration>},
      {"q1", decoded<wire::SqlWorkerConfiguration>},
      {"q3", decoded<wire::SqlWorkerConfiguration>},
      {"sink", decoded<wire::S3SinkWorkerConfiguration>},
      {"exp", decoded<wire::S3SinkWorkerConfiguration>},
      {"imp", decoded<wire::ImportConnectorWorkerConfiguration>},
      {"ds", decoded<wire::DatasetSinkWorkerConfiguration>},
      {"gimp", decoded<wire::ImportConnectorWorkerConfiguration>},
      {"aimp", decoded<wire::AzureConnectorWorkerConfiguration>},
      {"aexp", decoded<wire::AzureConnectorWorkerConfiguration>},
      {"gexp", decoded<wire::S3SinkWorkerConfiguration>},
  };
  const auto found = kByElement.find(id);
  if (found == kByElement.end()) return "";
  return found->second(config);
}

std::string dump_element(const wire::ConfigurationElement& element) {
  std::ostringstream out;
  // Null for elements that are no compute nodes, such as the participants' permissions; these are
  // rendered whole.
  const auto* node = std::get_if<wire::ComputeNode>(&element.element);
  if (node == nullptr) {
    out << "element " << quote(element.id) << "\n  " << wire::render_compact(element) << "\n";
    return out.str();
  }
  if (const auto* leaf = std::get_if<wire::ComputeNodeLeaf>(&node->node)) {
    out << "element " << quote(element.id) << "\n  leaf " << quote(node->node_name)
        << " required=" << leaf->is_required << "\n";
    return out.str();
  }
  if (std::holds_alternative<wire::ComputeNodeAirlock>(node->node)) {
    out << "element " << quote(element.id) << "\n  " << wire::render_compact(element) << "\n";
    return out.str();
  }
  // Leaves and airlocks have returned by now, so the node is taken to be a branch.
  const auto& branch = validation_test::branch_of(element);
  const std::string worker = worker_configuration(element.id, branch.config);
  if (worker.empty()) return validation_test::dump_elements({element});
  out << "element " << quote(element.id) << "\n  node_name: " << quote(node->node_name)
      << "\n  dependencies:";
  for (const auto& d : branch.dependencies) out << " " << quote(d);
  // The hex pins the exact bytes, while the rendering after it shows which field changed when a
  // golden comparison fails.
  out << "\n  output_format: " << branch.output_format
      << "\n  enclave: " << quote(branch.attestation_specification_id) << " protocol "
      << branch.protocol->version << "\n  config: " << hex_encode(branch.config) << "\n  " << worker << "\n";
  return out.str();
}

// The high-level text, the encoded data room (hex when short, else length and SHA-256)
// with every element, each commit's encoding and rendering, and the history pins of the
// context.
std::string dump(const std::string& document) {
  const CompiledRoom compiled = compile_document(document);
  std::ostringstream out;
  out << "== high_level\n" << compiled.output.high_level << "\n";
  const std::string& encoded = compiled.output.data_room;
  out << "== data_room: " << encoded.size() << " bytes, sha256 " << validation_test::sha256_hex(encoded)
      << "\n";
  // The limit counts bytes before encoding, so up to 4096 hex digits are written. Above it, the
  // size and digest already printed still reveal a change.
  if (encoded.size() <= 2048) out << hex_encode(encoded) << "\n";
  out << "id " << quote(compiled.data_room.id) << " name " << quote(compiled.data_room.name)
      << " governance " << wire::render_compact(*compiled.data_room.governance_protocol) << "\n";
  for (const auto& element : compiled.data_room.initial_configuration->elements) out << dump_element(element);
  for (std::size_t i = 0; i < compiled.commits.size(); ++i) {
    const std::string& commit = compiled.output.commits[i];
    out << "== commit " << i << ": " << commit.size() << " bytes, sha256 "
        << validation_test::sha256_hex(commit) << "\n";
    if (commit.size() <= 2048) out << hex_encode(commit) << "\n";
    // Entry i of the decoded commits belongs to entry i of the encoded ones, so one index serves
    // both.
    const wire::ConfigurationCommit& decoded = compiled.commits[i];
    out << "id " << quote(decoded.id) << " name " << quote(decoded.name) << " room "
        << hex_encode(decoded.data_room_id) << " pin " << hex_encode(decoded.data_room_history_pin) << "\n";
    for (const auto& modification : decoded.modifications) {
      if (const auto* added = std::get_if<wire::AddModification>(&modification.modification)) {
        out << "add " << (added->element.has_value() ? dump_element(*added->element) : "none\n");
      } else {
        out << wire::render_compact(modification) << "\n";
      }
    }
  }
  out << "== context\n";
  // Each version has its own context type; the generic lambda is instantiated for all of them, so
  // each needs the fields used here.
  std::visit(
      [&](const auto& context) {
        out << "interactive=" << context.interactive << " development=" << context.enable_development << "\n";
        for (const auto& applied : context.applied_commits) {
          out << "pin after " << applied.commit->id << ": " << hex_encode(applied.history_pin) << "\n";
        }
      },
      compiled.output.context.value);
  return out.str();
}

TEST(VersionsGolden, StaticInteractiveAndEveryKindRoomOfEachVersion) {
  for (const std::string version :
       {"v5", "v6", "v7", "v8", "v9", "v10", "v11", "v12", "v13", "v14", "v15", "v16"}) {
    SCOPED_TRACE(version);
    const std::string dir = golden_folder(version);
    // An empty result means that the dump matches; otherwise the returned text appears in the test
    // failure.
    EXPECT_EQ(validation_test::compare_with_golden(dir + "static_room.txt",
                                                   dump(room_document(version, small_static_room()))),
              "");
    EXPECT_EQ(validation_test::compare_with_golden(dir + "interactive_room.txt",
                                                   dump(interactive_document(version, true))),
              "");
    EXPECT_EQ(
        validation_test::compare_with_golden(dir + "every_kind_room.txt", dump(every_kind_room(version))),
        "");
  }
}

// The rooms behind the golden files of every older version reach v16 and compile there.
TEST(VersionsGolden, EveryGoldenRoomUpgradesToTheLatestAndCompiles) {
  for (const std::string version :
       {"v4", "v5", "v6", "v7", "v8", "v9", "v10", "v11", "v12", "v13", "v14", "v15"}) {
    SCOPED_TRACE(version);
    for (const std::string& document : {room_document(version, small_static_room()),
                                        interactive_document(version, true), every_kind_room(version)}) {
      const DataScienceDataRoom latest =
          upgrade_versioned_data_science_data_room(read_data_science_data_room_json(document));
      // Indices count from v4 as 0, so v8 is 4, v13 is 9 and v16 is 12.
      ASSERT_EQ(latest.index(), kVersionCount - 1);
      const std::string text = write_data_science_data_room_json(latest);
      // The third commit of the interactive room pins the state after the first, so this compiles
      // only if the upgrade leaves that state's digest unchanged.
      const CompiledRoom compiled = compile_document(text);
      EXPECT_EQ(compiled.output.high_level, text);
      // Only the number of commits is compared, because validation nodes may compile to different
      // bytes in different versions.
      EXPECT_EQ(compiled.commits.size(), compile_document(document).commits.size());
    }
  }
}

}  // namespace
}  // namespace pvl::data_science::versions_test::data_science_versions_golden_test
