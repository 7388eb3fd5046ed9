#pragma once

// Creating a data lab from a versioned creation input ({"v0": record} to
// {"v15": record}). The sixteen input records share one field set that grows by version:
// v0 and v1 have eleven keys, v2 and v3 add "hasSegments", v4 to v6
// "forceSparkValidation" (default false), v7 to v15 "dropInvalidRows" (default true).
// Each version's reader names its own record in its error texts.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "data_lab/document.h"

namespace pvl::data_lab {

struct CreateDataLabComputeInput {
  std::string id;
  std::string name;
  std::string publisher_email;
  bool has_segments = false;  // not part of v0 and v1, which always have segments
  bool has_demographics = false;
  bool has_embeddings = false;
  std::uint64_t num_embeddings = 0;
  json::FormatType matching_id_format = json::FormatType::String;
  std::optional<json::HashingAlgorithm> matching_id_hashing_algorithm;
  std::string authentication_root_certificate_pem;
  EnclaveSpecification driver_enclave_specification;
  EnclaveSpecification python_enclave_specification;
  bool force_spark_validation = false;
  bool drop_invalid_rows = true;
};

struct CreateDataLabCompute {
  std::size_t version = 0;
  CreateDataLabComputeInput input;
};

// Reads a whole creation input (then only whitespace). Failures are pvl::Error with the
// reader's position, except the bare version-key string, which has none.
CreateDataLabCompute read_create_data_lab_compute_json(std::string_view input);

// The new document: features and provided requirements derived from the version and
// the input's switches, and the compute record of the input's version.
DataLab create_data_lab(CreateDataLabCompute create);

// Reads, creates and writes.
std::string create_data_lab_from_json(std::string_view input);

}  // namespace pvl::data_lab
