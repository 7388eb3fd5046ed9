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

namespace {

void append_side(std::string& text, const wire::BoundedRendering& side) {
  text += side.text;
  if (side.left_out == 0) return;
  text += "... (";
  text += std::to_string(side.left_out);
  text += " more bytes)";
}

}  // namespace

VerificationError mismatch(const wire::BoundedRendering& expected, const wire::BoundedRendering& got) {
  std::string text;
  text.reserve(expected.text.size() + got.text.size() + 80);
  text += "Expected: ";
  append_side(text, expected);
  text += " but got: ";
  append_side(text, got);
  return VerificationError::text(std::move(text));
}

}  // namespace pvl::data_science
