#pragma once

// The error of every data-science verification.

#include <cstddef>
#include <string>

#include "common/compile_error.h"
#include "common/error.h"
#include "wire/wire.h"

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

// The most of each side's rendering that a mismatch text shows.
inline constexpr std::size_t kMismatchRenderingLimit = 64 * 1024;

// "Expected: " + expected + " but got: " + got, each side its compact rendering. A side
// whose rendering is longer than kMismatchRenderingLimit bytes shows its first bytes
// (cut at a character boundary) followed by "... (N more bytes)", so that a mismatch of
// large messages costs a bounded text; a shorter side shows whole, unchanged.
VerificationError mismatch(const wire::BoundedRendering& expected, const wire::BoundedRendering& got);

template <class Expected, class Got>
VerificationError mismatch_of(const Expected& expected, const Got& got) {
  return mismatch(wire::render_compact_bounded(expected, kMismatchRenderingLimit),
                  wire::render_compact_bounded(got, kMismatchRenderingLimit));
}

}  // namespace pvl::data_science
