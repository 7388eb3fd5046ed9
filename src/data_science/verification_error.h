#pragma once

// The error of every data-science verification.

#include <string>

#include "common/compile_error.h"
#include "common/error.h"
#include "wire/difference.h"

namespace pvl::data_science {

// Either the high-level form did not compile again (displayed "encoding to encoded type
// failed: " followed by the compile error's text), or any other failure (a decode
// failure, a version mismatch, a comparison "Expected: ... but got: ..."), displayed as
// its text. The message of the error is the display text.
class VerificationError : public Error {
 public:
  enum class Kind { CompileFailure, Message };

  static VerificationError compile_failure(const CompileError& error);
  static VerificationError text(std::string text);

  Kind kind() const noexcept { return kind_; }

 private:
  VerificationError(Kind kind, std::string display) : Error(std::move(display)), kind_(kind) {}
  Kind kind_;
};

// The display text of a verification error.
std::string display_verification_error(const VerificationError& error);

// "Expected: " + expected + " but got: " + got, each side its compact rendering, shown
// whole when short and else around the first place where the two differ, with the
// bytes left out before and after counted (wire/difference.h): a mismatch of rooms of
// any size costs a bounded text that shows their difference.
template <class Expected, class Got>
VerificationError mismatch_of(const Expected& expected, const Got& got) {
  return VerificationError::text(
      wire::describe_difference("Expected: ", expected, " but got: ", got, wire::RenderStyle::Compact));
}

}  // namespace pvl::data_science
