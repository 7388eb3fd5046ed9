#pragma once

// The data-lab document: {"v0": {"features": [...], "provides": {...}, "compute": ...}}.
// `compute` is untagged: a known compute version ({"v0": record} to {"v15": record}) or
// Unknown for every other value (null, an unknown version key, a record that does not
// read, any other JSON value). Unknown never fails the document; it is written back as
// null, and the operations that compile or rewrite the compute refuse it.
//
// All sixteen compute versions carry the same nine-field record; the version index
// (0 for "v0" to 15 for "v15") selects the compiler.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/requirements.h"
#include "json/codec.h"
#include "json/declare.h"
#include "json/shared_records.h"

namespace pvl::data_lab {

inline constexpr std::size_t kComputeVersionCount = 16;
inline constexpr std::array<std::string_view, kComputeVersionCount> kComputeVersionKeys = {
    "v0", "v1", "v2", "v3", "v4", "v5", "v6", "v7", "v8", "v9", "v10", "v11", "v12", "v13", "v14", "v15"};

inline constexpr std::string_view kUnknownComputeMessage =
    "Encountered an unknown compute version that is not known to this version of the compiler";

using EnclaveSpecification = json::EnclaveSpecification;

// The compute record every version shares.
struct DataLabComputeRecord {
  std::string id;
  std::string name;
  std::string publisher_email;
  std::uint64_t num_embeddings = 0;
  json::FormatType matching_id_format = json::FormatType::String;
  std::optional<json::HashingAlgorithm> matching_id_hashing_algorithm;
  std::string authentication_root_certificate_pem;
  EnclaveSpecification driver_enclave_specification;
  EnclaveSpecification python_enclave_specification;
  friend bool operator==(const DataLabComputeRecord&, const DataLabComputeRecord&) = default;
};
PVL_JSON_DECLARE_RECORD(DataLabComputeRecord);

// A known compute: its version index and its record. JSON: {"vN": record}.
struct DataLabCompute {
  std::size_t version = 0;
  DataLabComputeRecord record;
  friend bool operator==(const DataLabCompute&, const DataLabCompute&) = default;
};
PVL_JSON_DECLARE(DataLabCompute);

using DataLabComputeOrUnknown = json::KnownOrUnknown<DataLabCompute>;

struct DataLabV0 {
  std::vector<std::string> features;
  Requirements provides;
  DataLabComputeOrUnknown compute;
  friend bool operator==(const DataLabV0&, const DataLabV0&) = default;
};
PVL_JSON_DECLARE_RECORD(DataLabV0);

// The version-keyed document; "v0" is its only version.
struct DataLab : json::SingleVersion<DataLabV0> {
  using SingleVersion::SingleVersion;
};

// Reads a whole document from JSON text (then only whitespace). Failures are pvl::Error
// with the reader's position, except "invalid type: unit variant, expected newtype
// variant" for the bare string "v0", which has none.
DataLab read_data_lab_json(std::string_view input);

// Compact JSON, fields in declaration order; an Unknown compute is written as null.
std::string write_data_lab_json(const DataLab& data_lab);

// Reads one whole enclave specification (then only whitespace).
EnclaveSpecification read_enclave_specification_json(std::string_view input);

}  // namespace pvl::data_lab
