#pragma once

// Configuration commits of the data-room API: the changes that an interactive data room
// goes through. The history pin digests commit bodies (encode / encode_into without a
// length prefix), so the body layout is part of every pin.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "wire/messages/data_room.h"
#include "wire/wire.h"

namespace pvl::wire {

struct AddModification {
  std::optional<ConfigurationElement> element;
};

struct ChangeModification {
  // Its id names the element that it replaces.
  std::optional<ConfigurationElement> element;
};

struct DeleteModification {
  std::string id;
};

struct ConfigurationModification {
  std::variant<std::monostate, AddModification, ChangeModification, DeleteModification> modification;
};

struct ConfigurationCommit {
  std::string id;
  std::string name;
  std::string data_room_id;
  std::string data_room_history_pin;
  std::vector<ConfigurationModification> modifications;
};

PVL_WIRE_MESSAGE(AddModification);
PVL_WIRE_MESSAGE(ChangeModification);
PVL_WIRE_MESSAGE(DeleteModification);
PVL_WIRE_MESSAGE(ConfigurationModification);
PVL_WIRE_MESSAGE(ConfigurationCommit);

inline std::string encode_configuration_commit_length_delimited(const ConfigurationCommit& commit) {
  return encode_length_delimited(commit);
}
// Appends the body alone (no length prefix) to `out`.
inline void encode_configuration_commit_raw(const ConfigurationCommit& commit, std::string& out) {
  encode_into(out, commit);
}
inline std::size_t configuration_commit_encoded_len(const ConfigurationCommit& commit) {
  return encoded_size(commit);
}
inline bool configuration_commit_eq(const ConfigurationCommit& a, const ConfigurationCommit& b) {
  return a == b;
}
inline bool configuration_modifications_eq(const std::vector<ConfigurationModification>& a,
                                           const std::vector<ConfigurationModification>& b) {
  return a == b;
}
inline ConfigurationCommit clone_configuration_commit(const ConfigurationCommit& commit) {
  return commit;
}

}  // namespace pvl::wire
