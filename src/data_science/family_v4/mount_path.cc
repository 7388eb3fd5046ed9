/*
 * Joins a prefix and a name into a container mount path, and throws CompileError unless both the
 * name and the joined path are plain relative paths.
 */
#include <string>

#include "common/compile_error.h"
#include "data_science/family_v4/node_compiler.h"

namespace pvl::data_science::family_v4 {

namespace {

// Whether `path` is a non-empty relative path none of whose '/'-separated segments is "..".
bool is_plain_relative_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  std::size_t start = 0;
  // The bound includes size() so that the empty segment after a trailing slash is visited too;
  // substr accepts that position.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

std::string mount_path(std::string_view prefix, std::string_view name) {
  std::string path(prefix);
  path.append(name);
  // Both checks are needed: "code/" would hide the leading slash of "/x", while "." and "./x" only
  // form ".." once joined.
  if (!(is_plain_relative_path(name) && is_plain_relative_path(path))) {
    throw CompileError("Invalid mount path '" + path +
                       "': node and script names must be relative paths without '..' segments");
  }
  return path;
}

}  // namespace pvl::data_science::family_v4
