#pragma once

// The one description of AddComputationCommitOf's JSON form, named per node format.
// Include only in the .cc file that defines an instance's codec.

#include <string_view>

#include "data_science/commit_kind.h"
#include "json/record.h"

namespace pvl::data_science {

template <class T>
constexpr auto add_computation_commit_record(std::string_view name) {
  return json::record<T>(name, json::required("node", &T::node), json::required("analysts", &T::analysts),
                         json::required("enclaveSpecifications", &T::enclave_specifications));
}

}  // namespace pvl::data_science
