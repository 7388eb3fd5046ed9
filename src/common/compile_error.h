#pragma once

// The error of the room compilers, and the text of a gateway's refusal of a data room.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "wire/messages/gateway.h"

namespace pvl {

// A compile failure. Its message is what reaches Python after the function's error
// prefix; it never carries a JSON position.
class CompileError : public Error {
 public:
  explicit CompileError(std::string message) : Error(std::move(message)) {}

  // CompileError("<message quoted>"): the form that an aborted upgrade step shows.
  std::string debug_form() const;
};

// Appends ", " + label + ": " + value when `value` is present (also when it is empty);
// nothing otherwise.
void append_labelled_value(std::string& text, std::string_view label,
                           const std::optional<std::string>& value);

// The message of a refusal followed, for each member present, by ", " + label + ": " +
// value, in the order compute node, user permission, permission index, attestation
// specification and authentication method.
std::string format_data_room_validation_error(const wire::DataRoomValidationError& error);

}  // namespace pvl
