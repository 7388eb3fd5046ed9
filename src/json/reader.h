#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "json/messages.h"
#include "json/skipped_nesting.h"
#include "json/value.h"

namespace pvl::json {

// A pull tokenizer over one JSON document held as UTF-8 bytes (text and byte input take
// the same road; strings are checked to be valid UTF-8).
//
// Positions: line counts from 1, column counts bytes from the start of the line. Two
// anchors are used: `at_byte` places an error on the next unread byte (the last byte of
// the input once it has ended), `after` on the last byte already read (column 0 when
// nothing of the line has been read). Errors built elsewhere without a position (record
// and enumeration rules, buffered reads) are placed by `positioned` where the reader
// stands when they pass through it.
//
// Nesting: each document has a budget of 128 levels; every open array or object that is
// read or buffered holds one, so at most 127 can be open at once. A value skipped under a
// key its record does not define holds levels too under SkippedNesting::Counted and none
// under SkippedNesting::Free (json/skipped_nesting.h): the reader starts with the rule
// it is made with, and a record that states its own rule applies it to itself and to
// everything read inside it, unless the reader's rule is fixed for the whole text. Skipping is iterative and buffering stays within the
// budget, so nothing here recurses deeper than the budget.
class Reader {
 public:
  static constexpr int kEnd = -1;
  static constexpr int kNestingBudget = 128;

  explicit Reader(std::string_view input, SkippedNesting skipped = SkippedNesting::Counted)
      : data_(input.data()), size_(input.size()), skipped_(skipped) {}

  // Skips whitespace (space, tab, line feed, carriage return); returns the next byte or kEnd.
  int peek_ws();
  int peek() const { return pos_ < size_ ? static_cast<unsigned char>(data_[pos_]) : kEnd; }
  void bump() { ++pos_; }
  std::size_t offset() const { return pos_; }

  Error at_byte(std::string_view message) const;
  Error after(std::string_view message) const;
  // `error` itself when it has a position, else `error` placed after the read.
  Error positioned(const Error& error) const;

  // Takes one nesting level for the `[` or `{` at the next byte ("recursion limit
  // exceeded" there when none is left) and consumes it.
  void open();
  void close() { ++depth_left_; }

  // The rule for values skipped under undefined keys (see SkippedNestingScope).
  SkippedNesting skipped_nesting() const { return skipped_; }
  void set_skipped_nesting(SkippedNesting rule) { skipped_ = rule; }
  // Makes the reader's rule hold for the whole text, including documents embedded in it
  // whose records state a rule of their own (a request whose rule covers everything it
  // carries).
  void fix_skipped_nesting() { skipped_fixed_ = true; }
  bool skipped_nesting_fixed() const { return skipped_fixed_; }

  // The rest of a literal whose first letter has been consumed ("expected ident" on a
  // wrong letter, "EOF while parsing a value" when the input ends inside it).
  void expect_ident(std::string_view rest);
  // A string whose opening quote has been consumed, escapes resolved. The view points
  // into the input or into `scratch`.
  std::string_view string_body(std::string& scratch);
  // A number token; the next byte is '-' or a digit.
  Number number();
  // A colon after an object key.
  void colon();

  // Element loop of an array: true when an element starts at the next byte. Handles the
  // separating comma, "trailing comma", "expected `,` or `]`" and the end of input.
  bool next_element(bool& first);
  // Member loop of an object: true when a key string starts at the next byte (the quote
  // is not consumed).
  bool next_key(bool& first);
  // The closing checks of an array or object whose elements have been read.
  void end_array();
  void end_object();
  // After a failure inside an array or object: consume what the closing check would
  // consume, so that the failure is placed where the reader would have stopped.
  void settle_array();
  void settle_object();

  // A value of the wrong kind where `expected` was due: reads a literal, number or
  // string to describe it, describes `[` and `{` without reading them, and returns
  // "invalid type: <description>, expected <expected>" placed after the read (or the
  // syntax error met while reading the value).
  Error invalid_type_here(std::string_view expected);

  // Reads one complete value into a buffered value, or skips it, under all rules above.
  Value value();
  void skip_value();

  // Only whitespace may follow a whole document ("trailing characters" otherwise).
  void end();

 private:
  struct Position {
    std::size_t line, column;
  };
  Position position_of(std::size_t index) const;
  void escape(std::string& out);
  // The index of the quote that closes a string at or after `from`, escaped bytes
  // skipped; the input's size when there is none.
  std::size_t raw_string_end(std::size_t from) const;
  std::uint32_t hex_escape();
  Value any();
  Value scalar(int c);

  const char* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  int depth_left_ = kNestingBudget;
  SkippedNesting skipped_;
  bool skipped_fixed_ = false;
  std::string scratch_;
};

// Reads what follows under `rule` for skipped values and gives the reader its former rule
// back at the end of the scope, also when reading fails.
class SkippedNestingScope {
 public:
  SkippedNestingScope(Reader& reader, SkippedNesting rule) : reader_(reader), outer_(reader.skipped_nesting()) {
    reader.set_skipped_nesting(rule);
  }
  ~SkippedNestingScope() { reader_.set_skipped_nesting(outer_); }
  SkippedNestingScope(const SkippedNestingScope&) = delete;
  SkippedNestingScope& operator=(const SkippedNestingScope&) = delete;

 private:
  Reader& reader_;
  SkippedNesting outer_;
};

}  // namespace pvl::json
