/*
 * Turns configuration elements into deterministic text for golden files and gives tests decoded
 * worker configurations and lookups. dump_room writes a header and passes each branch to
 * dump_elements, which picks the static or the container dump by output format. Both dumps
 * re-encode what they decoded and throw when the bytes differ, so the text cannot hide data lost
 * in decoding. compare_with_golden sets the finished text against a stored file, or rewrites that
 * file when the environment asks for it. No state is kept between calls.
 */
#include "element_dump.h"

#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <variant>

#include "common/error.h"
#include "wire/messages/worker_configs.h"
#include "wire/wire.h"

namespace pvl::validation_test {

namespace {

// Inclusive: 512 bytes are still printed in full, 513 become a length and a digest. Changing it
// alters golden files whose content size lies between the old and the new limit.
constexpr std::size_t kShownContentLimit = 512;

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // Reading bytes as unsigned char keeps the shifted value within 0 to 15; a negative char would
  // index before the table. Byte 0xaf gives "af".
  for (const unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += quote(items[i]);
  }
  return out + "]";
}

std::string format_name(std::int32_t format) {
  if (format == wire::ComputeNodeOutputFormat::Raw) return "Raw";
  if (format == wire::ComputeNodeOutputFormat::Zip) return "Zip";
  // A format without a name here still shows its number, so two unknown formats stay distinct in a
  // dump.
  return "format " + std::to_string(format);
}

std::string scope_text(const std::optional<wire::ContainerScope>& scope) {
  if (!scope.has_value()) return "absent";
  if (std::holds_alternative<wire::ContainerScopeAll>(scope->selection)) return "all";
  if (const auto* selected = std::get_if<wire::ContainerScopeList>(&scope->selection)) {
    return "list " + list(selected->entries);
  }
  // A scope that is set but holds neither alternative reads differently from an unset one, so a
  // golden file tells the two apart.
  return "empty";
}

void dump_static(std::ostringstream& out, const wire::ComputeNodeBranch& branch) {
  const auto config = wire::decode_length_delimited<wire::StaticContentConfiguration>(branch.config);
  // Whatever the decoder drops or the encoder writes differently ends in a fault here instead of
  // in a dump that only looks complete.
  if (wire::encode_static_content_configuration_length_delimited(config) != branch.config) {
    throw PVL_FAULT("static content does not re-encode to its bytes");
  }
  const auto* data = std::get_if<wire::StaticContentData>(&config.source);
  if (data == nullptr) throw PVL_FAULT("static content without data");
  if (data->content.size() <= kShownContentLimit) {
    out << "  content: " << quote(data->content) << "\n";
    out << "  config: " << hex(branch.config) << "\n";
  } else {
    out << "  content: " << data->content.size() << " bytes, sha256 " << sha256_hex(data->content) << "\n";
    // The hex form would repeat the long content, so only the size is given; the digest above
    // already changes with the content.
    out << "  config: " << branch.config.size() << " bytes\n";
  }
}

void dump_container(std::ostringstream& out, const wire::ComputeNodeBranch& branch) {
  const auto config = wire::decode_length_delimited<wire::ContainerWorkerConfiguration>(branch.config);
  if (wire::encode_container_worker_configuration_length_delimited(config) != branch.config) {
    throw PVL_FAULT("container configuration does not re-encode to its bytes");
  }
  if (!config.task.has_value()) throw PVL_FAULT("container configuration without task");
  const wire::ContainerTask& task = *config.task;
  out << "  command: " << list(task.command) << "\n";
  out << "  mounts:";
  for (const auto& mount : task.mounts)
    out << " " << quote(mount.path) << " <- " << quote(mount.dependency) << ";";
  out << "\n  output_path: " << quote(task.output_path) << "\n";
  out << "  logs: on_error=" << task.enable_logs_on_error << " on_success=" << task.enable_logs_on_success
      << "\n";
  out << "  memory: "
      << (task.minimum_container_memory_size ? std::to_string(*task.minimum_container_memory_size) : "absent")
      << " ratio: "
      << (task.extra_chunk_cache_size_to_available_memory_ratio
              ? std::to_string(*task.extra_chunk_cache_size_to_available_memory_ratio)
              : "absent")
      << " scope: " << scope_text(task.scope) << "\n";
  // Printed in full whatever its length, so a changed field shows here even if no line above
  // prints it.
  out << "  config: " << hex(branch.config) << "\n";
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // On success EVP_Digest returns 1 and sets size to the bytes written, 32 for SHA-256, so the
  // result has 64 hex digits.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    throw PVL_FAULT("SHA-256 failed");
  }
  return hex(std::string_view(reinterpret_cast<const char*>(digest), size));
}

std::string quote(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "\"";
  // Newline and tab are tested before the range check, or they would come out as \x0a and \x09.
  // Bytes from 0x80 up fall into the hex range, so the result stays on one line of ASCII.
  for (const unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c >= 0x7f) {
      out += "\\x";
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// The result points into the element, so the element must outlive every use of it.
const wire::ComputeNodeBranch& branch_of(const wire::ConfigurationElement& element) {
  const auto* node = std::get_if<wire::ComputeNode>(&element.element);
  if (node == nullptr) throw PVL_FAULT("element is not a compute node");
  const auto* branch = std::get_if<wire::ComputeNodeBranch>(&node->node);
  if (branch == nullptr) throw PVL_FAULT("compute node is not a branch");
  return *branch;
}

std::string static_content_of(const wire::ConfigurationElement& element) {
  const auto config =
      wire::decode_length_delimited<wire::StaticContentConfiguration>(branch_of(element).config);
  const auto* data = std::get_if<wire::StaticContentData>(&config.source);
  if (data == nullptr) throw PVL_FAULT("static content without data");
  return data->content;
}

wire::ContainerTask container_task_of(const wire::ConfigurationElement& element) {
  const auto config =
      wire::decode_length_delimited<wire::ContainerWorkerConfiguration>(branch_of(element).config);
  if (!config.task.has_value()) throw PVL_FAULT("container configuration without task");
  return *config.task;
}

std::string dump_elements(const std::vector<wire::ConfigurationElement>& elements) {
  std::ostringstream out;
  for (const auto& element : elements) {
    out << "element " << quote(element.id) << "\n";
    // An element that is no compute node throws std::bad_variant_access here; a leaf gets past
    // this line and is refused by branch_of.
    const auto& node = std::get<wire::ComputeNode>(element.element);
    out << "  node_name: " << quote(node.node_name) << "\n";
    out << "  rate_limiting: " << (node.rate_limiting.has_value() ? "present" : "absent") << "\n";
    const wire::ComputeNodeBranch& branch = branch_of(element);
    out << "  dependencies: " << list(branch.dependencies) << "\n";
    out << "  output_format: " << format_name(branch.output_format) << "\n";
    out << "  enclave: " << quote(branch.attestation_specification_id) << " protocol "
        << (branch.protocol.has_value() ? std::to_string(branch.protocol->version) : "absent") << "\n";
    // The output format alone picks the decoder: a container configuration under Raw would be read
    // as static content.
    if (branch.output_format == wire::ComputeNodeOutputFormat::Raw) {
      dump_static(out, branch);
    } else {
      dump_container(out, branch);
    }
  }
  return out.str();
}

// The room must have its governance protocol and initial configuration set, since both are
// dereferenced directly.
std::string dump_room(const wire::DataRoom& room) {
  std::ostringstream out;
  // One encoding serves both size and digest, so a change in any encoded field alters the header
  // even if no line below shows it.
  const std::string encoded = wire::encode_length_delimited(room);
  out << "== data_room " << quote(room.id) << " " << quote(room.name) << " description "
      << quote(room.description) << "\n"
      << "governance: " << wire::render_compact(*room.governance_protocol) << "\n"
      << "encoded: " << encoded.size() << " bytes, sha256 " << sha256_hex(encoded) << "\n";
  for (const auto& element : room.initial_configuration->elements) {
    const auto* node = std::get_if<wire::ComputeNode>(&element.element);
    const auto* leaf = node == nullptr ? nullptr : std::get_if<wire::ComputeNodeLeaf>(&node->node);
    if (leaf != nullptr) {
      out << "element " << quote(element.id) << "\n  leaf " << quote(node->node_name)
          << " required=" << leaf->is_required;
      if (node->rate_limiting.has_value()) out << " " << wire::render_compact(*node->rate_limiting);
      out << "\n";
    } else if (node != nullptr && std::holds_alternative<wire::ComputeNodeBranch>(node->node)) {
      out << dump_elements({element});
    } else {
      out << "element " << quote(element.id) << "\n  " << wire::render_compact(element) << "\n";
    }
  }
  return out.str();
}

const wire::ConfigurationElement& element_of(const wire::DataRoom& room, std::string_view id) {
  for (const auto& element : room.initial_configuration->elements) {
    if (element.id == id) return element;
  }
  throw PVL_FAULT("no element " + std::string(id));
}

std::vector<std::string> element_ids(const wire::DataRoom& room) {
  std::vector<std::string> out;
  for (const auto& element : room.initial_configuration->elements) out.push_back(element.id);
  return out;
}

std::string compare_with_golden(std::string_view relative_path, const std::string& actual) {
  const std::string path = std::string(PVL_SOURCE_DIR) + "/tests/golden/" + std::string(relative_path);
  const char* update = std::getenv("PVL_UPDATE_GOLDEN");
  // Only the exact value 1 rewrites the file. The empty result then lets the calling test pass
  // without a comparison.
  if (update != nullptr && std::string_view(update) == "1") {
    std::ofstream(path, std::ios::binary) << actual;
    return {};
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) return "missing golden file " + path;
  const std::string expected((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (expected == actual) return {};
  std::size_t line = 1;
  std::size_t i = 0;
  while (i < expected.size() && i < actual.size() && expected[i] == actual[i]) {
    if (expected[i] == '\n') ++line;
    ++i;
  }
  return path + " differs from line " + std::to_string(line);
}

}  // namespace pvl::validation_test
