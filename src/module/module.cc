// Module initialisation: the module object, its four classes and its 37 functions,
// registered in a fixed order and listed in __all__ in that order.
#include <array>
#include <string>

#include "module/classes.h"
#include "module/functions.h"

namespace pvl::module {

namespace {

const std::array<const Function*, 37> kFunctionTable = {
    &kCompileDataScienceCommit,
    &kCompileDataScienceDataRoom,
    &kUpgradeDataScienceDataRoomToLatest,
    &kVerifyConfigurationCommit,
    &kVerifyDataRoom,
    &kCompileDataLabSerialized,
    &kGetDataLabNodeId,
    &kCreateDataLabSerialized,
    &kGetDataLabFeaturesSerialized,
    &kIsDataLabCompatibleWithLookalikeMediaDcrSerialized,
    &kCompileLookalikeMediaDataRoomSerialized,
    &kCreateLookalikeMediaDataRoomSerialized,
    &kGetLookalikeMediaDataRoomFeaturesSerialized,
    &kUpdateDataLabEnclaveSpecificationsSerialized,
    &kGetLookalikeMediaDataRoomConsumedDatasetsSerialized,
    &kGetLookalikeMediaNodeNamesFromDataLabDataType,
    &kCompileLookalikeMediaRequestSerialized,
    &kDecompileLookalikeMediaResponseSerialized,
    &kCompileMediaInsightsDcrSerialized,
    &kCreateMediaInsightsDcrSerialized,
    &kIsDataLabCompatibleWithMediaInsightsDcrSerialized,
    &kGetMediaInsightsDcrFeaturesSerialized,
    &kCompileMediaInsightsRequestSerialized,
    &kDecompileMediaInsightsResponseSerialized,
    &kUpgradeMediaInsightsDcrToLatest,
    &kGetMediaInsightsDataRoomRequirementsSerialized,
    &kCompileAbMediaDcrSerialized,
    &kCreateAbMediaDcrSerialized,
    &kIsDataLabCompatibleWithAbMediaDcrSerialized,
    &kGetAbMediaDcrFeaturesSerialized,
    &kCompileAbMediaRequestSerialized,
    &kDecompileAbMediaResponseSerialized,
    &kUpgradeAbMediaDcrToLatest,
    &kGetAbMediaDataRoomRequirementsSerialized,
    &kGetParameterPayloads,
    &kDoesAudienceDependOnLookalikeAudience,
    &kGetAudienceDependencies,
};

// Method records and their text signatures live as long as the process: the function
// objects point into them.
std::array<std::string, kFunctionTable.size()> g_docs;
std::array<PyMethodDef, kFunctionTable.size()> g_methods;

// "name(a, b)\n--\n\n": CPython turns it into __text_signature__ "(a, b)" and __doc__ None.
std::string text_signature(const Function& fn) {
  std::string doc = fn.name;
  doc += '(';
  for (std::size_t i = 0; i < fn.param_count(); ++i) {
    if (i > 0) doc += ", ";
    doc += fn.params[i];
  }
  doc += ")\n--\n\n";
  return doc;
}

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT, "_pvl_py", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Filled once, after the first successful initialisation; never cleared.
PyObject* g_module = nullptr;

// Appends `name` to __all__ (creating it first), then sets the attribute.
bool add_object(PyObject* module, const char* name, PyObject* object) {
  Ref all(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    PyErr_Clear();
    all = Ref(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
  }
  Ref text(PyUnicode_FromString(name));
  if (!text) return false;
  if (!PyList_Check(all.get()) || PyList_Append(all.get(), text.get()) < 0) {
    throw PVL_FAULT("could not append __name__ to __all__");
  }
  return PyObject_SetAttrString(module, name, object) == 0;
}

bool module_body(PyObject* module) {
  for (ClassId id : kClassOrder) {
    PyObject* type = class_type_for_init(id);
    if (type == nullptr || !add_object(module, class_name(id), type)) return false;
  }
  Ref module_name(PyUnicode_FromString("_pvl_py"));
  if (!module_name) return false;
  for (std::size_t i = 0; i < kFunctionTable.size(); ++i) {
    const Function& fn = *kFunctionTable[i];
    g_docs[i] = text_signature(fn);
    g_methods[i] = PyMethodDef{fn.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn.entry)),
                               METH_FASTCALL | METH_KEYWORDS, g_docs[i].c_str()};
    Ref function(PyCFunction_NewEx(&g_methods[i], module, module_name.get()));
    if (!function || !add_object(module, fn.name, function.get())) return false;
  }
  return true;
}

PyObject* init_module() noexcept {
  try {
    if (g_module != nullptr) {
      PyErr_SetString(PyExc_ImportError,
                      "_pvl_py can only be initialized once per interpreter process; "
                      "it keeps one module object for the whole process, not one per interpreter");
      return nullptr;
    }
    Ref module(PyModule_Create2(&g_module_def, 1013));
    if (!module || !module_body(module.get())) return nullptr;
    g_module = module.get();
    Py_INCREF(g_module);
    return module.release();
  } catch (...) {
    raise_current_failure();
    return nullptr;
  }
}

}  // namespace

}  // namespace pvl::module

// Exported explicitly: older Python headers leave PyMODINIT_FUNC at the default
// visibility, which this build hides.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__pvl_py() {
  return pvl::module::init_module();
}
