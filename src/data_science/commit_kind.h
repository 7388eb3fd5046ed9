#pragma once

// The one commit kind of the data-science versions from v6 on, over a node format: a
// node, the users who become its analysts and the enclave specifications that the node
// may need. Each node format names its instance (AddComputationCommitV6, ...V9), and
// their codecs are declared in this namespace, where argument-dependent lookup finds
// them.

#include <string>
#include <variant>
#include <vector>

#include "data_science/enclave_specifications.h"

namespace pvl::data_science {

template <class Node>
struct AddComputationCommitOf {
  Node node;
  std::vector<std::string> analysts;
  std::vector<EnclaveSpecification> enclave_specifications;
  friend bool operator==(const AddComputationCommitOf&, const AddComputationCommitOf&) = default;
};

// "addComputation".
template <class Node>
struct CommitKindOf : std::variant<AddComputationCommitOf<Node>> {
  using std::variant<AddComputationCommitOf<Node>>::variant;
  friend bool operator==(const CommitKindOf&, const CommitKindOf&) = default;
};

}  // namespace pvl::data_science
