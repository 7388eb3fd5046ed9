#pragma once

// Small helpers over the CPython C API shared by the binding layer.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wire/wire.h"

namespace pvl::module {

// Owns one strong reference.
class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* owned) : p_(owned) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      Py_XDECREF(p_);
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  static Ref borrowed(PyObject* p) {
    Py_XINCREF(p);
    return Ref(p);
  }
  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

// Thrown inside the binding layer when a Python exception has been set and the call
// must return NULL.
struct PythonError {};

// Throws PythonError when `p` is NULL (the interpreter has set an exception).
inline PyObject* check(PyObject* p) {
  if (p == nullptr) throw PythonError{};
  return p;
}

// The current exception, normalised, as an owned reference (NULL when none is set);
// the error indicator is cleared.
Ref fetch_exception();
// Makes `exc` the current exception again.
void restore_exception(Ref exc);

// Result objects. A failure to create one is an internal fault, except exhausted
// memory, which stays a MemoryError.
PyObject* to_bytes(std::string_view bytes);
// The encoding written straight into the new bytes object, without a copy in between.
PyObject* to_bytes(const wire::Encoding& encoding);
PyObject* to_str(std::string_view text);
PyObject* to_bool(bool value);
PyObject* to_str_list(const std::vector<std::string>& texts);
PyObject* to_bytes_list(const std::vector<std::string>& items);

// Raises `cls` with `message` (UTF-8) as its only argument.
void raise_message(PyObject* cls, std::string_view message);

// Raises the module's internal-fault exception with `text`, after writing a report to
// standard error.
void raise_fault(std::string_view text, const char* file, int line);

}  // namespace pvl::module
