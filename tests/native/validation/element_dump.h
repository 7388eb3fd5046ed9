#pragma once

// A readable, stable dump of configuration elements for golden files: ids, names,
// dependencies, enclave, the decoded worker configuration and its encoded bytes. Long
// static contents (scripts) appear as length and SHA-256 so that editing a script does
// not touch every golden file; short ones (JSON, requirements) appear in full.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire/messages/data_room.h"
#include "wire/messages/worker_configs.h"

namespace pvl::validation_test {

std::string sha256_hex(std::string_view bytes);
// Double-quoted with \" \\ \n \t and \xNN for other bytes outside printable ASCII. (Not named
// `quoted`: an unqualified call with a std::string would pick std::quoted by argument lookup.)
std::string quote(std::string_view text);

std::string dump_elements(const std::vector<wire::ConfigurationElement>& elements);

// A whole room: its header (ids, governance, size and digest of its encoding), then every
// element: branches as dump_elements writes them, leaves in one line (with their rate
// limit when they have one), anything else in the compact rendering.
std::string dump_room(const wire::DataRoom& room);

// The decoded worker configurations of a branch element (PVL_FAULT when the element is
// not a branch of that kind).
std::string static_content_of(const wire::ConfigurationElement& element);
wire::ContainerTask container_task_of(const wire::ConfigurationElement& element);
const wire::ComputeNodeBranch& branch_of(const wire::ConfigurationElement& element);

// Compares `actual` with the golden file tests/golden/<relative_path>; with the
// environment variable PVL_UPDATE_GOLDEN=1 the file is (re)written instead. Returns an
// empty string on a match, else a description of the first difference.
std::string compare_with_golden(std::string_view relative_path, const std::string& actual);

// The element of a room with this id (PVL_FAULT when there is none), and the ids of all
// its elements in order.
const wire::ConfigurationElement& element_of(const wire::DataRoom& room, std::string_view id);
std::vector<std::string> element_ids(const wire::DataRoom& room);

// Stand-in archive lookups for the compilers that place package archives: the bytes of each
// archive are its own asset name, so that rooms can be frozen before the real archives are
// built; or no archive at all.
inline std::optional<std::string_view> named_archives(std::string_view name) {
  return name;
}
inline std::optional<std::string_view> no_archives(std::string_view) {
  return std::nullopt;
}

// A length-delimited AttestationSpecification with an AWS Nitro platform, in Base64.
inline constexpr std::string_view kNitroAttestation = "BxoFEgNwY3I=";

}  // namespace pvl::validation_test
