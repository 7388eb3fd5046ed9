/*
 * Defines the Python types that carry native values, and converts between those values and Python
 * objects. Each type is built from its entry in kSpecs on first need and then kept in g_types,
 * which the wrap functions, the argument conversions and the node comparison reach through
 * class_type_or_fault. Instances hold their value inline behind the object header: make_instance
 * constructs it there and dealloc destroys it. Getters read that value and build a Python result
 * under their own exception barrier.
 */
#include "module/classes.h"

#include <new>
#include <string>

#include "common/error.h"
#include "module/call.h"

namespace pvl::module {

namespace {

// The header must come first: a PyObject pointer and a pointer to the instance are then the same
// address, which value_of relies on.
template <typename T>
struct Instance {
  PyObject_HEAD
  T value;
};

using ContextInstance = Instance<data_science::CommitCompileContext>;
using CommitOutputInstance = Instance<data_science::CommitCompileOutput>;
using DataRoomOutputInstance = Instance<data_science::DataRoomCompileOutput>;
using NodeInstance = Instance<data_lab::DataLabNode>;

// The cast is unchecked. Use it only on an object whose type is known, either because the
// interpreter called a slot of that type or after PyObject_TypeCheck.
template <typename T>
T& value_of(PyObject* self) {
  return reinterpret_cast<Instance<T>*>(self)->value;
}

template <typename T>
void dealloc(PyObject* self) {
  // The type is read before the memory goes. An instance of a heap type owns a reference to its
  // type, and that reference is dropped last, because releasing it may destroy the type whose free
  // function is still needed.
  PyTypeObject* type = Py_TYPE(self);
  value_of<T>(self).~T();
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

// Serves as tp_new, so calling a class from Python raises TypeError. Native code is not affected,
// since it allocates through tp_alloc.
PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) {
  Ref name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__name__"));
  if (name && PyUnicode_Check(name.get())) {
    PyErr_Format(PyExc_TypeError, "No constructor defined for %U", name.get());
  } else {
    PyErr_Clear();
    PyErr_SetString(PyExc_TypeError, "No constructor defined for <unknown>");
  }
  return nullptr;
}

// Allocates an instance of `type` and moves `value` into it.
template <typename T>
PyObject* make_instance(PyTypeObject* type, T&& value) {
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) throw PythonError{};
  // Placement new is needed because tp_alloc returns raw zeroed memory with no T in it; an
  // assignment would act on an object that was never constructed.
  new (&value_of<std::decay_t<T>>(self)) std::decay_t<T>(std::forward<T>(value));
  return self;
}

// Getters run inside a call frame of their own: any failure becomes an exception.
template <typename Body>
PyObject* getter(PyObject* self, Body&& body) noexcept {
  try {
    return body(self);
  } catch (...) {
    // A C++ exception must not unwind into the interpreter's C code.
    raise_current_failure();
    return nullptr;
  }
}

PyObject* room_data_room(PyObject* self, void*) {
  return getter(self, [](PyObject* s) { return to_bytes(value_of<data_science::DataRoomCompileOutput>(s).data_room); });
}
PyObject* room_commits(PyObject* self, void*) {
  return getter(self, [](PyObject* s) { return to_bytes_list(value_of<data_science::DataRoomCompileOutput>(s).commits); });
}
PyObject* room_high_level(PyObject* self, void*) {
  return getter(self, [](PyObject* s) { return to_bytes(value_of<data_science::DataRoomCompileOutput>(s).high_level); });
}
PyObject* room_context(PyObject* self, void*) {
  return getter(self, [](PyObject* s) {
    // wrap_commit_context takes its argument by value, so the held context is copied and every
    // read yields a new Python object.
    return wrap_commit_context(value_of<data_science::DataRoomCompileOutput>(s).context);
  });
}
PyObject* commit_commit(PyObject* self, void*) {
  return getter(self, [](PyObject* s) { return to_bytes(value_of<data_science::CommitCompileOutput>(s).commit); });
}
PyObject* commit_high_level(PyObject* self, void*) {
  return getter(self, [](PyObject* s) { return to_bytes(value_of<data_science::CommitCompileOutput>(s).high_level); });
}
PyObject* commit_context(PyObject* self, void*) {
  return getter(self, [](PyObject* s) {
    return wrap_commit_context(value_of<data_science::CommitCompileOutput>(s).context);
  });
}

// The null second function leaves an attribute without a setter, so assigning to it raises
// AttributeError. The all-null entry ends the table.
PyGetSetDef kRoomGetters[] = {
    {"data_room", room_data_room, nullptr, nullptr, nullptr},
    {"commits", room_commits, nullptr, nullptr, nullptr},
    {"high_level", room_high_level, nullptr, nullptr, nullptr},
    {"commit_context", room_context, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef kCommitGetters[] = {
    {"commit", commit_commit, nullptr, nullptr, nullptr},
    {"high_level", commit_high_level, nullptr, nullptr, nullptr},
    {"commit_context", commit_context, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The position is the node's value minus one, so the order must follow the enumerator values 1 to
// 5.
constexpr const char* kNodeNames[] = {"Users", "Segments", "Demographics", "Embeddings", "Statistics"};

PyObject* node_repr(PyObject* self) {
  // Value 3 gives index 2 and the text "DataLabNode.Demographics".
  const auto index = static_cast<int>(value_of<data_lab::DataLabNode>(self)) - 1;
  return PyUnicode_FromFormat("DataLabNode.%s", kNodeNames[index]);
}

PyObject* node_int(PyObject* self) {
  return PyLong_FromLong(static_cast<long>(value_of<data_lab::DataLabNode>(self)));
}

// The caller of a comparison slot owns the result, so a reference is taken even on this shared
// object.
PyObject* not_implemented() {
  Py_INCREF(Py_NotImplemented);
  return Py_NotImplemented;
}

// Declared early because kNodeSlots needs its address, while its body needs class_type_or_fault,
// which depends on the specs below.
PyObject* node_richcompare(PyObject* self, PyObject* other, int op);

PyType_Slot kContextSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<data_science::CommitCompileContext>)},
    {0, nullptr},
};
PyType_Slot kCommitOutputSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<data_science::CommitCompileOutput>)},
    {Py_tp_getset, kCommitGetters},
    {0, nullptr},
};
PyType_Slot kDataRoomOutputSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<data_science::DataRoomCompileOutput>)},
    {Py_tp_getset, kRoomGetters},
    {0, nullptr},
};
// Defining a comparison without tp_hash makes the nodes unhashable, so they cannot be dict keys.
// With nb_int but no nb_index, int(node) works while using a node as an index does not.
PyType_Slot kNodeSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<data_lab::DataLabNode>)},
    {Py_tp_repr, reinterpret_cast<void*>(node_repr)},
    {Py_nb_int, reinterpret_cast<void*>(node_int)},
    {Py_tp_richcompare, reinterpret_cast<void*>(node_richcompare)},
    {0, nullptr},
};

// class_type indexes this table by ClassId, so both must keep the same order. Without
// Py_TPFLAGS_BASETYPE the classes cannot be subclassed from Python.
PyType_Spec kSpecs[] = {
    {"builtins.PyCommitCompileContext", static_cast<int>(sizeof(ContextInstance)), 0, Py_TPFLAGS_DEFAULT,
     kContextSlots},
    {"builtins.DataScienceCommitCompileOutput", static_cast<int>(sizeof(CommitOutputInstance)), 0,
     Py_TPFLAGS_DEFAULT, kCommitOutputSlots},
    {"builtins.DataScienceDataRoomCompileOutput", static_cast<int>(sizeof(DataRoomOutputInstance)), 0,
     Py_TPFLAGS_DEFAULT, kDataRoomOutputSlots},
    {"builtins.DataLabNode", static_cast<int>(sizeof(NodeInstance)), 0, Py_TPFLAGS_DEFAULT, kNodeSlots},
};

// Once-written slots, filled under the interpreter lock.
PyObject* g_types[4] = {};

// The five DataLabNode members become class attributes, always the same objects.
bool add_node_members(PyObject* type) {
  for (int v = 1; v <= 5; ++v) {
    PyObject* member = reinterpret_cast<PyTypeObject*>(type)->tp_alloc(reinterpret_cast<PyTypeObject*>(type), 0);
    if (member == nullptr) return false;
    value_of<data_lab::DataLabNode>(member) = static_cast<data_lab::DataLabNode>(v);
    const int rc = PyObject_SetAttrString(type, kNodeNames[v - 1], member);
    // PyObject_SetAttrString takes its own reference, so the local one is released whether or not
    // it succeeded.
    Py_DECREF(member);
    if (rc < 0) return false;
  }
  return true;
}

// The type object, or NULL with an exception set.
PyObject* class_type(ClassId id) {
  const auto index = static_cast<std::size_t>(id);
  if (g_types[index] != nullptr) return g_types[index];
  Ref type(PyType_FromSpec(&kSpecs[index]));
  if (!type) return nullptr;
  // The type is stored only after its members exist. If adding them fails, Ref releases the type,
  // the slot stays null and the next call starts afresh.
  if (id == ClassId::DataLabNode && !add_node_members(type.get())) return nullptr;
  g_types[index] = type.release();
  return g_types[index];
}

// The type object for making an instance or testing an argument.
PyTypeObject* class_type_or_fault(ClassId id) {
  PyObject* type = class_type(id);
  if (type == nullptr) {
    // Prints the Python error and clears it, since the fault thrown next carries only its own
    // message.
    PyErr_Print();
    throw PVL_FAULT(std::string("failed to create type object for ") + class_name(id));
  }
  return reinterpret_cast<PyTypeObject*>(type);
}

bool node_equal_to_int(PyObject* other, long long self_value, bool& equal) {
  // Accepts whatever offers __index__: a node of value 1 equals 1 and True. A float has no
  // __index__, so 1.0 is left to Python's fallback and compares unequal.
  Ref index(PyNumber_Index(other));
  if (!index) {
    PyErr_Clear();
    return false;
  }
  const long long value = PyLong_AsLongLong(index.get());
  // An integer beyond long long cannot match a node, so its overflow error is cleared and the
  // comparison is declined.
  if (value == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  equal = value == self_value;
  return true;
}

PyObject* node_richcompare(PyObject* self, PyObject* other, int op) {
  try {
    PyTypeObject* type = class_type_or_fault(ClassId::DataLabNode);
    if (!PyObject_TypeCheck(self, type)) return not_implemented();
    // Ordering is declined, so `<` between two nodes ends in Python's TypeError.
    if (op != Py_EQ && op != Py_NE) return not_implemented();
    const auto self_value = static_cast<long long>(value_of<data_lab::DataLabNode>(self));
    bool equal = false;
    if (PyObject_TypeCheck(other, type)) {
      equal = self_value == static_cast<long long>(value_of<data_lab::DataLabNode>(other));
    } else if (!node_equal_to_int(other, self_value, equal)) {
      return not_implemented();
    }
    return to_bool(op == Py_EQ ? equal : !equal);
  } catch (...) {
    raise_current_failure();
    return nullptr;
  }
}

}  // namespace

const char* class_name(ClassId id) {
  switch (id) {
    case ClassId::CommitContext: return "PyCommitCompileContext";
    case ClassId::CommitOutput: return "DataScienceCommitCompileOutput";
    case ClassId::DataRoomOutput: return "DataScienceDataRoomCompileOutput";
    case ClassId::DataLabNode: return "DataLabNode";
  }
  return "";
}

PyObject* class_type_for_init(ClassId id) {
  PyObject* type = class_type(id);
  if (type != nullptr) return type;
  // The first error is taken away before the RuntimeError is set, which would otherwise replace
  // it. The new error is then fetched as well, so that the cause can be attached before it is
  // restored.
  Ref cause = fetch_exception();
  PyErr_Format(PyExc_RuntimeError, "An error occurred while initializing class %s", class_name(id));
  Ref error = fetch_exception();
  // PyException_SetCause takes over the reference, hence release().
  if (cause) PyException_SetCause(error.get(), cause.release());
  restore_exception(std::move(error));
  return nullptr;
}

PyObject* wrap_commit_context(data_science::CommitCompileContext value) {
  return make_instance(class_type_or_fault(ClassId::CommitContext), std::move(value));
}

PyObject* wrap_commit_output(data_science::CommitCompileOutput value) {
  return make_instance(class_type_or_fault(ClassId::CommitOutput), std::move(value));
}

PyObject* wrap_data_room_output(data_science::DataRoomCompileOutput value) {
  return make_instance(class_type_or_fault(ClassId::DataRoomOutput), std::move(value));
}

data_lab::DataLabNode data_lab_node_value(PyObject* obj) {
  // This TypeError reaches Arguments::data_lab_node, which adds the parameter name.
  if (!PyObject_TypeCheck(obj, class_type_or_fault(ClassId::DataLabNode))) {
    raise_conversion_failure(obj, class_name(ClassId::DataLabNode));
  }
  return value_of<data_lab::DataLabNode>(obj);
}

data_science::CommitCompileContext commit_context_value(PyObject* obj) {
  if (!PyObject_TypeCheck(obj, class_type_or_fault(ClassId::CommitContext))) {
    raise_conversion_failure(obj, class_name(ClassId::CommitContext));
  }
  return value_of<data_science::CommitCompileContext>(obj);
}

}  // namespace pvl::module
