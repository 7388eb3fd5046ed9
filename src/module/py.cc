/*
 * Turns C++ values into new Python objects and C++ failures into Python exceptions. The converters
 * return an owned reference or throw: exhausted memory travels on as PythonError with the
 * MemoryError still set, while another failure is printed and becomes a fault. Exceptions can be
 * taken out of the interpreter and put back, with one code path for Python 3.12 and later and one
 * for older versions. Everything here calls the C API, so the caller must hold the GIL.
 */
#include "module/py.h"

#include <cstdio>
#include <new>

#include "common/error.h"

namespace pvl::module {

Ref fetch_exception() {
#if PY_VERSION_HEX >= 0x030C0000
  return Ref(PyErr_GetRaisedException());
#else
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return Ref();
  // PyErr_Fetch may hand back a bare class and a plain value; normalising makes value a real
  // exception instance, which the traceback can then be attached to.
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
  // Only value is handed on, so the other two fetched references are dropped here. The exception
  // keeps its own reference to the traceback.
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return Ref(value);
#endif
}

void restore_exception(Ref exc) {
  // An empty Ref leaves the error indicator as it is, so the result of fetch_exception can be
  // passed back even when nothing was set.
  if (!exc) return;
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exc.release());
#else
  PyObject* value = exc.release();
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
  // PyErr_Restore takes over one reference to each of its arguments. Py_TYPE only borrows, hence
  // the increment, while PyException_GetTraceback already returns a new reference or NULL.
  Py_INCREF(type);
  PyErr_Restore(type, value, PyException_GetTraceback(value));
#endif
}

namespace {

// A result object could not be made. Exhausted memory stays a MemoryError; anything
// else is a broken expectation of the binding layer.
[[noreturn]] void result_failed() {
  // Needs an exception to be set, which holds after a C API call has returned NULL. The
  // MemoryError is left in place for whoever catches PythonError.
  if (PyErr_ExceptionMatches(PyExc_MemoryError)) throw PythonError{};
  PyErr_Print();
  throw PVL_FAULT("Python API call failed");
}

PyObject* checked_result(PyObject* p) {
  if (p == nullptr) result_failed();
  return p;
}

template <typename Convert>
PyObject* to_list(const std::vector<std::string>& items, Convert convert) {
  Ref list(checked_result(PyList_New(static_cast<Py_ssize_t>(items.size()))));
  for (std::size_t i = 0; i < items.size(); ++i) {
    // PyList_SET_ITEM takes over the new reference, so no release follows. If convert throws at
    // item 2 of 5, the Ref frees the list with its two filled slots, and the empty ones are
    // skipped.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), convert(items[i]));
  }
  return list.release();
}

}  // namespace

PyObject* to_bytes(std::string_view bytes) {
  return checked_result(PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
}

PyObject* to_bytes(const wire::Encoding& encoding) {
  // A NULL source gives a bytes object of the right size with uninitialised content. It may be
  // filled in place only because nobody else has seen it yet, and write must produce exactly
  // size() bytes.
  Ref out(checked_result(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(encoding.size()))));
  encoding.write(PyBytes_AS_STRING(out.get()));
  return out.release();
}

PyObject* to_str(std::string_view text) {
  return checked_result(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

PyObject* to_bool(bool value) {
  PyObject* result = value ? Py_True : Py_False;
  Py_INCREF(result);
  return result;
}

PyObject* to_str_list(const std::vector<std::string>& texts) { return to_list(texts, to_str); }

PyObject* to_bytes_list(const std::vector<std::string>& items) {
  // to_bytes is overloaded, so its bare name cannot be passed as the converter the way to_str is
  // above; the lambda settles on the string_view form.
  return to_list(items, [](const std::string& item) { return to_bytes(std::string_view(item)); });
}

void raise_message(PyObject* cls, std::string_view message) {
  // With "replace", invalid UTF-8 turns into replacement characters instead of raising a decoding
  // error that would hide the message. If the str cannot be made, the exception from that failure
  // stays set.
  Ref text(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (!text) return;
  PyErr_SetObject(cls, text.get());
}

namespace {

PyObject* fault_class() {
  static PyObject* cls = nullptr;
  // The class is made on first use and its reference is kept from then on, so each fault raises
  // the same type. After a failed attempt cls is still null and the next call tries again.
  if (cls == nullptr) {
    cls = PyErr_NewExceptionWithDoc(
        "_pvl_py.NativeFault",
        "Raised when native code called from Python faults.\n\n"
        "Like SystemExit, this exception derives from BaseException, so it normally\n"
        "propagates to the top and ends the interpreter instead of being caught by\n"
        "`except Exception`.",
        PyExc_BaseException, nullptr);
  }
  return cls;
}

}  // namespace

void raise_fault(std::string_view text, const char* file, int line) {
  if (text.empty()) text = "native code faulted";
  // Written before any Python object is made, so the report is out even if creating the class
  // fails. The precision in %.*s is needed because a string_view need not end in a zero byte.
  std::fprintf(stderr, "_pvl_py: internal fault at %s:%d: %.*s\n", (file != nullptr && *file) ? file : "?",
               line, static_cast<int>(text.size()), text.data());
  std::fprintf(stderr, "_pvl_py: rebuild with -DCMAKE_BUILD_TYPE=Debug and run under gdb for a backtrace\n");
  PyObject* cls = fault_class();
  if (cls == nullptr) {
    // Creating the class failed and left its own exception; report that instead.
    PyErr_Print();
    PyErr_SetString(PyExc_SystemError, "Failed to initialize new exception type.");
    return;
  }
  raise_message(cls, text);
}

}  // namespace pvl::module
