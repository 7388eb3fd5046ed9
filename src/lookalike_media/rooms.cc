#include "lookalike_media/rooms.h"

#include "common/compile_error.h"

namespace pvl::lookalike_media {

wire::DataRoom compile_flat_room(const LookalikeRoom&, std::size_t version) {
  throw CompileError("Lookalike media data rooms of version v" + std::to_string(version) +
                     " are not available yet: their compiler is not built into the module");
}

wire::DataRoom compile_compute(const LookalikeCompute&, std::size_t version, const std::vector<std::string>&,
                               const Requirements&) {
  throw CompileError("Lookalike media computes of version v" + std::to_string(version) +
                     " are not available yet: their compiler is not built into the module");
}

}  // namespace pvl::lookalike_media
