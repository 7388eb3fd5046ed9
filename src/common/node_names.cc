/*
 * Builds the names of companion nodes by plain concatenation, and the permission lists that refer
 * to those nodes. Every name goes through with_suffix, and the permission builders call the same
 * name functions, so a grant and the node it addresses agree when both take the name from here.
 * The overloads for several identifiers run the single-identifier one on each and flatten the
 * results in input order. No state is kept, and no step checks that a named node exists.
 */
#include "common/node_names.h"

#include "common/python_env.h"

namespace pvl {
namespace {

// The check, log and report suffixes below spell this text out again, so a change here alone
// renames the validation node and its environment report but not those three.
constexpr std::string_view kValidationSuffix = "_validation";

// Execute and retrieve on `first`, then on `second`.
std::array<RolePermission, 4> execute_and_retrieve_both(const std::string& first, const std::string& second,
                                                        RoleWidth width) {
  // Computed once, as all four entries share it. For width Six the mask 0b111111 loses bit 5 and
  // becomes 0b011111; for Four and Five that bit is not set to begin with.
  const RoleSet roles = all_roles_but_model_quality(width);
  return {RolePermission{execute_compute_permission(first), roles},
          RolePermission{retrieve_compute_result_permission(first), roles},
          RolePermission{execute_compute_permission(second), roles},
          RolePermission{retrieve_compute_result_permission(second), roles}};
}

template <class Builder>
std::vector<RolePermission> for_each_id(std::span<const std::string> ids, RoleWidth width, Builder builder) {
  std::vector<RolePermission> out;
  // Four is the size of the arrays that both builders return, so three identifiers reserve 12
  // entries; another size would only make the reservation inexact.
  out.reserve(ids.size() * 4);
  for (const std::string& id : ids) {
    // The returned array lives until the inner loop ends, so its entries can be moved out instead
    // of copied.
    for (RolePermission& entry : builder(id, width)) out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace

std::string with_suffix(std::string_view id, std::string_view suffix) {
  std::string name;
  name.reserve(id.size() + suffix.size());
  name += id;
  name += suffix;
  return name;
}

std::string validation_node_name(std::string_view id) {
  return with_suffix(id, kValidationSuffix);
}
std::string validation_check_node_name(std::string_view id) {
  return with_suffix(id, "_validation_check");
}
std::string validation_log_node_name(std::string_view id) {
  return with_suffix(id, "_validation_log");
}
std::string validation_report_node_name(std::string_view id) {
  return with_suffix(id, "_validation_report");
}
std::string log_node_name(std::string_view id) {
  return with_suffix(id, "_log");
}
std::string timer_report_node_name(std::string_view id) {
  return with_suffix(id, "_timer_report");
}

// The environment report of the Python environment that a dataset's validation node
// builds: the validation node's name, then the environment-report suffix.
std::string validation_env_report_node_name(std::string_view id) {
  // For "d1" this gives "d1_validation_env_report", the same string as
  // env_report_node_name("d1_validation").
  return with_suffix(validation_node_name(id), kEnvReportSuffix);
}

void validation_node_names(std::span<const std::string> datasets, std::vector<DatasetValidationNode>& out) {
  out.reserve(out.size() + datasets.size());
  for (const std::string& dataset : datasets) out.emplace_back(dataset, validation_node_name(dataset));
}

std::vector<std::string> validation_check_node_names(std::span<const std::string> datasets) {
  std::vector<std::string> out;
  out.reserve(datasets.size());
  for (const std::string& dataset : datasets) out.push_back(validation_check_node_name(dataset));
  return out;
}

std::array<RolePermission, 4> log_and_timer_report_permissions(std::string_view id, RoleWidth width) {
  return execute_and_retrieve_both(log_node_name(id), timer_report_node_name(id), width);
}

std::array<RolePermission, 4> validation_log_permissions(std::string_view id, RoleWidth width) {
  return execute_and_retrieve_both(validation_node_name(id), validation_log_node_name(id), width);
}

std::vector<RolePermission> log_and_timer_report_permissions(std::span<const std::string> ids,
                                                             RoleWidth width) {
  // The lambda selects the single-identifier overload; the bare function name is an overload set,
  // from which Builder could not be deduced.
  return for_each_id(
      ids, width, [](std::string_view id, RoleWidth w) { return log_and_timer_report_permissions(id, w); });
}

std::vector<RolePermission> validation_log_permissions(std::span<const std::string> ids, RoleWidth width) {
  return for_each_id(ids, width,
                     [](std::string_view id, RoleWidth w) { return validation_log_permissions(id, w); });
}

}  // namespace pvl
