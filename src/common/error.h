#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

namespace pvl {

// A domain failure: a complete English message, and for JSON read failures the
// position (1-based line, column) where the reader stopped. Line 0 means "no position".
class Error : public std::exception {
 public:
  explicit Error(std::string message, std::size_t line = 0, std::size_t column = 0)
      : message_(std::move(message)), line_(line), column_(column) {}

  const std::string& message() const noexcept { return message_; }
  std::size_t line() const noexcept { return line_; }
  std::size_t column() const noexcept { return column_; }
  const char* what() const noexcept override { return message_.c_str(); }

  // The message, followed by " at line L column C" when the error has a position.
  std::string plain() const;
  // Error("<message as a quoted literal>", line: L, column: C)
  std::string bracketed() const;

 private:
  std::string message_;
  std::size_t line_;
  std::size_t column_;
};

// A broken internal expectation. It is raised to Python as the module's fault
// exception, never as a domain error.
class InternalFault : public std::exception {
 public:
  explicit InternalFault(std::string message, const char* file = "", int line = 0)
      : message_(std::move(message)), file_(file), line_(line) {}
  const std::string& message() const noexcept { return message_; }
  const char* file() const noexcept { return file_; }
  int source_line() const noexcept { return line_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
  const char* file_;
  int line_;
};

#define PVL_FAULT(message) ::pvl::InternalFault((message), __FILE__, __LINE__)

// Adds context to a failure: a new error whose message is `prefix` followed by the
// plain form of `error`. Used by callers that catch and rethrow with their own text.
Error prefixed(std::string_view prefix, const Error& error);

}  // namespace pvl
