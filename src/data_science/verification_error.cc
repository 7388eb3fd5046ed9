#include "data_science/verification_error.h"

#include <utility>

namespace pvl::data_science {

VerificationError VerificationError::compile_failure(const CompileError& error) {
  return VerificationError(Kind::CompileFailure, "encoding to encoded type failed: " + error.message());
}

VerificationError VerificationError::text(std::string text) {
  return VerificationError(Kind::Message, std::move(text));
}

std::string display_verification_error(const VerificationError& error) {
  return error.message();
}

VerificationError mismatch(const std::string& expected_rendering, const std::string& got_rendering) {
  std::string text;
  text.reserve(expected_rendering.size() + got_rendering.size() + 20);
  text += "Expected: ";
  text += expected_rendering;
  text += " but got: ";
  text += got_rendering;
  return VerificationError::text(std::move(text));
}

}  // namespace pvl::data_science
