/*
 * Turns the raw arguments of a Python vector call into native values, and native failures back
 * into Python exceptions. extract_arguments puts borrowed references into the caller's slots, and
 * the Arguments accessors then convert one slot at a time. The conversion helpers report failure
 * by setting the Python error and throwing PythonError; the accessors catch that and hand over to
 * fail, which throws again once the error names its parameter. raise_current_failure ends the
 * road: it runs inside a catch block and maps whatever was thrown to a Python exception.
 */
#include "module/call.h"

#include <cstdio>
#include <cstring>

#include "module/classes.h"

namespace pvl::module {

namespace {

// One name gives 'a', two give 'a' and 'b', three give 'a', 'b', and 'c': the comma appears only
// in lists of three or more. An empty list gives an empty string.
std::string quoted_list(const std::vector<const char*>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() > 2) out += ',';
      out += (i + 1 == names.size()) ? " and " : " ";
    }
    out += '\'';
    out += names[i];
    out += '\'';
  }
  return out;
}

// The constant false lets extract_arguments raise and report failure in one return statement.
bool type_error(const std::string& message) {
  raise_message(PyExc_TypeError, message);
  return false;
}

}  // namespace

bool extract_arguments(const Function& fn, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                       PyObject** slots) {
  const std::size_t count = fn.param_count();
  const std::string f = std::string(fn.name) + "()";
  const auto given = static_cast<std::size_t>(nargs);
  // Slots must be all null on entry, because null is what marks a parameter as not yet given. The
  // copy stops at `count`, so surplus arguments never write past the parameters; they are reported
  // just below.
  for (std::size_t i = 0; i < given && i < count; ++i) slots[i] = args[i];
  if (given > count) {
    // Three arguments for two parameters read "takes 2 positional arguments but 3 were given".
    // "was" needs a single surplus argument to a function without parameters.
    return type_error(f + " takes " + std::to_string(count) + " positional arguments but " +
                      std::to_string(given) + " " + (given == 1 ? "was" : "were") + " given");
  }
  // `kwnames` is null when the call has no keywords. Keyword values follow the positional ones in
  // `args`, so name k belongs to args[nargs + k].
  const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    Py_ssize_t len = 0;
    const char* utf8 = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &len) : nullptr;
    std::size_t slot = count;
    if (utf8 == nullptr) {
      // A key that is not a str, or has no UTF-8 form, matches no parameter. The encoding error is
      // dropped so that the unexpected keyword is reported instead.
      PyErr_Clear();
    } else {
      for (std::size_t i = 0; i < count; ++i) {
        // Comparing lengths first keeps a key with an embedded null character from matching a
        // parameter that equals only its beginning.
        if (std::strlen(fn.params[i]) == static_cast<std::size_t>(len) &&
            std::memcmp(fn.params[i], utf8, static_cast<std::size_t>(len)) == 0) {
          slot = i;
          break;
        }
      }
    }
    if (slot == count) {
      // %S formats the key object itself, so this works even when `utf8` is null.
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", fn.name, key);
      return false;
    }
    // The slot may have been filled by position or by an earlier keyword.
    if (slots[slot] != nullptr) {
      return type_error(f + " got multiple values for argument '" + fn.params[slot] + "'");
    }
    slots[slot] = args[nargs + k];
  }
  // The whole list is gathered before raising, so one message names every absent parameter, as in
  // "missing 2 required positional arguments: 'a' and 'b'".
  std::vector<const char*> missing;
  for (std::size_t i = 0; i < count; ++i) {
    if (slots[i] == nullptr) missing.push_back(fn.params[i]);
  }
  if (!missing.empty()) {
    return type_error(f + " missing " + std::to_string(missing.size()) + " required positional " +
                      (missing.size() == 1 ? "argument" : "arguments") + ": " + quoted_list(missing));
  }
  return true;
}

namespace {

// Runs while another error message is being built, so its own failures are cleared and a fixed
// text stands in for the name.
std::string type_qualname(PyObject* obj) {
  Ref name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__qualname__"));
  if (name && PyUnicode_Check(name.get())) {
    Py_ssize_t len = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(name.get(), &len)) {
      return std::string(utf8, static_cast<std::size_t>(len));
    }
  }
  PyErr_Clear();
  return "<failed to extract type name>";
}

}  // namespace

void raise_conversion_failure(PyObject* obj, const char* target) {
  raise_message(PyExc_TypeError,
                "'" + type_qualname(obj) + "' object cannot be converted to '" + target + "'");
  throw PythonError{};
}

namespace {

[[noreturn]] void str_refusal() {
  raise_message(PyExc_TypeError, kStrRefusal);
  throw PythonError{};
}

// The str's own UTF-8 form, which lives as long as the str.
std::string_view text_of(PyObject* obj) {
  if (!PyUnicode_Check(obj)) raise_conversion_failure(obj, kStringTarget);
  Py_ssize_t len = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &len);
  if (utf8 == nullptr) throw PythonError{};  // no UTF-8 form: the interpreter's error
  return std::string_view(utf8, static_cast<std::size_t>(len));
}

std::string convert_text(PyObject* obj) {
  return std::string(text_of(obj));
}

unsigned char convert_byte(PyObject* item) {
  // Through __index__ on every interpreter version (older ones fall back to __int__ in
  // PyLong_AsLong).
  Ref index(check(PyNumber_Index(item)));
  const long value = PyLong_AsLong(index.get());
  // -1 is both a possible value and the error marker, so only PyErr_Occurred tells them apart. A
  // genuine -1 goes on to the range check; an integer too large for long stops here with the
  // interpreter's error.
  if (value == -1 && PyErr_Occurred()) throw PythonError{};
  if (value < 0 || value > 255) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    throw PythonError{};
  }
  return static_cast<unsigned char>(value);
}

// Checks the sequence protocol (a str is refused) and walks `obj` with its iterator.
template <typename Element>
void walk_sequence(PyObject* obj, Element&& element) {
  // A str also satisfies the sequence protocol and would be split into single characters, so it
  // must be refused before the next check.
  if (PyUnicode_Check(obj)) str_refusal();
  if (!PySequence_Check(obj)) raise_conversion_failure(obj, kSequenceTarget);
  Ref iter(check(PyObject_GetIter(obj)));
  while (Ref item{PyIter_Next(iter.get())}) element(item.get());
  // PyIter_Next returns null both at the end and on failure; the pending error is the only
  // difference.
  if (PyErr_Occurred()) throw PythonError{};
}

// The number of elements to reserve. A failing size is taken as 0 and its error cleared,
// so that it cannot leak into the iteration below; a size is only a hint (a sequence may
// report any length), so the reservation is capped and the walk grows past it as needed.
std::size_t size_hint(PyObject* obj) {
  constexpr Py_ssize_t kMaxReserve = 1 << 16;
  const Py_ssize_t n = PySequence_Size(obj);
  if (n < 0) {
    PyErr_Clear();
    return 0;
  }
  return static_cast<std::size_t>(n < kMaxReserve ? n : kMaxReserve);
}

std::string convert_byte_sequence(PyObject* obj) {
  if (PyBytes_Check(obj)) {
    return std::string(PyBytes_AS_STRING(obj), static_cast<std::size_t>(PyBytes_GET_SIZE(obj)));
  }
  if (PyByteArray_Check(obj)) {
    return std::string(PyByteArray_AS_STRING(obj), static_cast<std::size_t>(PyByteArray_GET_SIZE(obj)));
  }
  std::string out;
  // Repeats the checks of walk_sequence so that an object about to be refused is not asked for its
  // length. The refusal itself is raised by the walk.
  if (!PyUnicode_Check(obj) && PySequence_Check(obj)) out.reserve(size_hint(obj));
  walk_sequence(obj, [&](PyObject* item) { out.push_back(static_cast<char>(convert_byte(item))); });
  return out;
}

// A list kind: every element converted by `convert`, in iteration order.
std::vector<std::string> convert_list(PyObject* obj, std::string (*convert)(PyObject*)) {
  std::vector<std::string> out;
  if (!PyUnicode_Check(obj) && PySequence_Check(obj)) out.reserve(size_hint(obj));
  walk_sequence(obj, [&](PyObject* item) { out.push_back(convert(item)); });
  return out;
}

}  // namespace

void Arguments::fail(std::size_t i) const {
  // A conversion error of type exactly TypeError is rewritten to name the parameter;
  // every other error is raised unchanged.
  Ref exc = fetch_exception();
  // The comparison is by identity, so subclasses of TypeError also pass through unchanged.
  if (exc && Py_TYPE(exc.get()) == reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) {
    Ref text(PyObject_Str(exc.get()));
    if (!text) throw PythonError{};
    // For a parameter `input` given an int, the text becomes: argument 'input': 'int' object
    // cannot be converted to 'str'.
    Ref message(PyUnicode_FromFormat("argument '%s': %U", fn_.params[i], text.get()));
    if (!message) throw PythonError{};
    Ref replaced(PyObject_CallFunctionObjArgs(PyExc_TypeError, message.get(), nullptr));
    if (!replaced) throw PythonError{};
    // PyException_GetCause returns a new reference and PyException_SetCause takes it over, so
    // nothing is released here.
    if (PyObject* cause = PyException_GetCause(exc.get())) PyException_SetCause(replaced.get(), cause);
    exc = std::move(replaced);
  }
  restore_exception(std::move(exc));
  throw PythonError{};
}

std::string Arguments::text(std::size_t i) const {
  try {
    return convert_text(slots_[i]);
  } catch (const PythonError&) {
    // fail does not return, which is why no value follows the handler. Exceptions other than
    // PythonError go straight to the handler in `call`.
    fail(i);
  }
}

std::string_view Arguments::text_view(std::size_t i) const {
  try {
    return text_of(slots_[i]);
  } catch (const PythonError&) {
    fail(i);
  }
}

std::string_view Arguments::bytes(std::size_t i) const {
  PyObject* obj = slots_[i];
  if (!PyBytes_Check(obj)) {
    try {
      // Thrown and caught on the spot, only so that fail can add the parameter name. A bytearray
      // ends here too, because the returned view needs an immutable bytes object.
      raise_conversion_failure(obj, kBytesTarget);
    } catch (const PythonError&) {
      fail(i);
    }
  }
  return std::string_view(PyBytes_AS_STRING(obj), static_cast<std::size_t>(PyBytes_GET_SIZE(obj)));
}

std::string Arguments::byte_sequence(std::size_t i) const {
  try {
    return convert_byte_sequence(slots_[i]);
  } catch (const PythonError&) {
    fail(i);
  }
}

std::vector<std::string> Arguments::texts(std::size_t i) const {
  try {
    return convert_list(slots_[i], convert_text);
  } catch (const PythonError&) {
    fail(i);
  }
}

std::vector<std::string> Arguments::byte_sequences(std::size_t i) const {
  try {
    return convert_list(slots_[i], convert_byte_sequence);
  } catch (const PythonError&) {
    fail(i);
  }
}

data_lab::DataLabNode Arguments::data_lab_node(std::size_t i) const {
  try {
    return data_lab_node_value(slots_[i]);
  } catch (const PythonError&) {
    fail(i);
  }
}

data_science::CommitCompileContext Arguments::commit_context(std::size_t i) const {
  try {
    return commit_context_value(slots_[i]);
  } catch (const PythonError&) {
    fail(i);
  }
}

void raise_domain_error(std::string_view prefix, std::string_view text) {
  std::string message(prefix);
  message.append(text);
  raise_message(PyExc_OSError, message);
  throw PythonError{};
}

PyObject* not_available(std::string_view prefix) {
  raise_domain_error(prefix, "not available yet: this kind of room is not built into the module");
}

PyObject* pending_texts(Arguments& a, std::size_t count, std::string_view prefix) {
  // The converted values are dropped; the conversions run so that a wrong argument type is
  // reported ahead of the refusal.
  for (std::size_t i = 0; i < count; ++i) a.text(i);
  return not_available(prefix);
}

PyObject* pending_text_and_bytes(Arguments& a, std::string_view prefix) {
  a.text(0);
  a.bytes(1);
  return not_available(prefix);
}

// Call it only from a catch handler: the bare throw rethrows the active exception, and without one
// the program terminates. The first matching handler wins, so std::bad_alloc has to stand before
// std::exception.
void raise_current_failure() noexcept {
  try {
    throw;
  } catch (const PythonError&) {
    // Returning null to the interpreter with no error set is itself an error, so one is supplied.
    if (!PyErr_Occurred()) {
      PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    }
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const InternalFault& fault) {
    raise_fault(fault.message(), fault.file(), fault.source_line());
  } catch (const Error& error) {
    // Every domain error should have been given its function's prefix; one that
    // was not is a fault of the binding layer.
    raise_fault("domain error without a prefix: " + error.plain(), __FILE__, __LINE__);
  } catch (const std::exception& e) {
    raise_fault(e.what(), __FILE__, __LINE__);
  } catch (...) {
    raise_fault("", __FILE__, __LINE__);
  }
}

}  // namespace pvl::module
