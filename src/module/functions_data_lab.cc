// Data labs and the naming of their dataset nodes.
#include <string>

#include "data_lab/compiler.h"
#include "data_lab/creation.h"
#include "data_lab/node_names.h"
#include "data_lab/operations.h"
#include "lookalike_media/node_names.h"
#include "module/functions.h"

namespace pvl::module {

PVL_FUNCTION(kCompileDataLabSerialized, compile_data_lab_serialized, "input") {
  return PVL_CALL(kCompileDataLabSerialized, text_operation("Failed to compile DataLab: ", as_bytes,
                                                            data_lab::compile_data_lab_from_json));
}

// The result hangs on the flag list as well as the lab, since uses_mdcr_node_names picks the
// naming scheme before the id is built. Unlike the operations given to text_operation, this body
// adds no "Failed to ..." text of its own to an error.
PVL_FUNCTION(kGetDataLabNodeId, get_data_lab_node_id, "input", "flags") {
  return PVL_CALL(kGetDataLabNodeId, [](Arguments& a) {
    const auto node = a.data_lab_node(0);
    const auto flags = a.texts(1);
    return to_str(data_lab::data_lab_node_id(node, data_lab::uses_mdcr_node_names(flags)));
  });
}

PVL_FUNCTION(kCreateDataLabSerialized, create_data_lab_serialized, "input") {
  // The second argument picks the Python result: as_str here gives the new lab back as text, while
  // compiling uses as_bytes and the feature query as_str_list.
  return PVL_CALL(kCreateDataLabSerialized,
                  text_operation("Failed to create DataLab: ", as_str, data_lab::create_data_lab_from_json));
}

PVL_FUNCTION(kGetDataLabFeaturesSerialized, get_data_lab_features_serialized, "input") {
  return PVL_CALL(kGetDataLabFeaturesSerialized,
                  text_operation("Failed to get features for DataLab: ", as_str_list,
                                 data_lab::get_data_lab_features_from_json));
}

PVL_FUNCTION(kUpdateDataLabEnclaveSpecificationsSerialized, update_data_lab_enclave_specifications_serialized,
             "data_lab", "driver_spec", "python_spec", "root_certificate_pem") {
  return PVL_CALL(kUpdateDataLabEnclaveSpecificationsSerialized, [](Arguments& a) {
    // All four texts are read before with_prefix starts, so a bad argument is reported without
    // "Failed to update DataLab: ". They are all plain text, so a swapped pair is not noticed
    // here; the order must match the parameter names above.
    const std::string data_lab = a.text(0);
    const std::string driver_spec = a.text(1);
    const std::string python_spec = a.text(2);
    const std::string root_certificate_pem = a.text(3);
    // The lambda may capture by reference because its result is handed on before the four strings
    // go out of scope. Building the Python str happens outside the prefix.
    return to_str(with_prefix("Failed to update DataLab: ", [&] {
      return data_lab::update_data_lab_enclave_specifications_from_json(data_lab, driver_spec, python_spec,
                                                                        root_certificate_pem);
    }));
  });
}

PVL_FUNCTION(kGetLookalikeMediaNodeNamesFromDataLabDataType,
             get_lookalike_media_node_names_from_data_lab_data_type, "input") {
  return PVL_CALL(kGetLookalikeMediaNodeNamesFromDataLabDataType, [](Arguments& a) {
    // One str comes back, not a list, although the function's name speaks of names. No prefix is
    // added to an error here.
    return to_str(lookalike_media::node_name_from_data_lab_data_type(a.text(0)));
  });
}

}  // namespace pvl::module
