#pragma once

// The operations on an existing data lab: list its features and replace the enclave
// specifications and root certificate of its compute. Errors are pvl::Error; the JSON
// entry points take exactly the texts their Python functions receive.

#include <string>
#include <string_view>
#include <vector>

#include "data_lab/document.h"

namespace pvl::data_lab {

// The feature names in stored order, repetitions included; the compute is not looked at.
std::vector<std::string> get_data_lab_features_from_json(std::string_view input);

// Replaces `authenticationRootCertificatePem` and both enclave specifications of the
// compute, whatever its version; refuses an Unknown compute rather than writing it back
// as null. Nothing is validated.
DataLab update_data_lab_enclave_specifications(DataLab data_lab, EnclaveSpecification driver,
                                               EnclaveSpecification python, std::string root_certificate_pem);

// Reads the data lab, then the driver and the python specification (the first failure
// wins), updates and writes the document.
std::string update_data_lab_enclave_specifications_from_json(std::string_view data_lab,
                                                             std::string_view driver_spec,
                                                             std::string_view python_spec,
                                                             std::string_view root_certificate_pem);

}  // namespace pvl::data_lab
