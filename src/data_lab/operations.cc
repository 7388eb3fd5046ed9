/*
 * Lists the features of a data lab and swaps the enclave specifications and root certificate of
 * its compute. The JSON functions parse their texts into records first; the update then passes
 * through the typed function, which owns its copy of the document and hands it back changed.
 */
#include "data_lab/operations.h"

#include <utility>

#include "common/error.h"

namespace pvl::data_lab {

std::vector<std::string> get_data_lab_features_from_json(std::string_view input) {
  // The temporary document lives until the end of this statement, so its list can be moved out.
  return std::move(read_data_lab_json(input).inner().features);
}

DataLab update_data_lab_enclave_specifications(DataLab data_lab, EnclaveSpecification driver,
                                               EnclaveSpecification python,
                                               std::string root_certificate_pem) {
  auto& compute = data_lab.inner().compute;
  // An unknown compute has no `known` record, so this check must precede the dereference below.
  if (compute.is_unknown()) throw Error(std::string(kUnknownComputeMessage));
  DataLabComputeRecord& record = compute.known->record;
  record.authentication_root_certificate_pem = std::move(root_certificate_pem);
  record.driver_enclave_specification = std::move(driver);
  record.python_enclave_specification = std::move(python);
  return data_lab;
}

std::string update_data_lab_enclave_specifications_from_json(std::string_view data_lab,
                                                             std::string_view driver_spec,
                                                             std::string_view python_spec,
                                                             std::string_view root_certificate_pem) {
  DataLab document = read_data_lab_json(data_lab);
  EnclaveSpecification driver = read_enclave_specification_json(driver_spec);
  EnclaveSpecification python = read_enclave_specification_json(python_spec);
  return write_data_lab_json(update_data_lab_enclave_specifications(
      std::move(document), std::move(driver), std::move(python), std::string(root_certificate_pem)));
}

}  // namespace pvl::data_lab
