#pragma once

// The module's four classes: heap types named "builtins.<Name>", with no constructor,
// read-only attributes, and an immutable native value per instance.
#include "data_lab/node_names.h"
#include "data_science/commit_context.h"
#include "data_science/compile_output.h"
#include "module/py.h"

namespace pvl::module {

enum class ClassId { CommitContext, CommitOutput, DataRoomOutput, DataLabNode };
inline constexpr ClassId kClassOrder[] = {ClassId::CommitContext, ClassId::CommitOutput,
                                           ClassId::DataRoomOutput, ClassId::DataLabNode};

const char* class_name(ClassId id);

// The class's type object, created on first need. At module initialisation a failure is
// a RuntimeError naming the class (with the cause attached); elsewhere it is a fault.
PyObject* class_type_for_init(ClassId id);

// New instances owning `value`.
PyObject* wrap_commit_context(data_science::CommitCompileContext value);
PyObject* wrap_commit_output(data_science::CommitCompileOutput value);
PyObject* wrap_data_room_output(data_science::DataRoomCompileOutput value);

// Argument conversions: the held value (a deep copy for the context), or the
// conversion-failure TypeError (then PythonError is thrown).
data_lab::DataLabNode data_lab_node_value(PyObject* obj);
data_science::CommitCompileContext commit_context_value(PyObject* obj);

}  // namespace pvl::module
