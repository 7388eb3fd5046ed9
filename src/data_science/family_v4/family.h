#pragma once

// The room compile, commit compile and verifications of every data-science version (v4
// to v16), written once over a version's traits, which version_compile.cc generates from
// the version's row (profiles.h):
//
//   struct Traits {
//     static constexpr const DataScienceProfile& profile = kV4;
//     using Configuration, Room, Interactive, Commit, Context, AppliedCommit, Node, Directory;
//     static void compile_node(const Node&, Elements&, const NodeCompileEnvironment&);
//     // The specificationId of a Snowflake import; nullptr for any other node.
//     static const std::string* snowflake_import_specification(const Node&);
//   };
//
// Of the row, this file reads force_spark and validation_permissions; the node compilers
// read the rest (family_v4/profile.h lists where). Include only in version_compile.cc.

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/compile_error.h"
#include "data_science/enclave_specifications.h"
#include "data_science/family_v4/family_helpers.h"
#include "data_science/family_v4/node_compiler.h"
#include "data_science/family_v4/participant_permissions.h"
#include "data_science/family_v4/results.h"
#include "data_science/participants.h"
#include "data_science/verification_error.h"
#include "wire/messages/commit.h"
#include "wire/messages/data_room.h"

namespace pvl::data_science::family_v4::family {

template <class T>
struct CompiledConfiguration {
  wire::DataRoom data_room;
  typename T::Context context;
};

template <class T>
struct CompiledRoom {
  wire::DataRoom data_room;
  std::vector<wire::ConfigurationCommit> commits;  // with CommitsAs::Messages
  std::vector<std::string> encoded_commits;        // with CommitsAs::Encoded
  typename T::Context context;
};

template <class T>
struct CompiledCommit {
  wire::ConfigurationCommit configuration_commit;  // without modifications with CommitsAs::Encoded
  std::string encoded;  // configuration_commit, length-delimited; encoded once for its pin and its caller
  typename T::Context context;
};

// The force-spark option of the validation nodes of a configuration's own nodes. Nodes
// that commits add compile with it off in every version.
template <class T>
bool configuration_force_spark(const typename T::Configuration& configuration) {
  if constexpr (T::profile.force_spark == ForceSparkSource::Configuration) {
    return configuration.enable_force_spark_validation;
  } else {
    return false;
  }
}

// A configuration's nodes in list order, each held as the context holds it.
template <class T>
using NodeList = std::vector<std::shared_ptr<const typename T::Node>>;

template <class T>
NodeList<T> copied_nodes(const std::vector<typename T::Node>& nodes) {
  NodeList<T> out;
  out.reserve(nodes.size());
  for (const auto& node : nodes) out.push_back(std::make_shared<const typename T::Node>(node));
  return out;
}

// The nodes of a configuration held in shared storage, each pointing into it: the storage
// lives as long as any of them, and no node is copied or moved.
template <class T, class Owner>
NodeList<T> shared_nodes(const std::shared_ptr<Owner>& owner, const std::vector<typename T::Node>& nodes) {
  NodeList<T> out;
  out.reserve(nodes.size());
  for (const auto& node : nodes) out.emplace_back(owner, &node);
  return out;
}

// Elements in this order: attestation specifications, every node's elements, the
// authentication method, one user permission per participant. `nodes` are the
// configuration's nodes, in list order; the configuration's own list is not read.
template <class T>
CompiledConfiguration<T> compile_configuration(const typename T::Configuration& configuration,
                                               NodeList<T> nodes, bool interactive) {
  typename T::Context context;
  {
    std::vector<std::pair<std::string, std::shared_ptr<const typename T::Node>>> by_id;
    by_id.reserve(nodes.size());
    for (const auto& node : nodes) {
      by_id.emplace_back(node->id, node);
      // The first import in list order builds the room's Snowflake environment, whatever
      // node a later one of the same id leaves in the map.
      const std::string* specification = T::snowflake_import_specification(*node);
      if (specification != nullptr && !context.snowflake_environment.has_value()) {
        context.snowflake_environment = *specification;
      }
    }
    context.nodes = decltype(context.nodes)::from_entries(std::move(by_id));
  }
  const typename T::Directory directory(context.nodes);

  std::vector<wire::ConfigurationElement> elements;
  // Most nodes compile to one to three elements (a table to about eight); a room that
  // needs more grows the list a few times rather than once per doubling from one. Room
  // reserved but never written costs address space, not memory, while each growth moves
  // every element compiled so far.
  elements.reserve(configuration.enclave_specifications.size() + 3 * configuration.nodes.size() +
                   configuration.participants.size() + 1);
  for (const EnclaveSpecification& specification : configuration.enclave_specifications) {
    decode_enclave_specification(specification, elements, context.enclave_specifications);
  }
  validation::ElementIdIndex element_ids;
  const NodeCompileEnvironment env{.profile = T::profile,
                                   .protocols = context.enclave_specifications,
                                   .directory = directory,
                                   .force_spark = configuration_force_spark<T>(configuration),
                                   .element_ids = &element_ids,
                                   .snowflake_environment = context.snowflake_environment.has_value()
                                                                ? &*context.snowflake_environment
                                                                : nullptr};
  // After the nodes: the authentication method and one permission per participant.
  const std::size_t tail = 1 + configuration.participants.size();
  const std::size_t leading = elements.size();
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    reserve_for_nodes(elements, leading, i, nodes.size() - i, tail);
    element_ids.extend(elements);
    T::compile_node(*nodes[i], elements, env);
  }
  reserve_for_nodes(elements, leading, nodes.size(), 0, tail);
  elements.push_back(authentication_method_element(configuration.enclave_root_certificate_pem,
                                                   configuration.dcr_secret_id_base64));
  for (const Participant& participant : configuration.participants) {
    compile_participant_permissions(
        participant, default_participant_permissions(configuration.enable_development, interactive), elements,
        directory, T::profile.validation_permissions);
  }

  for (const Participant& participant : configuration.participants) {
    add_configuration_participant(context, participant);
  }
  context.enable_development = configuration.enable_development;
  context.interactive = interactive;
  return CompiledConfiguration<T>{
      .data_room =
          wire::DataRoom{
              .id = configuration.id,
              .name = configuration.title,
              .description = configuration.description,
              .governance_protocol = governance_protocol(interactive),
              .initial_configuration = wire::DataRoomConfiguration{.elements = std::move(elements)},
          },
      .context = std::move(context),
  };
}

// Compiles `kept` against `context`. The context keeps the commit as given, and its node
// stands in `nodes` as part of it. A room compile passes `index_now` false and indexes
// its commits at its end.
template <class T>
CompiledCommit<T> compile_commit(std::shared_ptr<const typename T::Commit> kept, typename T::Context context,
                                 CommitsAs commits_as = CommitsAs::Messages, bool index_now = true) {
  const typename T::Commit& commit = *kept;
  const auto& addition = std::get<0>(commit.kind);
  const auto& node = addition.node;

  const std::string room_id =
      decode_commit_hex(commit.enclave_data_room_id, "Failed to decode enclave_data_room_id: ");
  const std::string pin = decode_commit_hex(commit.history_pin, "Failed to decode history_pin: ");
  // A context that holds applied commits belongs to one room: a commit naming another
  // room has no history in it (its initial pin would otherwise be accepted as a merge).
  if (!context.applied_commits.empty() && context.room_id != room_id) {
    throw CompileError(std::string(kUnknownHistoryMessage));
  }
  const std::optional<PinnedState> found = find_history_pin(context, pin, room_id);
  if (!found.has_value()) throw CompileError(std::string(kUnknownHistoryMessage));
  const PinnedState pinned = *found;

  if (!context.nodes.emplace_shared(node.id, std::shared_ptr<const typename T::Node>(kept, &node))) {
    if (!pinned.latest) throw CompileError(std::string(kMergeConflictMessage));
    throw CompileError("Node with id " + node.id + " already exists");
  }

  std::vector<wire::ConfigurationElement> added;
  std::vector<wire::ConfigurationElement> changed;
  for (const EnclaveSpecification& specification : addition.enclave_specifications) {
    decode_enclave_specification(specification, added, context.enclave_specifications);
  }
  const typename T::Directory directory(context.nodes);
  const NodeCompileEnvironment env{.profile = T::profile,
                                   .protocols = context.enclave_specifications,
                                   .directory = directory,
                                   .force_spark = false,
                                   .element_ids = nullptr,
                                   .snowflake_environment = context.snowflake_environment.has_value()
                                                                ? &*context.snowflake_environment
                                                                : nullptr};
  T::compile_node(node, added, env);
  // The room's first import has built the environment that later ones share.
  if (const std::string* specification = T::snowflake_import_specification(node);
      specification != nullptr && !context.snowflake_environment.has_value()) {
    context.snowflake_environment = *specification;
  }
  const bool as_messages = commits_as == CommitsAs::Messages;
  CommitEncoding encoding;  // with CommitsAs::Encoded; then `added` and `changed` stay empty
  if (!as_messages) {
    for (wire::ConfigurationElement& element : added) encoding.add(std::move(element));
    added.clear();
  }

  for (const std::string& user : addition.analysts) {
    const ParticipantPermission granted = AnalystPermission{.node_id = node.id};
    const GrantedParticipant now = grant_permission(context, user, granted);
    // The element lists the user's permissions at the state the commit was written
    // against, with the new one: the whole record now held (new user or latest pin), the
    // record at the pinned state and the grant, or the grant alone for a user who joined
    // after that state.
    std::shared_ptr<const SharedParticipant> then;
    std::vector<wire::ConfigurationElement>* list = &changed;
    if (!now.existed) {
      then = now.record;
      list = &added;
    } else if (pinned.latest) {
      then = now.record;
    } else if ((then = participant_at_state(context, pinned.position, user)) == nullptr) {
      list = &added;
    }
    const bool with_grant = now.existed && !pinned.latest;
    ParticipantPermissionsBuilder builder(
        default_participant_permissions(context.enable_development, context.interactive), directory,
        T::profile.validation_permissions, (then == nullptr ? 0 : then->permissions.size()) + 1);
    if (then != nullptr) then->permissions.for_each([&](const ParticipantPermission& p) { builder.add(p); });
    if (with_grant) builder.add(granted);
    builder.append_element(user, *list);
    if (!as_messages) {
      wire::ConfigurationElement element = std::move(list->back());
      list->pop_back();
      if (list == &added) {
        encoding.add(std::move(element));
      } else {
        encoding.change(std::move(element));
      }
    }
  }

  wire::ConfigurationCommit configuration_commit{
      .id = commit.id,
      .name = commit.name,
      .data_room_id = room_id,
      .data_room_history_pin = pin,
      .modifications = commit_modifications(std::move(added), std::move(changed)),
  };
  std::string encoded = as_messages ? wire::encode_configuration_commit_length_delimited(configuration_commit)
                                    : encoding.finish(configuration_commit);
  record_applied_commit(context, room_id, kept, encoded);
  if (index_now) index_applied_commits(context);
  return CompiledCommit<T>{.configuration_commit = std::move(configuration_commit),
                           .encoded = std::move(encoded),
                           .context = std::move(context)};
}

// The configuration of a static room, or the initial one of an interactive room.
template <class T, class Room>
auto& configuration_of(Room& room) {
  if (auto* configuration = std::get_if<typename T::Configuration>(&room)) return *configuration;
  return std::get<typename T::Interactive>(room).initial_configuration;
}

// The same for a commit that the context keeps as a copy.
template <class T>
CompiledCommit<T> compile_commit(const typename T::Commit& commit, typename T::Context context) {
  return compile_commit<T>(std::make_shared<const typename T::Commit>(commit), std::move(context));
}

// Takes each commit message of a room compile, with its position, instead of the result.
using CommitVisitor = std::function<void(std::size_t, wire::ConfigurationCommit)>;

// Compiles `room`, whose configuration's nodes are given as `nodes`. The context holds
// each commit as a copy, or, with `owner` (which holds `room`), as a pointer into it.
// With `each_commit` (and CommitsAs::Messages), each commit message goes to it as soon
// as it is compiled instead of into the result.
template <class T>
CompiledRoom<T> compile_room_with(const typename T::Room& room, NodeList<T> nodes,
                                  CommitsAs commits_as = CommitsAs::Messages,
                                  const std::shared_ptr<const void>& owner = nullptr,
                                  const CommitVisitor* each_commit = nullptr) {
  if (const auto* configuration = std::get_if<typename T::Configuration>(&room)) {
    CompiledConfiguration<T> compiled = compile_configuration<T>(*configuration, std::move(nodes), false);
    return CompiledRoom<T>{
        .data_room = std::move(compiled.data_room), .commits = {}, .encoded_commits = {}, .context = std::move(compiled.context)};
  }
  const auto& interactive = std::get<typename T::Interactive>(room);
  CompiledConfiguration<T> compiled =
      compile_configuration<T>(interactive.initial_configuration, std::move(nodes), true);
  CompiledRoom<T> out{
      .data_room = std::move(compiled.data_room), .commits = {}, .encoded_commits = {}, .context = std::move(compiled.context)};
  const bool as_messages = commits_as == CommitsAs::Messages;
  if (as_messages) {
    out.commits.reserve(interactive.commits.size());
  } else {
    out.encoded_commits.reserve(interactive.commits.size());
  }
  std::size_t position = 0;
  for (const auto& commit : interactive.commits) {
    auto kept = owner != nullptr ? std::shared_ptr<const typename T::Commit>(owner, &commit)
                                 : std::make_shared<const typename T::Commit>(commit);
    CompiledCommit<T> applied = compile_commit<T>(std::move(kept), std::move(out.context), commits_as, false);
    if (each_commit != nullptr) {
      (*each_commit)(position++, std::move(applied.configuration_commit));
    } else if (as_messages) {
      out.commits.push_back(std::move(applied.configuration_commit));
    } else {
      out.encoded_commits.push_back(std::move(applied.encoded));
    }
    out.context = std::move(applied.context);
  }
  index_applied_commits(out.context);
  return out;
}

template <class T>
CompiledRoom<T> compile_room(const typename T::Room& room) {
  return compile_room_with<T>(room, copied_nodes<T>(configuration_of<T>(room).nodes));
}

// Recompiles the commit against `context` and compares with `expected`.
template <class T>
void verify_commit(const wire::ConfigurationCommit& expected, const typename T::Commit& commit,
                   typename T::Context context) {
  CompiledCommit<T> compiled;
  try {
    compiled = compile_commit<T>(commit, std::move(context));
  } catch (const CompileError& error) {
    throw VerificationError::compile_failure(error);
  }
  if (compiled.configuration_commit == expected) return;
  throw mismatch_of(expected, compiled.configuration_commit);
}

// Recompiles the room and compares the data room and the commits with the given ones.
// Each commit is compared as soon as it is compiled and then released, so the commits
// are not held twice as messages; only a mismatch compiles the room again, whole, for
// its message.
template <class T>
void verify_room(const wire::DataRoom& data_room, const std::vector<wire::ConfigurationCommit>& commits,
                 const typename T::Room& room) {
  bool same = true;
  std::size_t compiled_commits = 0;
  const CommitVisitor compare = [&](std::size_t position, wire::ConfigurationCommit commit) {
    same = same && position < commits.size() && commit == commits[position];
    compiled_commits = position + 1;
  };
  CompiledRoom<T> compiled;
  try {
    compiled = compile_room_with<T>(room, copied_nodes<T>(configuration_of<T>(room).nodes),
                                    CommitsAs::Messages, nullptr, &compare);
    if (same && compiled_commits == commits.size() && compiled.data_room == data_room) return;
    compiled = compile_room<T>(room);
  } catch (const CompileError& error) {
    throw VerificationError::compile_failure(error);
  }
  using Pair = std::pair<const wire::DataRoom&, const std::vector<wire::ConfigurationCommit>&>;
  throw mismatch_of(Pair(data_room, commits), Pair(compiled.data_room, compiled.commits));
}

// The entry points of a version, written once: the compile results keep the high-level
// input next to what it compiled to.
template <class T>
FamilyRoomCompileResult<typename T::Room, typename T::Context> compile_room_result(typename T::Room room) {
  CompiledRoom<T> compiled = compile_room<T>(room);
  return {.data_room = std::move(compiled.data_room),
          .commits = std::move(compiled.commits),
          .high_level = std::move(room),
          .commit_context = std::move(compiled.context)};
}

// The compile of the dispatch, which keeps the room only as text. The room moves into
// shared storage that the context's nodes and applied commits point into, so no node or
// commit is copied; its list of commits is first cut to its size (a list read item by
// item has up to twice the room). The data room is encoded while its elements are
// released, and only then is the room written back: the element tree, the encoded room
// and the room's text are never all held at once, which bounds the peak memory of a
// large room.
template <class T>
FamilyRoomCompileParts<typename T::Context> compile_room_parts(typename T::Room room,
                                                               RoomWriter<typename T::Room> write_back,
                                                               std::size_t text_size_hint) {
  if (auto* interactive = std::get_if<typename T::Interactive>(&room)) interactive->commits.shrink_to_fit();
  const auto owner = std::make_shared<typename T::Room>(std::move(room));
  CompiledRoom<T> compiled = compile_room_with<T>(
      *owner, shared_nodes<T>(owner, configuration_of<T>(*owner).nodes), CommitsAs::Encoded, owner);
  FamilyRoomCompileParts<typename T::Context> out;
  out.data_room = wire::encode_data_room_length_delimited_releasing(compiled.data_room);
  compiled.data_room = {};
  out.commits = std::move(compiled.encoded_commits);
  out.high_level = write_back(*owner, text_size_hint);
  out.commit_context = std::move(compiled.context);
  return out;
}

// With CommitsAs::Encoded the result's configuration_commit holds no modifications.
template <class T>
FamilyCommitCompileResult<typename T::Commit, typename T::Context> compile_commit_result(
    typename T::Commit commit, typename T::Context context, CommitsAs commits_as = CommitsAs::Messages) {
  CompiledCommit<T> compiled =
      compile_commit<T>(std::make_shared<const typename T::Commit>(commit), std::move(context), commits_as);
  return {.commit = std::move(commit),
          .configuration_commit = std::move(compiled.configuration_commit),
          .encoded_commit = std::move(compiled.encoded),
          .commit_context = std::move(compiled.context)};
}

}  // namespace pvl::data_science::family_v4::family
