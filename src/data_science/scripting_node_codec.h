/*
 * Builds, at compile time, the field table that ties the JSON keys of a scripting node to the
 * members of its struct, so that instances differing in node format share one set of keys.
 */
#pragma once

// The one description of ScriptingComputationNodeOf's JSON form, named per node format.
// Include only in the .cc file that defines an instance's codec.

#include <string_view>

#include "data_science/computation_nodes.h"
#include "json/record.h"

namespace pvl::data_science {

// `T` must have every member named below, or the instantiation does not compile. Only `name`
// varies between calls with one `T`; a key changed here changes for every instance that uses this
// table.
template <class T>
constexpr auto scripting_node_record(std::string_view name) {
  return json::record<T>(name,
                         json::required("staticContentSpecificationId", &T::static_content_specification_id),
                         json::required("scriptingSpecificationId", &T::scripting_specification_id),
                         json::required("scriptingLanguage", &T::scripting_language),
                         json::required("output", &T::output), json::required("mainScript", &T::main_script),
                         json::required("additionalScripts", &T::additional_scripts),
                         json::required("dependencies", &T::dependencies),
                         json::required("enableLogsOnError", &T::enable_logs_on_error),
                         json::required("enableLogsOnSuccess", &T::enable_logs_on_success),
                         json::omitted("minimumContainerMemorySize", &T::minimum_container_memory_size),
                         json::omitted("extraChunkCacheSizeToAvailableMemoryRatio",
                                       &T::extra_chunk_cache_size_to_available_memory_ratio));
}

}  // namespace pvl::data_science
