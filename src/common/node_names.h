#pragma once

// Names of companion nodes, derived from the identifier of the node or dataset they
// accompany by appending a fixed suffix, and the permissions on them. The compilers that
// create companion nodes, those that grant permissions on them and the request
// compilers that address them all derive the names here.

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/permissions.h"

namespace pvl {

// A derived name: the base identifier immediately followed by `suffix`, nothing between.
std::string with_suffix(std::string_view id, std::string_view suffix);

// The base identifier is used unchanged: no trimming, escaping or checks.
std::string validation_node_name(std::string_view id);             // id + "_validation"
std::string validation_check_node_name(std::string_view id);       // id + "_validation_check"
std::string validation_log_node_name(std::string_view id);         // id + "_validation_log"
std::string validation_report_node_name(std::string_view id);      // id + "_validation_report"
std::string validation_env_report_node_name(std::string_view id);  // id + "_validation" + "_env_report"
std::string log_node_name(std::string_view id);                    // id + "_log"
std::string timer_report_node_name(std::string_view id);           // id + "_timer_report"

// A dataset and the name of its validation node.
using DatasetValidationNode = std::pair<std::string, std::string>;

// Appends to `out`, for each dataset name in order, the pair (name, name + "_validation").
void validation_node_names(std::span<const std::string> datasets, std::vector<DatasetValidationNode>& out);
// For each dataset name in order, name + "_validation_check".
std::vector<std::string> validation_check_node_names(std::span<const std::string> datasets);

// Four permissions on the log and timer-report export nodes of a compute node: execute
// and retrieve on id + "_log", then execute and retrieve on id + "_timer_report"; each
// for every role of the room but the model-quality account.
std::array<RolePermission, 4> log_and_timer_report_permissions(std::string_view id, RoleWidth width);
// Four permissions on the validation node of a dataset and its log: execute and
// retrieve on id + "_validation", then on id + "_validation_log"; roles as above.
std::array<RolePermission, 4> validation_log_permissions(std::string_view id, RoleWidth width);

// The permissions above for each identifier in order, concatenated.
std::vector<RolePermission> log_and_timer_report_permissions(std::span<const std::string> ids,
                                                             RoleWidth width);
std::vector<RolePermission> validation_log_permissions(std::span<const std::string> ids, RoleWidth width);

}  // namespace pvl
