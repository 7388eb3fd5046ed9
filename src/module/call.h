#pragma once

// The call frame every Python function runs through: argument extraction by position
// or keyword, conversion by argument kind, and the mapping of failures to exceptions.
#include <array>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "data_lab/node_names.h"
#include "data_science/commit_context.h"
#include "module/py.h"

namespace pvl::module {

using FastCallWithKeywords = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

inline constexpr std::size_t kMaxParams = 4;

// One Python function: its name, its parameters in order (all required, by position
// or keyword) and its entry point.
struct Function {
  const char* name;
  std::array<const char*, kMaxParams> params;
  FastCallWithKeywords entry;

  std::size_t param_count() const {
    std::size_t n = 0;
    while (n < kMaxParams && params[n] != nullptr) ++n;
    return n;
  }
};

// Target names of the conversion-failure message.
inline constexpr const char* kStringTarget = "str";
inline constexpr const char* kBytesTarget = "bytes";
inline constexpr const char* kSequenceTarget = "Sequence";
inline constexpr const char* kStrRefusal = "a str cannot be taken apart into a list";

// Fills `slots` from the vector call arguments; raises TypeError and returns false on
// a surplus, unknown, repeated or missing argument.
bool extract_arguments(const Function& fn, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                       PyObject** slots);

// The extracted arguments; each accessor converts one parameter by its kind. A failed
// conversion raises the wrapped error and throws PythonError. Call them in parameter
// order: the first failure ends the call.
class Arguments {
 public:
  Arguments(const Function& fn, PyObject* const* slots) : fn_(fn), slots_(slots) {}

  std::string text(std::size_t i) const;
  // The UTF-8 form of a str argument, borrowed for the call: no copy of a long text.
  std::string_view text_view(std::size_t i) const;
  std::string_view bytes(std::size_t i) const;  // borrowed for the call
  std::string byte_sequence(std::size_t i) const;
  std::vector<std::string> texts(std::size_t i) const;
  std::vector<std::string> byte_sequences(std::size_t i) const;
  data_lab::DataLabNode data_lab_node(std::size_t i) const;
  data_science::CommitCompileContext commit_context(std::size_t i) const;

 private:
  [[noreturn]] void fail(std::size_t i) const;

  const Function& fn_;
  PyObject* const* slots_;
};

// Raises the conversion-failure TypeError ("'T' object cannot be converted to 'target'")
// and throws PythonError.
[[noreturn]] void raise_conversion_failure(PyObject* obj, const char* target);

// Raises OSError whose only argument is `prefix` followed by `text`.
[[noreturn]] void raise_domain_error(std::string_view prefix, std::string_view text);

// Runs `op`; a domain error becomes OSError(prefix + the error's plain text).
template <typename Op>
decltype(auto) with_prefix(std::string_view prefix, Op&& op) {
  try {
    return op();
  } catch (const Error& e) {
    raise_domain_error(prefix, e.plain());
  }
}

// The placeholder of a function whose compiler has not landed: OSError with the
// function's prefix.
[[noreturn]] PyObject* not_available(std::string_view prefix);

// Placeholders of functions whose compiler has not landed: convert the first `count`
// text arguments (or a text and a byte string), then refuse with `prefix`.
PyObject* pending_texts(Arguments& a, std::size_t count, std::string_view prefix);
PyObject* pending_text_and_bytes(Arguments& a, std::string_view prefix);

// Maps any escaping failure to the Python exception of the call.
void raise_current_failure() noexcept;

// The whole call road: extract, run `body` (which converts, calls the operation and
// converts the result), and turn every failure into a Python exception.
template <typename Body>
PyObject* call(const Function& fn, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               Body&& body) noexcept {
  try {
    PyObject* slots[kMaxParams] = {};
    if (!extract_arguments(fn, args, nargs, kwnames, slots)) return nullptr;
    Arguments arguments(fn, slots);
    return body(arguments);
  } catch (...) {
    raise_current_failure();
    return nullptr;
  }
}

}  // namespace pvl::module
