/*
 * Checks how a CompileError prints and how a DataRoomValidationError is flattened into one line of
 * text. That line is the message followed by ", label: value" for each optional field that is set.
 * The tests separate a field that is absent from one that is present but empty.
 */
#include "common/compile_error.h"

#include <gtest/gtest.h>

#include <string>

namespace pvl::common_compile_error_test {
namespace {

TEST(CompileError, MessageAndDebugForm) {
  const struct {
    std::string message, debug;
  } cases[] = {
      {"", "CompileError(\"\")"},
      {"Node x not found", "CompileError(\"Node x not found\")"},
      {"say \"hi\"", "CompileError(\"say \\\"hi\\\"\")"},
      {"a\\b\tc\rd\ne", "CompileError(\"a\\\\b\\tc\\rd\\ne\")"},
      {std::string("z\0", 2), "CompileError(\"z\\0\")"},
      {"\x01\x7f", "CompileError(\"\\u{1}\\u{7f}\")"},
      {"caf\xc3\xa9", "CompileError(\"caf\xc3\xa9\")"},
  };
  for (const auto& c : cases) {
    const CompileError error(c.message);
    EXPECT_EQ(error.message(), c.message);
    EXPECT_EQ(error.debug_form(), c.debug);
  }
  // A compile error travels as any domain error.
  try {
    throw CompileError("boom");
  } catch (const Error& error) {
    // With no position given, plain() is the bare message without a line and column suffix.
    EXPECT_EQ(error.plain(), "boom");
  }
}

TEST(CompileError, ValidationErrorText) {
  // Sets the message alone; the optional fields stay unset until a case fills them.
  const auto error = [](std::string message) {
    wire::DataRoomValidationError e;
    e.message = std::move(message);
    return e;
  };
  wire::DataRoomValidationError only_message = error("Invalid");
  wire::DataRoomValidationError node_and_index = error("Invalid");
  node_and_index.compute_node_id = "node-a";
  node_and_index.permission_index = 3;
  // The separator is written even after an empty message, so this text starts with a comma.
  wire::DataRoomValidationError empty_message = error("");
  empty_message.user_permission_id = "u";
  // The empty permission id and the index 0 are deliberate: both have to be printed, because
  // presence decides and not the value.
  wire::DataRoomValidationError all = error("M");
  all.compute_node_id = "c";
  all.user_permission_id = "";
  all.permission_index = 0;
  all.attestation_specification_id = "a";
  all.authentication_method_id = "m";
  const struct {
    wire::DataRoomValidationError error;
    std::string text;
  } cases[] = {
      {only_message, "Invalid"},
      {node_and_index, "Invalid, compute_node_id: node-a, permission_index: 3"},
      {empty_message, ", user_permission_id: u"},
      {all,
       "M, compute_node_id: c, user_permission_id: , permission_index: 0, attestation_specification_id: a, "
       "authentication_method_iid: m"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_data_room_validation_error(c.error), c.text);
}

TEST(CompileError, LabelledValues) {
  std::string text = "x";
  // The three calls extend the same string, so each expected text includes what the earlier calls
  // added. An absent value adds nothing, not even its label.
  append_labelled_value(text, "label", std::nullopt);
  EXPECT_EQ(text, "x");
  append_labelled_value(text, "label", std::string());
  EXPECT_EQ(text, "x, label: ");
  append_labelled_value(text, "l2", std::string("v"));
  EXPECT_EQ(text, "x, label: , l2: v");
}

}  // namespace
}  // namespace pvl::common_compile_error_test
