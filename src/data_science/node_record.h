#pragma once

// The records that wrap a node format's computation kinds, alike in every node format: a
// node is an id, a name and a kind; its kind is "leaf" (the leaf records of node format
// V2) or "computation"; a computation node holds one of the format's computation kinds.
// Each format names its instances with one line (NodeV2, NodeKindV2, ComputationNodeV2;
// ...V6; ...V9), whose names the reading errors show; PVL_DATA_SCIENCE_DEFINE_NODE_FORMAT
// in a .cc file defines their codecs.

#include <cstddef>
#include <string>
#include <variant>

#include "json/declare.h"

namespace pvl::data_science {

template <class ComputationKind>
struct ComputationNodeOf {
  ComputationKind kind;
  friend bool operator==(const ComputationNodeOf&, const ComputationNodeOf&) = default;
};

// "leaf" or "computation".
template <class Leaf, class Computation>
struct NodeKindOf : std::variant<Leaf, Computation> {
  enum Kind : std::size_t { kLeaf = 0, kComputation = 1 };
  using std::variant<Leaf, Computation>::variant;
  friend bool operator==(const NodeKindOf&, const NodeKindOf&) = default;
};

template <class Kind>
struct NodeOfKind {
  std::string id;
  std::string name;
  Kind kind;
  friend bool operator==(const NodeOfKind&, const NodeOfKind&) = default;
};

}  // namespace pvl::data_science

// In the format's namespace, after ComputationNodeKind<F> and the leaf record `Leaf`.
#define PVL_DATA_SCIENCE_NODE_FORMAT(F, Leaf)                                                \
  using ComputationNode##F = ::pvl::data_science::ComputationNodeOf<ComputationNodeKind##F>; \
  using NodeKind##F = ::pvl::data_science::NodeKindOf<Leaf, ComputationNode##F>;             \
  using Node##F = ::pvl::data_science::NodeOfKind<NodeKind##F>;                              \
  PVL_JSON_DECLARE_RECORD(ComputationNode##F);                                               \
  PVL_JSON_DECLARE(NodeKind##F);                                                             \
  PVL_JSON_DECLARE_RECORD(Node##F)

// The codecs of one format's node records (json/record.h and json/enumeration.h included).
#define PVL_DATA_SCIENCE_DEFINE_NODE_FORMAT(F)                                                  \
  PVL_JSON_DEFINE_RECORD(ComputationNode##F, json::required("kind", &ComputationNode##F::kind)) \
  PVL_JSON_DEFINE_ENUM(NodeKind##F, json::newtype("leaf"), json::newtype("computation"))        \
  PVL_JSON_DEFINE_RECORD(Node##F, json::required("id", &Node##F::id),                           \
                         json::required("name", &Node##F::name), json::required("kind", &Node##F::kind))
