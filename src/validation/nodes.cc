#include "validation/nodes.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <optional>
#include <utility>

#include "common/assets.h"
#include "common/compile_error.h"
#include "common/error.h"
#include "common/node_names.h"
#include "common/python_env.h"
#include "json/writer.h"

namespace pvl::validation {

namespace {

constexpr std::string_view kCheckScriptAsset = "validation/check.py";
constexpr std::string_view kLogCopyCommand = "cp /input/upstream/container.log /output/ 2> /dev/null || :";
constexpr std::string_view kReportFile = "validation-report.json";

// The ids of one table's own nodes.
struct TableIds {
  std::string args, config, validation, log, report, check;

  explicit TableIds(std::string_view dataset_id)
      : args(with_suffix(dataset_id, kArgsSuffix)),
        config(with_suffix(dataset_id, kConfigSuffix)),
        validation(validation_node_name(dataset_id)),
        log(validation_log_node_name(dataset_id)),
        report(validation_report_node_name(dataset_id)),
        check(validation_check_node_name(dataset_id)) {}
};

wire::ContainerTask task(std::vector<std::string> command, std::vector<wire::ContainerMount> mounts,
                         bool logs_on_success) {
  return wire::ContainerTask{
      .command = std::move(command),
      .mounts = std::move(mounts),
      .output_path = std::string(kContainerOutputPath),
      .enable_logs_on_error = true,
      .enable_logs_on_success = logs_on_success,
      .minimum_container_memory_size = std::nullopt,
      .extra_chunk_cache_size_to_available_memory_ratio = std::nullopt,
      .scope = std::nullopt,
  };
}

std::string configuration_json(const ValidationProfile& profile, const ValidationConfigV0& config) {
  const ValidationConfig wrapped{profile.hashed_columns_as_digests ? with_hashed_columns_as_digests(config)
                                                                   : config};
  return validation_config_to_json_string(wrapped);
}

// {"should_write_parquet":..,"force_spark_validation":..,"should_drop_invalid_rows":..}
std::string arguments_json(const ValidationNodesInput& input) {
  json::Writer writer;
  json::ObjectWriter object(writer);
  object.key("should_write_parquet").boolean(input.write_parquet);
  object.key("force_spark_validation").boolean(input.force_spark);
  object.key("should_drop_invalid_rows").boolean(input.drop_invalid_rows);
  object.close();
  return writer.take();
}

// A list of the given items, moved in (a braced list would copy every item once more).
template <class T, class... Items>
std::vector<T> list_of(Items&&... items) {
  std::vector<T> out;
  out.reserve(sizeof...(items));
  (out.emplace_back(std::forward<Items>(items)), ...);
  return out;
}

using Mounts = std::vector<wire::ContainerMount>;
using Texts = std::vector<std::string>;

// The log, report and check nodes that read the validation node's output.
void append_readers(const ValidationProfile& profile, const TableIds& ids,
                    std::vector<wire::ConfigurationElement>& out, const EnclaveTarget& python) {
  if (profile.log_node || profile.family == ValidationFamily::Package) {
    out.push_back(container_element(
        ids.log,
        task(list_of<std::string>("sh", "-c", kLogCopyCommand),
             list_of<wire::ContainerMount>(wire::ContainerMount{.path = "upstream", .dependency = ids.validation}),
             true),
        list_of<std::string>(ids.validation), python));
  }
  out.push_back(container_element(
      ids.report,
      task(list_of<std::string>("cp", with_suffix("/input/validation/", kReportFile),
                                with_suffix("/output/", kReportFile)),
           list_of<wire::ContainerMount>(wire::ContainerMount{.path = "validation", .dependency = ids.validation}),
           false),
      list_of<std::string>(ids.validation), python));
  out.push_back(container_element(
      ids.check,
      task(list_of<std::string>("python", "/input/check_validation.py"),
           list_of<wire::ContainerMount>(
               wire::ContainerMount{.path = "check_validation.py", .dependency = std::string(kValidationCheckId)},
               wire::ContainerMount{.path = "validation", .dependency = ids.validation}),
           false),
      list_of<std::string>(ids.validation, kValidationCheckId), python));
}

void append_script_family_table_nodes(const ValidationProfile& profile, const ValidationNodesInput& input,
                                      const TableIds& ids, std::vector<wire::ConfigurationElement>& out) {
  out.push_back(
      static_content_element(ids.config, configuration_json(profile, input.validation_config), input.driver));

  const bool parquet = profile.parquet_output && input.write_parquet;
  Texts command = list_of<std::string>(
      "python", "/input/run_validation.py", "--input", "/input/input_data", "--config", "/input/validation_config",
      "--bin", "/bin/validate", "--output", parquet ? "/output/dataset.parquet" : "/output/dataset.csv",
      "--report", with_suffix("/output/", kReportFile), "--types", "/output/types");
  if (profile.force_spark_option && input.force_spark) command.emplace_back("--force-spark");
  const std::string input_node(input.input_node_id);
  out.push_back(container_element(
      ids.validation,
      task(std::move(command),
           list_of<wire::ContainerMount>(
               wire::ContainerMount{.path = "run_validation.py", .dependency = std::string(kValidationScriptId)},
               wire::ContainerMount{.path = "validation_config", .dependency = ids.config},
               wire::ContainerMount{.path = "input_data", .dependency = input_node}),
           profile.log_node),
      list_of<std::string>(input_node, kValidationScriptId, ids.config), input.python));
  append_readers(profile, ids, out, input.python);
}

void append_package_family_table_nodes(const ValidationProfile& profile, const ValidationNodesInput& input,
                                       std::string_view environment_id, const TableIds& ids,
                                       std::vector<wire::ConfigurationElement>& out) {
  out.push_back(static_content_element(ids.args, profile.args_node_named_as_config ? ids.config : ids.args,
                                       arguments_json(input), input.driver));
  out.push_back(
      static_content_element(ids.config, configuration_json(profile, input.validation_config), input.driver));

  const std::string input_node(input.input_node_id);
  std::vector<wire::ContainerMount> environment_mounts;
  std::vector<std::string> command = wrap_command_in_custom_environment(
      environment_id, environment_id, "run_validation.py", environment_mounts);
  Mounts mounts = list_of<wire::ContainerMount>(
      wire::ContainerMount{.path = "run_validation.py", .dependency = std::string(kValidationScriptId)},
      wire::ContainerMount{.path = "validation_config", .dependency = ids.config},
      wire::ContainerMount{.path = "input_data", .dependency = input_node},
      wire::ContainerMount{.path = "args.json", .dependency = ids.args});
  // The dataset comes first among the dependencies, then the other mounted nodes.
  Texts dependencies = list_of<std::string>(input_node, kValidationScriptId, ids.config, ids.args);
  mounts.reserve(mounts.size() + environment_mounts.size());
  dependencies.reserve(dependencies.size() + environment_mounts.size());
  for (auto& mount : environment_mounts) {
    dependencies.push_back(mount.dependency);
    mounts.push_back(std::move(mount));
  }
  out.push_back(container_element(ids.validation, task(std::move(command), std::move(mounts), true),
                                  std::move(dependencies), input.python));
  append_readers(profile, ids, out, input.python);
}

// Appends the nodes of the Python environment `environment_id` that validates with this
// profile's requirements.
void append_environment_nodes(const ValidationProfile& profile, std::string_view environment_id,
                              const ValidationNodesInput& input, std::vector<wire::ConfigurationElement>& out) {
  add_python_environment_creation_nodes(
      out, PythonEnvironment{
               .environment_id = environment_id,
               .requirements_txt_content = assets::get(profile.requirements_asset),
               .driver = input.driver,
               .python = input.python,
               .minimum_container_memory_size = std::nullopt,
               .extra_chunk_cache_size_to_available_memory_ratio = std::nullopt,
           });
  add_environment_activation_script_node(out, environment_id, input.driver);
}

// The elements among the first `size` of `elements` whose ids are among a few wanted
// ids: from the caller's index where there is one, scanning only what it does not cover.
// The wanted ids must outlive the lookup.
class IdLookup {
 public:
  IdLookup(const std::vector<wire::ConfigurationElement>& elements, std::size_t size,
           std::vector<std::string_view> wanted, const ElementIdIndex* index)
      : wanted_(std::move(wanted)), found_(wanted_.size()) {
    std::size_t first_unindexed = 0;
    if (index != nullptr && index->covered() <= size) {
      first_unindexed = index->covered();
      std::vector<std::size_t> positions;
      for (std::size_t i = 0; i < wanted_.size(); ++i) {
        positions.clear();
        index->find(wanted_[i], elements, positions);
        for (std::size_t position : positions) found_[i].push_back(&elements[position]);
      }
    }
    for (std::size_t e = first_unindexed; e < size; ++e) {
      for (std::size_t i = 0; i < wanted_.size(); ++i) {
        if (elements[e].id == wanted_[i]) found_[i].push_back(&elements[e]);
      }
    }
  }
  const std::vector<const wire::ConfigurationElement*>& find(std::string_view id) const {
    for (std::size_t i = 0; i < wanted_.size(); ++i) {
      if (wanted_[i] == id) return found_[i];
    }
    throw PVL_FAULT("validation id looked up without being wanted");
  }
  bool has(std::string_view id) const { return !find(id).empty(); }

 private:
  std::vector<std::string_view> wanted_;
  std::vector<std::vector<const wire::ConfigurationElement*>> found_;
};

CompileError shared_element_differs(std::string_view id) {
  return CompileError(
      "The element id '" + std::string(id) +
      "' belongs to the validation nodes shared by all tables, but the element that has it is not the one "
      "this validation needs");
}

CompileError table_id_taken(std::string_view id, std::string_view dataset_id) {
  return CompileError("The element id '" + std::string(id) + "' of the validation nodes of '" +
                      std::string(dataset_id) + "' is already taken");
}

// Whether a shared node must be appended: no when every element with its id is exactly
// `expected`, yes when none has its id. Any other element under a shared id would replace
// code or an environment that validates other parties' data, so it is refused.
bool needs_shared(const IdLookup& lookup, const wire::ConfigurationElement& expected,
                  SharedValidationNodes& shared, const std::vector<wire::ConfigurationElement>& elements) {
  const auto& existing = lookup.find(expected.id);
  for (const auto* element : existing) {
    const auto position = static_cast<std::size_t>(element - elements.data());
    if (shared.known(position)) continue;
    if (!(*element == expected)) throw shared_element_differs(expected.id);
    shared.known_positions.push_back(position);
  }
  return existing.empty();
}

// The shared environment is reused when all five of its nodes are there, exactly as this
// version builds them, and built when none is.
bool needs_shared_environment(const IdLookup& lookup, SharedValidationNodes& shared,
                              const std::vector<wire::ConfigurationElement>& elements) {
  const bool has_create = lookup.has(env_create_node_name(kValidationEnvironmentId));
  const bool has_activation = lookup.has(env_activation_script_node_name(kValidationEnvironmentId));
  if (has_create != has_activation) throw CompileError(std::string(kHalfBuiltEnvironmentMessage));
  for (const auto& node : shared.environment) {
    if (needs_shared(lookup, node, shared, elements) == has_create) {
      throw CompileError(
          "The python environment for the validation was not constructed correctly. The environment node '" +
          node.id +
          (has_create ? "' is missing" : "' exists without the environment's creation and activation nodes"));
    }
  }
  return !has_create;
}

// The shared nodes of `profile` for the workers of `input`.
SharedValidationNodes build_shared_nodes(const ValidationProfile& profile, const ValidationNodesInput& input) {
  SharedValidationNodes shared{
      .profile = &profile,
      .driver_id = std::string(input.driver.specification_id),
      .driver_protocol = input.driver.protocol_version,
      .python_id = std::string(input.python.specification_id),
      .python_protocol = input.python.protocol_version,
      .script = static_content_element(kValidationScriptId, assets::get(profile.script_asset), input.driver),
      .check = static_content_element(kValidationCheckId, assets::get(kCheckScriptAsset), input.driver),
      .environment = {},
      .known_positions = {},
  };
  if (profile.environment == EnvironmentPolicy::Shared) {
    append_environment_nodes(profile, kValidationEnvironmentId, input, shared.environment);
  }
  return shared;
}

}  // namespace

bool SharedValidationNodes::known(std::size_t position) const {
  return std::find(known_positions.begin(), known_positions.end(), position) != known_positions.end();
}

namespace {

// Both halves of the hash of an id, folded into the 32 bits a slot keeps.
std::uint32_t id_hash(std::string_view id) {
  const std::size_t hash = std::hash<std::string_view>{}(id);
  return static_cast<std::uint32_t>(hash ^ (hash >> 32));
}

}  // namespace

void ElementIdIndex::place(std::size_t position, std::uint32_t hash) {
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = hash & mask;
  while (slots_[i].position_plus_one != 0) i = (i + 1) & mask;
  slots_[i] = Slot{.position_plus_one = static_cast<std::uint32_t>(position + 1), .hash = hash};
}

void ElementIdIndex::extend(const std::vector<wire::ConfigurationElement>& elements) {
  for (; covered_ < elements.size() && covered_ < kMaxIndexed; ++covered_) {
    // At most half the slots are used, so every probe meets an empty slot.
    if ((covered_ + 1) * 2 > slots_.size()) {
      // Sized at once for the list's capacity, which its owner reserves ahead of the
      // elements it expects, rather than doubled step by step.
      std::size_t size = std::max<std::size_t>(16, slots_.size() * 2);
      while (size < 2 * std::min(elements.capacity(), kMaxIndexed)) size *= 2;
      std::vector<Slot> old = std::move(slots_);
      slots_.assign(size, Slot{});
      for (const Slot& slot : old) {
        if (slot.position_plus_one != 0) place(slot.position_plus_one - 1, slot.hash);
      }
    }
    place(covered_, id_hash(elements[covered_].id));
  }
}

void ElementIdIndex::find(std::string_view id, const std::vector<wire::ConfigurationElement>& elements,
                          std::vector<std::size_t>& out) const {
  if (slots_.empty()) return;
  const std::size_t first = out.size();
  const std::uint32_t hash = id_hash(id);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask; slots_[i].position_plus_one != 0; i = (i + 1) & mask) {
    const std::size_t position = slots_[i].position_plus_one - 1;
    if (slots_[i].hash == hash && position < elements.size() && elements[position].id == id) {
      out.push_back(position);
    }
  }
  // Repeated ids may sit out of list order after the table grew.
  std::sort(out.begin() + static_cast<std::ptrdiff_t>(first), out.end());
}

SharedValidationNodes& ElementIdIndex::shared_nodes(
    const ValidationProfile& profile, const ValidationNodesInput& input,
    SharedValidationNodes (*build)(const ValidationProfile&, const ValidationNodesInput&)) const {
  for (SharedValidationNodes& shared : shared_) {
    if (shared.profile == &profile && shared.driver_id == input.driver.specification_id &&
        shared.driver_protocol == input.driver.protocol_version &&
        shared.python_id == input.python.specification_id &&
        shared.python_protocol == input.python.protocol_version) {
      return shared;
    }
  }
  return shared_.emplace_back(build(profile, input));
}

void build_validation_nodes(const ValidationProfile& profile,
                            std::vector<wire::ConfigurationElement>& elements,
                            const ValidationNodesInput& input) {
  const TableIds ids(input.dataset_id);

  // The shared part comes from the caller's index where there is one (built by its first
  // table), else it is built here.
  SharedValidationNodes local;
  SharedValidationNodes& shared = input.element_ids != nullptr
                                      ? input.element_ids->shared_nodes(profile, input, &build_shared_nodes)
                                      : (local = build_shared_nodes(profile, input));
  const std::vector<wire::ConfigurationElement>& shared_environment = shared.environment;

  std::string environment_id;
  if (profile.environment == EnvironmentPolicy::Shared) {
    environment_id = kValidationEnvironmentId;
  } else if (profile.environment == EnvironmentPolicy::PerTable) {
    environment_id = ids.validation;
  }

  // The table's own nodes (its environment, then its table nodes) are built in place at
  // the end of the list, so that no list of whole elements is built and moved per table;
  // on any failure the list is cut back to what it was.
  const std::size_t first = elements.size();
  try {
    if (profile.environment == EnvironmentPolicy::PerTable) {
      append_environment_nodes(profile, environment_id, input, elements);
    }
    const std::size_t own_environment_end = elements.size();
    if (profile.family == ValidationFamily::Script) {
      append_script_family_table_nodes(profile, input, ids, elements);
    } else {
      append_package_family_table_nodes(profile, input, environment_id, ids, elements);
    }

    std::vector<std::string_view> wanted = {shared.script.id, shared.check.id};
    for (const auto& node : shared_environment) wanted.push_back(node.id);
    for (std::size_t i = first; i < elements.size(); ++i) wanted.push_back(elements[i].id);
    const IdLookup lookup(elements, first, std::move(wanted), input.element_ids);

    const bool add_environment =
        !shared_environment.empty() && needs_shared_environment(lookup, shared, elements);
    const bool add_script = needs_shared(lookup, shared.script, shared, elements);
    const bool add_check = needs_shared(lookup, shared.check, shared, elements);

    // In append order: the shared environment, the table's environment, the script, the
    // check, the table's nodes. The table's own ids (its environment included) must be
    // new, to the room and to this call: an element already there would be shadowed by,
    // or would shadow, the table's node. Shared nodes are copied only when appended.
    std::vector<std::string_view> appended;
    const auto check_new = [&](std::string_view id, bool is_shared) {
      if (!is_shared && lookup.has(id)) throw table_id_taken(id, input.dataset_id);
      for (std::string_view earlier : appended) {
        if (earlier == id) throw table_id_taken(id, input.dataset_id);
      }
      appended.push_back(id);
    };
    if (add_environment) {
      for (const auto& node : shared_environment) check_new(node.id, true);
    }
    for (std::size_t i = first; i < own_environment_end; ++i) check_new(elements[i].id, false);
    if (add_script) check_new(shared.script.id, true);
    if (add_check) check_new(shared.check.id, true);
    for (std::size_t i = own_environment_end; i < elements.size(); ++i) check_new(elements[i].id, false);

    // The list grows geometrically: no exact reserve per table, which would reallocate
    // and move the whole list once per table.
    std::vector<wire::ConfigurationElement> shared_nodes;
    if (add_script) shared_nodes.push_back(shared.script);
    if (add_check) shared_nodes.push_back(shared.check);
    const std::size_t script_at = own_environment_end;
    elements.insert(elements.begin() + static_cast<std::ptrdiff_t>(script_at),
                    std::make_move_iterator(shared_nodes.begin()), std::make_move_iterator(shared_nodes.end()));
    std::size_t added_environment = 0;
    if (add_environment) {
      elements.insert(elements.begin() + static_cast<std::ptrdiff_t>(first), shared_environment.begin(),
                      shared_environment.end());
      added_environment = shared_environment.size();
      for (std::size_t i = 0; i < added_environment; ++i) shared.known_positions.push_back(first + i);
    }
    for (std::size_t i = 0; i < shared_nodes.size(); ++i) {
      shared.known_positions.push_back(script_at + added_environment + i);
    }
  } catch (...) {
    elements.erase(elements.begin() + static_cast<std::ptrdiff_t>(first), elements.end());
    throw;
  }
}

std::string shared_environment_report_node_name() {
  return env_report_node_name(kValidationEnvironmentId);
}

}  // namespace pvl::validation
