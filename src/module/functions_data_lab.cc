// Data labs and the naming of their dataset nodes.
#include "lookalike_media/node_names.h"
#include "module/functions.h"

namespace pvl::module {

PVL_FUNCTION(kCompileDataLabSerialized, compile_data_lab_serialized, "input") {
  return PVL_CALL(kCompileDataLabSerialized,
                  [](Arguments& a) { return pending_texts(a, 1, "Failed to compile DataLab: "); });
}

PVL_FUNCTION(kGetDataLabNodeId, get_data_lab_node_id, "input", "flags") {
  return PVL_CALL(kGetDataLabNodeId, [](Arguments& a) {
    const auto node = a.data_lab_node(0);
    const auto flags = a.texts(1);
    return to_str(data_lab::data_lab_node_id(node, data_lab::uses_mdcr_node_names(flags)));
  });
}

PVL_FUNCTION(kCreateDataLabSerialized, create_data_lab_serialized, "input") {
  return PVL_CALL(kCreateDataLabSerialized,
                  [](Arguments& a) { return pending_texts(a, 1, "Failed to create DataLab: "); });
}

PVL_FUNCTION(kGetDataLabFeaturesSerialized, get_data_lab_features_serialized, "input") {
  return PVL_CALL(kGetDataLabFeaturesSerialized,
                  [](Arguments& a) { return pending_texts(a, 1, "Failed to get features for DataLab: "); });
}

PVL_FUNCTION(kUpdateDataLabEnclaveSpecificationsSerialized, update_data_lab_enclave_specifications_serialized,
             "data_lab", "driver_spec", "python_spec", "root_certificate_pem") {
  return PVL_CALL(kUpdateDataLabEnclaveSpecificationsSerialized,
                  [](Arguments& a) { return pending_texts(a, 4, "Failed to update DataLab: "); });
}

PVL_FUNCTION(kGetLookalikeMediaNodeNamesFromDataLabDataType, get_lookalike_media_node_names_from_data_lab_data_type,
             "input") {
  return PVL_CALL(kGetLookalikeMediaNodeNamesFromDataLabDataType, [](Arguments& a) {
    return to_str(lookalike_media::node_name_from_data_lab_data_type(a.text(0)));
  });
}

}  // namespace pvl::module
