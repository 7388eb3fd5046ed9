#pragma once

#include <string>
#include <string_view>
#include <utility>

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

// The result conversions, as values for the bodies below.
inline constexpr auto as_bytes = [](const auto& value) { return to_bytes(value); };
inline constexpr auto as_str = [](const auto& value) { return to_str(value); };
inline constexpr auto as_bool = [](bool value) { return to_bool(value); };
inline constexpr auto as_str_list = [](const auto& value) { return to_str_list(value); };

// Bodies of the entry points that hand their arguments, in order, to one operation: a
// domain error fails the call with `prefix` before its text, and the result is
// converted by `convert`. The arguments are one text; two texts; a text and bytes. The
// prefix is a literal or a std::string built for the call.
template <class Prefix, class Convert, class Operation>
auto text_operation(Prefix prefix, Convert convert, Operation operation) {
  return [prefix = std::move(prefix), convert, operation](Arguments& a) {
    const std::string input = a.text(0);
    return convert(with_prefix(prefix, [&] { return operation(input); }));
  };
}
template <class Prefix, class Convert, class Operation>
auto two_texts_operation(Prefix prefix, Convert convert, Operation operation) {
  return [prefix = std::move(prefix), convert, operation](Arguments& a) {
    const std::string first = a.text(0);
    const std::string second = a.text(1);
    return convert(with_prefix(prefix, [&] { return operation(first, second); }));
  };
}
template <class Prefix, class Convert, class Operation>
auto text_and_bytes_operation(Prefix prefix, Convert convert, Operation operation) {
  return [prefix = std::move(prefix), convert, operation](Arguments& a) {
    const std::string input = a.text(0);
    const std::string_view bytes = a.bytes(1);
    return convert(with_prefix(prefix, [&] { return operation(input, bytes); }));
  };
}

}  // namespace pvl::module

// Declares an entry point and its Function object together.
#define PVL_FUNCTION(object, python_name, ...)                                                         \
  static PyObject* python_name##_entry(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);             \
  const Function object{#python_name, {__VA_ARGS__}, python_name##_entry};                               \
  static PyObject* python_name##_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw)

// Runs the call road for the function `object` with `body(Arguments&)`.
#define PVL_CALL(object, body) call(object, args, nargs, kw, body)
