/*
 * Maps the data-lab document to and from JSON. Reading passes the outer version key, then the
 * DataLabV0 record, whose compute member uses the DataLabCompute overloads defined here; writing
 * follows the same path. The compute has version keys of its own, independent of the outer one,
 * and their index is kept in `version`.
 */
#include "data_lab/document.h"

#include "json/document.h"
#include "json/enumeration.h"
#include "json/envelope.h"
#include "json/record.h"

namespace pvl::data_lab {

// One record serves all compute versions, so its name carries no version number, unlike those of
// the creation inputs.
PVL_JSON_DEFINE_RECORD_AS(
    DataLabComputeRecord,
    json::record<DataLabComputeRecord>(
        "DataLabCompute", json::required("id", &DataLabComputeRecord::id),
        json::required("name", &DataLabComputeRecord::name),
        json::required("publisherEmail", &DataLabComputeRecord::publisher_email),
        json::required("numEmbeddings", &DataLabComputeRecord::num_embeddings),
        json::required("matchingIdFormat", &DataLabComputeRecord::matching_id_format),
        json::optional("matchingIdHashingAlgorithm", &DataLabComputeRecord::matching_id_hashing_algorithm),
        json::required("authenticationRootCertificatePem",
                       &DataLabComputeRecord::authentication_root_certificate_pem),
        json::required("driverEnclaveSpecification", &DataLabComputeRecord::driver_enclave_specification),
        json::required("pythonEnclaveSpecification", &DataLabComputeRecord::python_enclave_specification)))

PVL_JSON_DEFINE_RECORD(DataLabV0, json::required("features", &DataLabV0::features),
                       json::required("provides", &DataLabV0::provides),
                       json::required("compute", &DataLabV0::compute))

// A compute is only ever read from a buffered value (the untagged member buffers it):
// an object whose single key is a version and whose value is that version's record.
void json_read(const json::Value& value, DataLabCompute& out) {
  const json::Value* content = json::read_enum_head(value, kComputeVersionKeys, out.version);
  // No content means the value was a bare string such as "v3", which names a version but brings no
  // record.
  if (content == nullptr) throw json::unit_variant_instead_of(json::VariantKind::Newtype);
  json::read(*content, out.record);
}

void json_read(json::Reader& reader, DataLabCompute& out) {
  json_read(reader.value(), out);
}

void json_write(json::Writer& writer, const DataLabCompute& value) {
  json::ObjectWriter object(writer);
  // at() throws std::out_of_range for a version of 16 or more instead of reading past the table.
  json::write(object.key(kComputeVersionKeys.at(value.version)), value.record);
  object.close();
}

namespace {
constexpr std::array<std::string_view, 1> kDocumentVersionKeys = {"v0"};
}  // namespace

DataLab read_data_lab_json(std::string_view input) {
  // Starts from an empty DataLabV0 so that inner() has a record to fill.
  DataLab out{DataLabV0{}};
  // The index is ignored because the table has a single key.
  json::read_version_keyed_text(input, kDocumentVersionKeys,
                                [&](json::Reader& reader, std::size_t) { json::read(reader, out.inner()); });
  return out;
}

std::string write_data_lab_json(const DataLab& data_lab) {
  json::Writer writer;
  json::ObjectWriter object(writer);
  json::write(object.key(kDocumentVersionKeys[0]), data_lab.inner());
  object.close();
  return writer.take();
}

EnclaveSpecification read_enclave_specification_json(std::string_view input) {
  return json::from_text<EnclaveSpecification>(input);
}

}  // namespace pvl::data_lab
