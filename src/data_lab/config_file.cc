/*
 * Serialises the dataset paths of a data lab to one compact JSON object. Both public writers go
 * through write_config and differ in a single flag, which decides what becomes of an optional
 * dataset that is absent.
 */
#include "data_lab/config_file.h"

#include <string_view>

#include "json/writer.h"

namespace pvl::data_lab {

namespace {

void write_path_entry(json::ObjectWriter& object, std::string_view key, const std::string& path) {
  json::Writer& writer = object.key(key);
  json::ObjectWriter entry(writer);
  entry.key("path").string(path);
  entry.close();
}

std::string write_config(const DataLabConfigFile& file, bool absent_as_null) {
  json::Writer writer;
  writer.buffer().reserve(128);
  json::ObjectWriter object(writer);
  write_path_entry(object, "dataset_users", file.dataset_users);
  // For an absent dataset_segments, absent_as_null true gives "dataset_segments":null and false
  // gives no key. A path that is present but empty still gets its object.
  const auto optional_entry = [&](std::string_view key, const std::optional<std::string>& path) {
    if (path.has_value()) {
      write_path_entry(object, key, *path);
    } else if (absent_as_null) {
      object.key(key).null();
    }
  };
  optional_entry("dataset_segments", file.dataset_segments);
  optional_entry("dataset_demographics", file.dataset_demographics);
  optional_entry("dataset_embeddings", file.dataset_embeddings);
  object.close();
  return writer.take();
}

}  // namespace

std::string write_data_lab_config_json(const DataLabConfigFile& file) {
  return write_config(file, true);
}

std::string write_data_lab_config_json_without_absent(const DataLabConfigFile& file) {
  return write_config(file, false);
}

}  // namespace pvl::data_lab
