/*
 * Builds the two kinds of verification error; the full display text is fixed at construction, so
 * displaying an error only returns its stored message.
 */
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

}  // namespace pvl::data_science
