/*
 * Checks the nodes that build_validation_nodes appends for a dataset, for each profile in
 * kAllVersions or for chosen versions. A test fills an element list with one or more calls, then
 * decodes single nodes or compares a whole dump with a golden file. The list links the calls: the
 * first adds the shared nodes, and later ones must reuse them, refuse them or add what is absent.
 * Refusal tests also compare the list with a copy taken before the call. Two tests repeat their
 * calls with an ElementIdIndex and expect the results of a plain scan.
 */
#include "validation/nodes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "common/assets.h"
#include "common/compile_error.h"
#include "common/error.h"
#include "common/python_env.h"
#include "element_dump.h"
#include "validation/config.h"

namespace pvl::validation::validation_nodes_test {
namespace {

using validation_test::branch_of;
using validation_test::container_task_of;
using validation_test::static_content_of;
using Elements = std::vector<wire::ConfigurationElement>;

// The two targets differ in both id and protocol version, so a node placed in the wrong enclave
// shows up in the dumps and in the comparisons of shared nodes.
constexpr EnclaveTarget kDriver{.specification_id = "driver-enclave", .protocol_version = 2};
constexpr EnclaveTarget kPython{.specification_id = "python-enclave", .protocol_version = 5};

// A table with a hashed, a ranged unnamed column and table rules, and one with a single
// column and no table rules.
ValidationConfigV0 orders_config() {
  return ValidationConfigV0{
      .columns = {ColumnValidationV0{.name = "email",
                                     .format_type = json::FormatType::Email,
                                     .allow_null = false,
                                     .hash_with = json::HashingAlgorithm::Sha256Hex},
                  ColumnValidationV0{.format_type = json::FormatType::Integer,
                                     .allow_null = true,
                                     .in_range = NumericRangeRule{.greater_than = 0.0}}},
      .table = TableValidationV0{.uniqueness = UniquenessValidationRule{.unique_keys = {ColumnTuple{{0}}}},
                                 .num_rows = NumRowsValidationRule{.at_least = 1}},
  };
}

ValidationConfigV0 users_config() {
  return ValidationConfigV0{
      .columns = {ColumnValidationV0{.name = "user_id", .format_type = json::FormatType::String}}};
}

// The leaf id differs from the dataset id, so mixing up the two would show in mounts and
// dependencies; in users_input they are equal. The three flags are the opposite of those in
// users_input, so tests that build both tables cover both values of each flag.
ValidationNodesInput orders_input(const ValidationConfigV0& config) {
  return ValidationNodesInput{.dataset_id = "orders",
                              .input_node_id = "orders_leaf",
                              .validation_config = config,
                              .driver = kDriver,
                              .python = kPython,
                              .write_parquet = true,
                              .force_spark = true,
                              .drop_invalid_rows = false};
}

ValidationNodesInput users_input(const ValidationConfigV0& config) {
  return ValidationNodesInput{.dataset_id = "users",
                              .input_node_id = "users",
                              .validation_config = config,
                              .driver = kDriver,
                              .python = kPython,
                              .write_parquet = false,
                              .force_spark = false,
                              .drop_invalid_rows = true};
}

std::vector<std::string> ids_of(const Elements& elements) {
  std::vector<std::string> ids;
  for (const auto& element : elements) ids.push_back(element.id);
  return ids;
}

// Returns a reference into the list, which a later append can invalidate. Copy the element, or
// decode what is needed, before building more nodes into the same list. A missing id throws, so
// callers need no check of their own.
const wire::ConfigurationElement& element_named(const Elements& elements, std::string_view id) {
  const auto found =
      std::find_if(elements.begin(), elements.end(), [&](const auto& e) { return e.id == id; });
  if (found == elements.end()) throw PVL_FAULT("no element " + std::string(id));
  return *found;
}

// Gives success and refusal one comparable form: "ok" or the message. Only CompileError is caught,
// so another exception type escapes and fails the test. The list is passed by reference, which
// lets the caller check afterwards whether a refused call changed it.
std::string build_error(const ValidationProfile& profile, Elements& elements,
                        const ValidationNodesInput& input) {
  try {
    build_validation_nodes(profile, elements, input);
  } catch (const CompileError& error) {
    return error.message();
  }
  return "ok";
}

// The parameter points to a profile, and tests branch on its fields where versions differ, so a
// version added to kAllVersions is picked up by each test of this suite.
class EveryVersion : public ::testing::TestWithParam<const ValidationProfile*> {};

// GoogleTest allows only letters, digits and underscores in these names and needs them to be
// unique, so the tags must keep to that. A failure is then labelled with its version instead of an
// index.
std::string version_name(const ::testing::TestParamInfo<const ValidationProfile*>& info) {
  return std::string(info.param->tag);
}

INSTANTIATE_TEST_SUITE_P(Validation, EveryVersion, ::testing::ValuesIn(kAllVersions), version_name);

// The nodes of one table and of two tables of one room, frozen per version.
TEST_P(EveryVersion, GoldenElements) {
  const ValidationProfile& profile = *GetParam();
  const ValidationConfigV0 orders = orders_config();
  const ValidationConfigV0 users = users_config();
  Elements elements;
  build_validation_nodes(profile, elements, orders_input(orders));
  std::string dump = "== one table ==\n" + validation_test::dump_elements(elements);
  // Marks the end of the first call's nodes, so the second dump holds just what the second call
  // appended. A shared node that was added again instead of reused would appear there.
  const std::size_t first = elements.size();
  build_validation_nodes(profile, elements, users_input(users));
  dump +=
      "== second table ==\n" + validation_test::dump_elements(Elements(
                                   elements.begin() + static_cast<std::ptrdiff_t>(first), elements.end()));
  // The tag is part of the file name, so each version needs its own golden file before this test
  // can pass.
  const std::string difference =
      validation_test::compare_with_golden("validation/nodes_" + std::string(profile.tag) + ".txt", dump);
  EXPECT_EQ(difference, "");
}

// Ids and order of a first and a second call, per family and environment policy.
TEST_P(EveryVersion, NodeOrderOfFirstAndSecondTable) {
  const ValidationProfile& profile = *GetParam();
  const ValidationConfigV0 orders = orders_config();
  const ValidationConfigV0 users = users_config();
  Elements elements;
  build_validation_nodes(profile, elements, orders_input(orders));
  build_validation_nodes(profile, elements, users_input(users));

  std::vector<std::string> expected;
  // One suffix list serves both policies and only the prefix changes: "orders_validation" gives
  // "orders_validation_env_creation_script", while the shared prefix gives
  // "__validation_python_env_env_creation_script".
  const auto environment = [&](const std::string& id) {
    for (const char* suffix : {"_env_creation_script", "_env_requirements", "_env_create", "_env_report",
                               "_env_activation_script"}) {
      expected.push_back(id + suffix);
    }
  };
  // The arguments node comes before the configuration and belongs to the package family only. That
  // family has a log node whatever log_node says; the script family has one only if the flag is
  // set.
  const auto table = [&](const std::string& d) {
    if (profile.family == ValidationFamily::Package) expected.push_back(d + "_validation_args");
    expected.push_back(d + "_validation_config");
    expected.push_back(d + "_validation");
    if (profile.log_node || profile.family == ValidationFamily::Package)
      expected.push_back(d + "_validation_log");
    expected.push_back(d + "_validation_report");
    expected.push_back(d + "_validation_check");
  };
  // Environment nodes come ahead of the shared scripts in the first call. The second call repeats
  // a per-table environment under its own prefix, but neither a shared environment nor the two
  // scripts.
  if (profile.environment == EnvironmentPolicy::Shared) environment("__validation_python_env");
  if (profile.environment == EnvironmentPolicy::PerTable) environment("orders_validation");
  expected.push_back("__validation_script");
  expected.push_back("__validation_check");
  table("orders");
  if (profile.environment == EnvironmentPolicy::PerTable) environment("users_validation");
  table("users");
  EXPECT_EQ(ids_of(elements), expected);

  // A script version starts with two shared scripts plus configuration, validation, report and
  // check, which makes 6, or 7 with a log node. A package version has five environment nodes, two
  // scripts and six table nodes, which makes 13.
  const std::size_t first_call =
      profile.family == ValidationFamily::Script ? (profile.log_node ? 7u : 6u) : 13u;
  // The remainder belongs to the second table. The script family adds 4 or 5 nodes, as the two
  // scripts are reused. The package family adds 5 + 6 = 11 with an environment per table, and 6
  // with a shared one.
  EXPECT_EQ(expected.size() - first_call, profile.family == ValidationFamily::Script ? first_call - 2
                                          : profile.environment == EnvironmentPolicy::PerTable ? 11u
                                                                                               : 6u);
}

// Every element's id is its node name, except the arguments node of the versions that
// name it after the configuration node.
TEST_P(EveryVersion, NodeNames) {
  const ValidationProfile& profile = *GetParam();
  const ValidationConfigV0 orders = orders_config();
  Elements elements;
  build_validation_nodes(profile, elements, orders_input(orders));
  for (const auto& element : elements) {
    const std::string& name = std::get<wire::ComputeNode>(element.element).node_name;
    // Only the node name coincides with that of the configuration node. The ids stay distinct, so
    // lookups and dependencies by id are not affected.
    if (element.id == "orders_validation_args" && profile.args_node_named_as_config) {
      EXPECT_EQ(name, "orders_validation_config");
    } else {
      EXPECT_EQ(name, element.id);
    }
  }
}

// The validation command and its output choice, per version and flags.
TEST_P(EveryVersion, ValidationCommand) {
  const ValidationProfile& profile = *GetParam();
  const ValidationConfigV0 config = users_config();
  for (const bool parquet : {false, true}) {
    for (const bool force : {false, true}) {
      // Each flag pair starts from an empty list, because building the same dataset id twice into
      // one list is refused.
      Elements elements;
      ValidationNodesInput input = users_input(config);
      input.write_parquet = parquet;
      input.force_spark = force;
      build_validation_nodes(profile, elements, input);
      const wire::ContainerTask task = container_task_of(element_named(elements, "users_validation"));
      // The command of a package version is fixed, so neither flag may alter it; there the flags
      // travel in the arguments node instead.
      if (profile.family == ValidationFamily::Package) {
        EXPECT_EQ(task.command,
                  (std::vector<std::string>{"bash", "/input/env_activation.sh", "/input/run_validation.py"}));
        continue;
      }
      // Parquet needs both the request and a version that supports it; otherwise the output falls
      // back to CSV without an error. In the same way --force-spark needs the flag and the
      // version's option, and it is appended last. The vector is compared whole, so the order of
      // the arguments counts too.
      std::vector<std::string> expected = {
          "python",   "/input/run_validation.py",
          "--input",  "/input/input_data",
          "--config", "/input/validation_config",
          "--bin",    "/bin/validate",
          "--output", parquet && profile.parquet_output ? "/output/dataset.parquet" : "/output/dataset.csv",
          "--report", "/output/validation-report.json",
          "--types",  "/output/types"};
      if (force && profile.force_spark_option) expected.push_back("--force-spark");
      EXPECT_EQ(task.command, expected) << "parquet " << parquet << " force " << force;
    }
  }
}

// Which versions write hashed columns as digests: all but v10.
TEST_P(EveryVersion, HashedColumnRewrite) {
  const ValidationProfile& profile = *GetParam();
  const ValidationConfigV0 config = orders_config();
  Elements elements;
  build_validation_nodes(profile, elements, orders_input(config));
  const std::string json = static_content_of(element_named(elements, "orders_validation_config"));
  // Adjacent raw strings join into one JSON text. In this form the email column gets the format
  // type HASH_SHA256_HEX and loses its hashWith key. The unnamed column has no name key at all,
  // whereas unset range bounds are written as null.
  const std::string rewritten =
      R"({"version":"v0","config":{"columns":[{"name":"email","formatType":"HASH_SHA256_HEX","allowNull":false},)"
      R"({"formatType":"INTEGER","allowNull":true,"inRange":{"greaterThanEquals":null,"greaterThan":0.0,)"
      R"("lessThan":null,"lessThanEquals":null}}],"table":{"uniqueness":{"uniqueKeys":[{"columns":[0]}]},)"
      R"("numRows":{"atLeast":1}}}})";
  const std::string kept =
      R"({"version":"v0","config":{"columns":[{"name":"email","formatType":"EMAIL","allowNull":false,)"
      R"("hashWith":"SHA256_HEX"},{"formatType":"INTEGER","allowNull":true,"inRange":{"greaterThanEquals":null,)"
      R"("greaterThan":0.0,"lessThan":null,"lessThanEquals":null}}],"table":{"uniqueness":{"uniqueKeys":)"
      R"([{"columns":[0]}]},"numRows":{"atLeast":1}}}})";
  EXPECT_EQ(json, profile.tag == "v10" ? kept : rewritten);
  // Compared with a freshly built configuration, so a rewrite made in place on the caller's object
  // would be caught.
  EXPECT_EQ(config, orders_config()) << "the caller's configuration is not changed";
}

// Log flags: v2 and v3 keep logs on error only; from v4 on the validation and log nodes
// keep them on success too. Every container writes to /output without memory settings.
TEST_P(EveryVersion, ContainerTaskFlags) {
  const ValidationProfile& profile = *GetParam();
  const ValidationConfigV0 config = users_config();
  Elements elements;
  build_validation_nodes(profile, elements, users_input(config));
  // The validation container keeps its log on success exactly in the versions where a log node
  // follows it, since that node copies the file from its upstream mount.
  const bool success_logs = profile.log_node || profile.family == ValidationFamily::Package;
  for (const auto& [id, on_success] :
       std::vector<std::pair<std::string, bool>>{{"users_validation", success_logs},
                                                 {"users_validation_report", false},
                                                 {"users_validation_check", false}}) {
    const wire::ContainerTask task = container_task_of(element_named(elements, id));
    EXPECT_TRUE(task.enable_logs_on_error) << id;
    EXPECT_EQ(task.enable_logs_on_success, on_success) << id;
    EXPECT_EQ(task.output_path, "/output") << id;
    EXPECT_FALSE(task.minimum_container_memory_size.has_value()) << id;
    EXPECT_FALSE(task.extra_chunk_cache_size_to_available_memory_ratio.has_value()) << id;
    EXPECT_FALSE(task.scope.has_value()) << id;
  }
  if (success_logs) {
    const wire::ContainerTask log = container_task_of(element_named(elements, "users_validation_log"));
    // In the shell, "|| :" turns a failed copy into success and the redirect hides its message, so
    // a validation that left no log file does not make the log node fail. The index relies on the
    // command having at least three arguments.
    EXPECT_EQ(log.command[2], "cp /input/upstream/container.log /output/ 2> /dev/null || :");
    EXPECT_EQ(log.command[2].size(), 59u);
    EXPECT_TRUE(log.enable_logs_on_success);
  }
}

// The shared script nodes carry the version's script and the common check script.
TEST_P(EveryVersion, SharedScripts) {
  const ValidationProfile& profile = *GetParam();
  const ValidationConfigV0 config = users_config();
  Elements elements;
  build_validation_nodes(profile, elements, users_input(config));
  // The expected text is loaded through the profile's own asset name, so editing a script does not
  // break this test. It fails when a node carries another asset or changed text.
  EXPECT_EQ(static_content_of(element_named(elements, "__validation_script")),
            assets::get(profile.script_asset));
  EXPECT_EQ(static_content_of(element_named(elements, "__validation_check")),
            assets::get("validation/check.py"));
}

// The requirements text of each package version, byte for byte.
TEST(ValidationRequirements, ExactBytes) {
  struct Case {
    const ValidationProfile* profile;
    std::string_view text;
  };
  // The trailing newline is part of the expected bytes: v10 and v11 have none, the other six have
  // one. Making them uniform would change the content of those nodes.
  const Case cases[] = {
      {&kV8, "kx_validation==0.1.1-rc2\n"}, {&kV9, "kx_validation==0.1.2\n"},
      {&kV10, "kx_validation==0.1.3"},      {&kV11, "kx_validation==0.1.4"},
      {&kV12, "kx_validation==0.1.5\n"},    {&kV13, "kx_validation==0.1.7\n"},
      {&kV14, "kx_validation==0.1.8\n"},    {&kV15, "kx_validation==0.2.1\n"},
  };
  const ValidationConfigV0 config = users_config();
  for (const Case& c : cases) {
    Elements elements;
    build_validation_nodes(*c.profile, elements, users_input(config));
    // The policy decides the prefix in front of "_env_requirements". The shared prefix already
    // ends in "_env", so the full id is "__validation_python_env_env_requirements"; otherwise it
    // is "users_validation_env_requirements".
    const std::string env =
        c.profile->environment == EnvironmentPolicy::Shared ? "__validation_python_env" : "users_validation";
    EXPECT_EQ(static_content_of(element_named(elements, env + "_env_requirements")), c.text)
        << c.profile->tag;
  }
}

// All eight combinations are run, so two flags written under each other's keys would be noticed,
// which a run with equal flags could not show. The comparison is on text, so key order and the
// lack of spaces are fixed as well. With only parquet set, the first value is true and the other
// two are false.
TEST(ValidationArguments, FlagsInOrder) {
  const ValidationConfigV0 config = users_config();
  for (const bool parquet : {false, true}) {
    for (const bool force : {false, true}) {
      for (const bool drop : {false, true}) {
        Elements elements;
        ValidationNodesInput input = users_input(config);
        input.write_parquet = parquet;
        input.force_spark = force;
        input.drop_invalid_rows = drop;
        build_validation_nodes(kV13, elements, input);
        const auto text = [](bool b) { return b ? std::string("true") : std::string("false"); };
        EXPECT_EQ(static_content_of(element_named(elements, "users_validation_args")),
                  "{\"should_write_parquet\":" + text(parquet) + ",\"force_spark_validation\":" +
                      text(force) + ",\"should_drop_invalid_rows\":" + text(drop) + "}");
      }
    }
  }
}

// Package family: the validation node mounts its own four inputs, then the environment.
TEST(ValidationPackageFamily, ValidationNodeMountsAndDependencies) {
  const ValidationConfigV0 config = orders_config();
  // v8 builds an environment per table and v9 shares one, so both prefixes of the environment ids
  // are exercised.
  for (const ValidationProfile* profile : {&kV8, &kV9, &kV14}) {
    Elements elements;
    build_validation_nodes(*profile, elements, orders_input(config));
    const auto& node = element_named(elements, "orders_validation");
    const std::string env =
        profile->environment == EnvironmentPolicy::Shared ? "__validation_python_env" : "orders_validation";
    // Dependencies and mounts follow different orders. The leaf is the first dependency, yet its
    // mount, input_data, comes third, after the script and the configuration. Both orders are
    // compared exactly, so one cannot be derived from the other.
    const std::vector<std::string> dependencies = {"orders_leaf",
                                                   "__validation_script",
                                                   "orders_validation_config",
                                                   "orders_validation_args",
                                                   env + "_env_create",
                                                   env + "_env_activation_script"};
    EXPECT_EQ(branch_of(node).dependencies, dependencies) << profile->tag;
    const wire::ContainerTask task = container_task_of(node);
    std::vector<std::string> paths, sources;
    for (const auto& mount : task.mounts) {
      paths.push_back(mount.path);
      sources.push_back(mount.dependency);
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"run_validation.py", "validation_config", "input_data",
                                               "args.json", "custom_environment", "env_activation.sh"}));
    EXPECT_EQ(sources, (std::vector<std::string>{"__validation_script", "orders_validation_config",
                                                 "orders_leaf", "orders_validation_args", env + "_env_create",
                                                 env + "_env_activation_script"}));
  }
}

TEST(ValidationSharedEnvironment, HalfBuiltEnvironmentIsRefused) {
  // The comparisons below use the constant itself and would follow any edit of it, so the length
  // is pinned here to make a changed message noticeable.
  EXPECT_EQ(kHalfBuiltEnvironmentMessage.size(), 142u);
  const ValidationConfigV0 config = users_config();
  Elements complete;
  build_validation_nodes(kV12, complete, users_input(config));
  // Either node alone is enough for the refusal, and both cases give the same message. The ids of
  // the orders table are free in this list, so the incomplete environment is the only cause of the
  // error.
  for (const std::string_view kept :
       {"__validation_python_env_env_create", "__validation_python_env_env_activation_script"}) {
    Elements elements = {element_named(complete, kept)};
    const Elements before = elements;
    EXPECT_EQ(build_error(kV12, elements, orders_input(orders_config())), kHalfBuiltEnvironmentMessage);
    EXPECT_EQ(elements, before);
  }
}

// A room whose environment and scripts were built by an earlier call of the same version
// gets only the new table's nodes; without the scripts, it gets them too.
TEST(ValidationSharedEnvironment, ReusesWhatTheVersionBuilt) {
  const ValidationConfigV0 config = users_config();
  Elements elements;
  build_validation_nodes(kV11, elements, users_input(config));
  // std::remove_if moves the kept elements forward in their old order and erase drops the tail, so
  // the environment and the nodes of the users table stay as they were built.
  elements.erase(std::remove_if(elements.begin(), elements.end(),
                                [](const auto& e) {
                                  return e.id == "__validation_script" || e.id == "__validation_check";
                                }),
                 elements.end());
  // Taken after the two scripts are gone; the size before the erase would make the tail start two
  // elements too late.
  const std::size_t before = elements.size();
  build_validation_nodes(kV11, elements, orders_input(orders_config()));
  std::vector<std::string> added =
      ids_of(Elements(elements.begin() + static_cast<std::ptrdiff_t>(before), elements.end()));
  // Eight ids: the two scripts put back, then the six nodes of the orders table. No environment id
  // appears, since the existing five nodes are reused.
  EXPECT_EQ(added, (std::vector<std::string>{"__validation_script", "__validation_check",
                                             "orders_validation_args", "orders_validation_config",
                                             "orders_validation", "orders_validation_log",
                                             "orders_validation_report", "orders_validation_check"}));
}

// Shared ids held by anything but the exact node this call would add are refused, and the
// element list stays as it was.
TEST(ValidationSharedElements, ForeignOrDifferentElementsAreRefused) {
  const ValidationConfigV0 config = users_config();
  Elements v9_room;
  build_validation_nodes(kV9, v9_room, users_input(config));
  Elements v15_room;
  build_validation_nodes(kV15, v15_room, users_input(config));

  struct Case {
    std::string name;
    const ValidationProfile* profile;
    Elements elements;
    std::string message;
  };
  // Begins with the quote that closes the id, so each case puts the opening words and its own id
  // in front.
  const std::string differs =
      "' belongs to the validation nodes shared by all tables, but the element that has it is "
      "not the one this validation needs";
  std::vector<Case> cases;
  cases.push_back({"participant script node",
                   &kV2,
                   {static_content_element("__validation_script", "print('hi')", kDriver)},
                   "The element id '__validation_script" + differs});
  // The content is right and only the enclave is wrong, which shows that the comparison covers the
  // whole element and not just its text.
  cases.push_back(
      {"check node of another enclave",
       &kV6,
       {static_content_element("__validation_check", assets::get("validation/check.py"), kPython)},
       "The element id '__validation_check" + differs});
  cases.push_back(
      {"script of another version",
       &kV4,
       {static_content_element("__validation_script", assets::get("validation/driver_v2.py"), kDriver)},
       "The element id '__validation_script" + differs});
  // The v9 room holds the requirement kx_validation==0.1.2, while v15 needs 0.2.1. The enclaves
  // are the same, so it is the text of the requirements node that differs.
  cases.push_back({"environment of another package version", &kV15, v9_room,
                   "The element id '__validation_python_env_env_requirements" + differs});
  Elements replaced_create = v15_room;
  // Positions follow the order in which the environment is appended: 0 is the creation script, 1
  // the requirements, 2 the creation node. If that order changes, this edit and the uses of index
  // 1 below would hit other nodes.
  replaced_create[2] =
      container_element("__validation_python_env_env_create", wire::ContainerTask{}, {}, kPython);
  cases.push_back({"replaced creation node", &kV15, replaced_create,
                   "The element id '__validation_python_env_env_create" + differs});
  Elements without_requirements = v15_room;
  without_requirements.erase(without_requirements.begin() + 1);
  cases.push_back(
      {"environment without requirements", &kV15, without_requirements,
       "The python environment for the validation was not constructed correctly. The environment node "
       "'__validation_python_env_env_requirements' is missing"});
  // The lone node is v15's own and would match on its content. It is refused because the creation
  // and activation nodes that belong with it are absent.
  cases.push_back(
      {"requirements without environment",
       &kV15,
       {v15_room[1]},
       "The python environment for the validation was not constructed correctly. The environment node "
       "'__validation_python_env_env_requirements' exists without the environment's creation and "
       "activation nodes"});
  for (Case& c : cases) {
    // build_error works on the case's own list, so the copy has to be taken before the call.
    const Elements before = c.elements;
    EXPECT_EQ(build_error(*c.profile, c.elements, orders_input(orders_config())), c.message) << c.name;
    EXPECT_EQ(c.elements, before) << c.name;
  }
}

// A second table whose enclaves differ from the first one's cannot reuse the shared nodes.
TEST(ValidationSharedElements, OtherEnclavesForTheSharedNodesAreRefused) {
  const ValidationConfigV0 config = users_config();
  Elements elements;
  build_validation_nodes(kV13, elements, users_input(config));
  const ValidationConfigV0 orders = orders_config();
  // Only the id of the Python enclave differs from the first table; its protocol version and the
  // driver stay the same. The flags are left at their defaults, as they play no part in this
  // refusal.
  ValidationNodesInput input{
      .dataset_id = "orders",
      .input_node_id = "orders_leaf",
      .validation_config = orders,
      .driver = kDriver,
      .python = EnclaveTarget{.specification_id = "python-enclave-2", .protocol_version = 5}};
  // The creation node is the one named, although the creation script and the requirements stand
  // before it in the list.
  EXPECT_EQ(build_error(kV13, elements, input),
            "The element id '__validation_python_env_env_create' belongs to the validation nodes shared by "
            "all tables, "
            "but the element that has it is not the one this validation needs");
}

// A table's own ids must be free: a repeated table, a participant's node under a derived
// name, a per-table environment already there, or a dataset id whose derived names hit
// the shared ones.
TEST(ValidationTableIds, TakenIdsAreRefused) {
  const ValidationConfigV0 config = users_config();
  struct Case {
    std::string name;
    const ValidationProfile* profile;
    std::string dataset_id;
    Elements elements;
    std::string taken;
  };
  std::vector<Case> cases;
  for (const ValidationProfile* profile : {&kV3, &kV7, &kV8, &kV10}) {
    Elements room;
    build_validation_nodes(*profile, room, users_input(config));
    // With all ids of the table taken, the message names the one that would be appended first: the
    // environment's creation script if each table has its own environment, else the arguments node
    // in the package family, else the configuration.
    const std::string first_own = profile->environment == EnvironmentPolicy::PerTable
                                      ? "users_validation_env_creation_script"
                                  : profile->family == ValidationFamily::Package ? "users_validation_args"
                                                                                 : "users_validation_config";
    cases.push_back({std::string(profile->tag) + " same table twice", profile, "users", room, first_own});
  }
  cases.push_back({"participant node under the validation name",
                   &kV5,
                   "users",
                   {static_content_element("users_validation", "x", kDriver)},
                   "users_validation"});
  // Only the last of the five environment ids is taken here, so the check has to go through all of
  // them and cannot stop after the first.
  cases.push_back({"per-table environment node left over",
                   &kV8,
                   "users",
                   {static_content_element("users_validation_env_activation_script", "x", kDriver)},
                   "users_validation_env_activation_script"});
  // Dataset id "_" plus "_validation_check" gives "__validation_check". The list is empty, so the
  // clash is between two nodes of the same call, and looking only at existing elements would not
  // find it.
  cases.push_back({"derived name equals the shared check id", &kV2, "_", {}, "__validation_check"});
  Elements with_check;
  build_validation_nodes(kV2, with_check, users_input(config));
  // The same clash with the shared check node already in the list. Reuse applies to that node in
  // its shared role only, so the table's derived name must still be refused.
  cases.push_back({"derived name equals an existing shared id", &kV2, "_", with_check, "__validation_check"});
  for (Case& c : cases) {
    const Elements before = c.elements;
    ValidationNodesInput input = users_input(config);
    input.dataset_id = c.dataset_id;
    EXPECT_EQ(
        build_error(*c.profile, c.elements, input),
        "The element id '" + c.taken + "' of the validation nodes of '" + c.dataset_id + "' is already taken")
        << c.name;
    EXPECT_EQ(c.elements, before) << c.name;
  }
}

// A caller's index of the element list gives the same elements and the same refusals as
// scanning the list, including for elements appended after the index was last extended.
TEST_P(EveryVersion, IndexedLookupMatchesScan) {
  const ValidationProfile& profile = *GetParam();
  const ValidationConfigV0 orders = orders_config();
  const ValidationConfigV0 users = users_config();
  // Both lists start with the same unrelated element, so the index already covers something before
  // the first call without knowing any validation id.
  Elements scanned = {static_content_element("other", "x", kDriver)};
  Elements indexed = scanned;
  ElementIdIndex index;
  index.extend(indexed);
  build_validation_nodes(profile, scanned, orders_input(orders));
  ValidationNodesInput orders_indexed = orders_input(orders);
  orders_indexed.element_ids = &index;
  build_validation_nodes(profile, indexed, orders_indexed);  // index covers only "other"
  // Brings the nodes of the orders table into the index before the second call looks up the shared
  // ones. The inputs hold just a pointer, so the index must outlive them, and an extension is seen
  // by each input that points to it.
  index.extend(indexed);
  build_validation_nodes(profile, scanned, users_input(users));
  ValidationNodesInput users_indexed = users_input(users);
  users_indexed.element_ids = &index;
  build_validation_nodes(profile, indexed, users_indexed);
  EXPECT_EQ(indexed, scanned);

  // The same table again: refused either way, with the list unchanged.
  index.extend(indexed);
  const Elements before = indexed;
  // The outcome of the scan serves as the expected text. The check against "ok" is needed because
  // two wrong successes would otherwise count as agreement.
  const std::string expected = build_error(profile, scanned, users_input(users));
  EXPECT_NE(expected, "ok");
  // users_indexed still points to the index, which by now covers the nodes of the users table too.
  EXPECT_EQ(build_error(profile, indexed, users_indexed), expected);
  EXPECT_EQ(indexed, before);
}

// With an index, the shared nodes are built and compared once per room: elements appended
// after the first table (a participant's node under a shared id, an exact copy of a shared
// node) and a second table of other enclaves are judged as a scan of the list judges them.
TEST_P(EveryVersion, RememberedSharedNodesJudgeLaterElementsAsAScan) {
  const ValidationProfile& profile = *GetParam();
  const ValidationConfigV0 orders = orders_config();
  const ValidationConfigV0 users = users_config();
  const EnclaveTarget other_python{.specification_id = "python-enclave-2", .protocol_version = 5};
  const EnclaveTarget other_driver{.specification_id = "driver-enclave-2", .protocol_version = 2};
  // The enclaves of a case apply to the second table only; the first is built with kDriver and
  // kPython in each case.
  struct Case {
    std::string name;
    Elements appended;
    EnclaveTarget driver;
    EnclaveTarget python;
  };
  // Appended elements come after the first table's nodes, so an id can occur twice in the list.
  // The copy equals the shared script already there, while the two foreign nodes share only the
  // id.
  const std::vector<Case> cases = {
      {"nothing appended", {}, kDriver, kPython},
      {"foreign script", {static_content_element("__validation_script", "print('hi')", kDriver)}, kDriver,
       kPython},
      {"copy of the script",
       {static_content_element("__validation_script", assets::get(profile.script_asset), kDriver)},
       kDriver,
       kPython},
      {"foreign check", {static_content_element("__validation_check", "x", kDriver)}, kDriver, kPython},
      {"other python enclave", {}, kDriver, other_python},
      {"other driver enclave", {}, other_driver, kPython},
  };
  for (const Case& c : cases) {
    Elements scanned;
    Elements indexed;
    ElementIdIndex index;
    ValidationNodesInput first = orders_input(orders);
    // Runs before element_ids is set, because the same input object serves both lists: without an
    // index the list is scanned.
    build_validation_nodes(profile, scanned, first);
    first.element_ids = &index;
    build_validation_nodes(profile, indexed, first);
    for (const auto& element : c.appended) {
      scanned.push_back(element);
      indexed.push_back(element);
    }
    index.extend(indexed);
    ValidationNodesInput second = users_input(users);
    second.driver = c.driver;
    second.python = c.python;
    const std::string expected = build_error(profile, scanned, second);
    // The prefix of the name decides which cases must be refused, so renaming a case changes what
    // is tested. The other cases require only that both ways agree, whichever outcome the version
    // gives.
    if (c.name.starts_with("foreign")) {
      EXPECT_NE(expected, "ok") << c.name;
    }
    second.element_ids = &index;
    EXPECT_EQ(build_error(profile, indexed, second), expected) << c.name;
    // Applies after success and refusal alike, so with an index the call must append the same
    // nodes in the same order as the scan, or none at all.
    EXPECT_EQ(indexed, scanned) << c.name;
  }
}

// The prefix ends in "_env" and the suffix begins with it, hence the doubled part. The node order
// test expects the same id in versions with a shared environment.
TEST(ValidationNames, SharedEnvironmentReport) {
  EXPECT_EQ(shared_environment_report_node_name(), "__validation_python_env_env_report");
}

}  // namespace
}  // namespace pvl::validation::validation_nodes_test
