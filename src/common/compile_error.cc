/*
 * Renders compile errors and gateway refusals as text; a refusal is its message followed by the
 * optional members that are present, in a fixed order.
 */
#include "common/compile_error.h"

#include <string>

#include "common/debug_quote.h"

namespace pvl {

std::string CompileError::debug_form() const {
  std::string out = "CompileError(";
  append_debug_quoted(out, message());
  out += ')';
  return out;
}

void append_labelled_value(std::string& text, std::string_view label,
                           const std::optional<std::string>& value) {
  // Only absence skips the label; an empty string still yields ", label: ".
  if (!value.has_value()) return;
  text += ", ";
  text += label;
  text += ": ";
  text += *value;
}

std::string format_data_room_validation_error(const wire::DataRoomValidationError& error) {
  std::string text = error.message;
  append_labelled_value(text, "compute_node_id", error.compute_node_id);
  append_labelled_value(text, "user_permission_id", error.user_permission_id);
  // The index is a number, so it is converted here instead of going through
  // `append_labelled_value`. An index of 0 is present and is shown.
  if (error.permission_index.has_value()) {
    text += ", permission_index: ";
    text += std::to_string(*error.permission_index);
  }
  append_labelled_value(text, "attestation_specification_id", error.attestation_specification_id);
  // The gateway's peers have always shown this label with a doubled "i"; clients match
  // the text, so it stays.
  append_labelled_value(text, "authentication_method_iid", error.authentication_method_id);
  return text;
}

}  // namespace pvl
