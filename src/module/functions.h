#pragma once

#include "module/call.h"

namespace pvl::module {

// The 37 functions, one object each; module.cc registers them in table order.
extern const Function kCompileDataScienceCommit;
extern const Function kCompileDataScienceDataRoom;
extern const Function kUpgradeDataScienceDataRoomToLatest;
extern const Function kVerifyConfigurationCommit;
extern const Function kVerifyDataRoom;
extern const Function kCompileDataLabSerialized;
extern const Function kGetDataLabNodeId;
extern const Function kCreateDataLabSerialized;
extern const Function kGetDataLabFeaturesSerialized;
extern const Function kIsDataLabCompatibleWithLookalikeMediaDcrSerialized;
extern const Function kCompileLookalikeMediaDataRoomSerialized;
extern const Function kCreateLookalikeMediaDataRoomSerialized;
extern const Function kGetLookalikeMediaDataRoomFeaturesSerialized;
extern const Function kUpdateDataLabEnclaveSpecificationsSerialized;
extern const Function kGetLookalikeMediaDataRoomConsumedDatasetsSerialized;
extern const Function kGetLookalikeMediaNodeNamesFromDataLabDataType;
extern const Function kCompileLookalikeMediaRequestSerialized;
extern const Function kDecompileLookalikeMediaResponseSerialized;
extern const Function kCompileMediaInsightsDcrSerialized;
extern const Function kCreateMediaInsightsDcrSerialized;
extern const Function kIsDataLabCompatibleWithMediaInsightsDcrSerialized;
extern const Function kGetMediaInsightsDcrFeaturesSerialized;
extern const Function kCompileMediaInsightsRequestSerialized;
extern const Function kDecompileMediaInsightsResponseSerialized;
extern const Function kUpgradeMediaInsightsDcrToLatest;
extern const Function kGetMediaInsightsDataRoomRequirementsSerialized;
extern const Function kCompileAbMediaDcrSerialized;
extern const Function kCreateAbMediaDcrSerialized;
extern const Function kIsDataLabCompatibleWithAbMediaDcrSerialized;
extern const Function kGetAbMediaDcrFeaturesSerialized;
extern const Function kCompileAbMediaRequestSerialized;
extern const Function kDecompileAbMediaResponseSerialized;
extern const Function kUpgradeAbMediaDcrToLatest;
extern const Function kGetAbMediaDataRoomRequirementsSerialized;
extern const Function kGetParameterPayloads;
extern const Function kDoesAudienceDependOnLookalikeAudience;
extern const Function kGetAudienceDependencies;

}  // namespace pvl::module

// Declares an entry point and its Function object together.
#define PVL_FUNCTION(object, python_name, ...)                                                         \
  static PyObject* python_name##_entry(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);             \
  const Function object{#python_name, {__VA_ARGS__}, python_name##_entry};                               \
  static PyObject* python_name##_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw)

// Runs the call road for the function `object` with `body(Arguments&)`.
#define PVL_CALL(object, body) call(object, args, nargs, kw, body)
