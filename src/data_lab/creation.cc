/*
 * Turns a versioned creation input into a new data-lab document. The version key picks an entry of
 * kInputReaders, whose record lists the fields of that version, and the same index then travels
 * with the input through create_data_lab. There it decides, together with the input's switches,
 * which feature names and requirement flags the document gets. Switches that a version does not
 * read keep the defaults of the input struct, so the derivation also has to test the version and
 * cannot trust the switch alone.
 */
#include "data_lab/creation.h"

#include <array>
#include <tuple>
#include <utility>

#include "common/requirements.h"
#include "data_lab/features.h"
#include "json/envelope.h"
#include "json/record.h"

namespace pvl::data_lab {

namespace {

using Input = CreateDataLabComputeInput;

// Indexed by version, so the order must match kComputeVersionKeys. A missing entry would still
// compile and leave an empty name at the end.
constexpr std::array<std::string_view, kComputeVersionCount> kCreateRecordNames = {
    "CreateDataLabComputeV0",  "CreateDataLabComputeV1",  "CreateDataLabComputeV2",
    "CreateDataLabComputeV3",  "CreateDataLabComputeV4",  "CreateDataLabComputeV5",
    "CreateDataLabComputeV6",  "CreateDataLabComputeV7",  "CreateDataLabComputeV8",
    "CreateDataLabComputeV9",  "CreateDataLabComputeV10", "CreateDataLabComputeV11",
    "CreateDataLabComputeV12", "CreateDataLabComputeV13", "CreateDataLabComputeV14",
    "CreateDataLabComputeV15"};

// The field set in declaration order, in the pieces that versions add.
constexpr auto kIdentity =
    std::make_tuple(json::required("id", &Input::id), json::required("name", &Input::name),
                    json::required("publisherEmail", &Input::publisher_email));
// Kept apart from the other switches because it sits between the identity and the dataset fields,
// and only from v2 on.
constexpr auto kSegments = std::make_tuple(json::required("hasSegments", &Input::has_segments));
constexpr auto kDatasetSwitches = std::make_tuple(json::required("hasDemographics", &Input::has_demographics),
                                                  json::required("hasEmbeddings", &Input::has_embeddings));
// From v4 on the number of embeddings is read as an address-wide count ("usize" in its
// errors); before, as a plain 64-bit integer.
constexpr auto kEmbeddingsU64 = std::make_tuple(json::required("numEmbeddings", &Input::num_embeddings));
constexpr auto kEmbeddingsUsize =
    std::make_tuple(json::required_via<json::UsizeCodec>("numEmbeddings", &Input::num_embeddings));
constexpr auto kMatchingAndEnclaves = std::make_tuple(
    json::required("matchingIdFormat", &Input::matching_id_format),
    json::optional("matchingIdHashingAlgorithm", &Input::matching_id_hashing_algorithm),
    json::required("authenticationRootCertificatePem", &Input::authentication_root_certificate_pem),
    json::required("driverEnclaveSpecification", &Input::driver_enclave_specification),
    json::required("pythonEnclaveSpecification", &Input::python_enclave_specification));
constexpr auto kSpark =
    std::make_tuple(json::defaulted("forceSparkValidation", &Input::force_spark_validation, false));
constexpr auto kDropRows =
    std::make_tuple(json::defaulted("dropInvalidRows", &Input::drop_invalid_rows, true));

// Unpacks the tuple into the arguments of json::record, so pieces joined with tuple_cat form one
// flat record.
template <class... Fields>
constexpr auto input_record(std::string_view name, std::tuple<Fields...> fields) {
  return std::apply([&](auto... f) { return json::record<Input>(name, f...); }, fields);
}

// The tuple's type differs by version, hence if constexpr instead of a runtime choice. Version 5,
// for example, gets three identity fields, hasSegments, two dataset switches, the count read
// through UsizeCodec, five matching and enclave fields and forceSparkValidation: thirteen in all,
// against eleven for version 0.
template <std::size_t Version>
constexpr auto input_fields() {
  constexpr auto kDatasets = [] {
    if constexpr (Version < 4) {
      return std::tuple_cat(kDatasetSwitches, kEmbeddingsU64, kMatchingAndEnclaves);
    } else {
      return std::tuple_cat(kDatasetSwitches, kEmbeddingsUsize, kMatchingAndEnclaves);
    }
  }();
  if constexpr (Version < 2) {
    return std::tuple_cat(kIdentity, kDatasets);
  } else if constexpr (Version < 4) {
    return std::tuple_cat(kIdentity, kSegments, kDatasets);
  } else if constexpr (Version < 7) {
    return std::tuple_cat(kIdentity, kSegments, kDatasets, kSpark);
  } else {
    return std::tuple_cat(kIdentity, kSegments, kDatasets, kSpark, kDropRows);
  }
}

template <std::size_t Version>
void read_input_record(json::Reader& reader, Input& out) {
  static constexpr auto kRecord = input_record(kCreateRecordNames[Version], input_fields<Version>());
  json::read_record(reader, out, kRecord);
}

using InputReader = void (*)(json::Reader&, Input&);
// Turns the runtime version index into a template argument: entry N is the reader instantiated for
// version N. The table grows with kComputeVersionCount by itself, while kCreateRecordNames must be
// extended by hand.
constexpr auto kInputReaders = []<std::size_t... V>(std::index_sequence<V...>) {
  return std::array<InputReader, sizeof...(V)>{&read_input_record<V>...};
}
(std::make_index_sequence<kComputeVersionCount>{});

// The master feature list: a version's list holds the rows it has, in this order, the
// conditional ones only when their switch is on.
enum class When : std::uint8_t { Always, Segments, Demographics, Embeddings, ForceSpark, DropInvalidRows };

// `since` is the first version that has the feature. There is no upper bound, so a feature stays
// in the lists of all later versions.
struct FeatureRow {
  std::string_view name;
  std::size_t since;
  When when;
};

constexpr FeatureRow kFeatureRows[] = {
    {kUseAnnotatedParquetValidation, 15, When::Always},
    {kValidationFileTypeDetection, 14, When::Always},
    {kFixedMultipleMatchingIdBug, 13, When::Always},
    {kFixedValidationDropDuplicatesBug, 8, When::Always},
    {kFixedValidationDropDuplicatesBugPandas, 9, When::Always},
    {kComputeStatistics, 0, When::Always},
    {kValidateMatching, 0, When::Always},
    {kOptionalSegmentsDataset, 2, When::Always},
    {kFixedDemographicsNaBug, 5, When::Always},
    {kFixedSegmentsDistDedupeBug, 6, When::Always},
    {kMdcrDataNodeNames, 7, When::Always},
    {kValidateSegments, 0, When::Segments},
    {kValidateDemographics, 0, When::Demographics},
    {kValidateEmbeddings, 0, When::Embeddings},
    {kForceSparkValidation, 4, When::ForceSpark},
    {kDropInvalidRows, 7, When::DropInvalidRows},
};

// Versions before the "hasSegments" switch always provide segments.
bool provides_segments(std::size_t version, const Input& input) {
  // The records of v0 and v1 have no such key, so has_segments stays false there; testing the
  // field alone would lose their segments.
  return version < 2 || input.has_segments;
}

bool holds(When when, std::size_t version, const Input& input) {
  switch (when) {
    case When::Always:
      return true;
    case When::Segments:
      return provides_segments(version, input);
    case When::Demographics:
      return input.has_demographics;
    case When::Embeddings:
      return input.has_embeddings;
    case When::ForceSpark:
      return input.force_spark_validation;
    case When::DropInvalidRows:
      return input.drop_invalid_rows;
  }
  // Reached only by a value outside the enumerators, since every case above returns.
  return false;
}

// Example: a v0 input with only hasDemographics on gives COMPUTE_STATISTICS, VALIDATE_MATCHING,
// VALIDATE_SEGMENTS and VALIDATE_DEMOGRAPHICS. The segments row holds although no switch was read,
// and rows with a later `since` drop out.
std::vector<std::string> features_of(std::size_t version, const Input& input) {
  std::vector<std::string> features;
  for (const FeatureRow& row : kFeatureRows) {
    if (version >= row.since && holds(row.when, version, input)) features.emplace_back(row.name);
  }
  return features;
}

// Flags for datasets and for the matching ID go to `optional`, those for supported behaviour to
// `required`. The dataset conditions mirror the VALIDATE_ rows of kFeatureRows, so a change to one
// belongs in the other too.
Requirements provides_of(std::size_t version, const Input& input) {
  Requirements provides;
  auto& optional = provides.optional;
  optional.push_back(dataset_requirement_flag(kMatchingDataFlag));
  if (provides_segments(version, input)) optional.push_back(dataset_requirement_flag(kSegmentsDataFlag));
  if (input.has_demographics) optional.push_back(dataset_requirement_flag(kDemographicsDataFlag));
  if (input.has_embeddings) optional.push_back(dataset_requirement_flag(kEmbeddingsDataFlag));
  optional.push_back(matching_data_user_id_format_flag(input.matching_id_format));
  // Pushed even when no hashing algorithm is set; the empty optional is handed to the flag
  // builder.
  optional.push_back(matching_data_user_id_hashing_algorithm_flag(input.matching_id_hashing_algorithm));
  if (version >= 1) provides.required.push_back(supported_requirement_flag(kMultipleMatchingIdFlag));
  // The version test is needed because drop_invalid_rows defaults to true: a v6 input, which
  // cannot carry the key, would otherwise require the flag.
  if (version >= 7 && input.drop_invalid_rows) {
    provides.required.push_back(supported_requirement_flag(kDropInvalidRowsFlag));
  }
  return provides;
}

}  // namespace

CreateDataLabCompute read_create_data_lab_compute_json(std::string_view input) {
  CreateDataLabCompute out;
  json::read_version_keyed_text(input, kComputeVersionKeys, [&](json::Reader& reader, std::size_t index) {
    // The index is the key's position in kComputeVersionKeys, so "v4" gives 4 and selects the
    // matching reader.
    out.version = index;
    kInputReaders[index](reader, out.input);
  });
  return out;
}

DataLab create_data_lab(CreateDataLabCompute create) {
  const std::size_t version = create.version;
  Input& input = create.input;
  DataLabV0 lab;
  // Both lists are derived while the input is whole; the moves further down take its strings away.
  lab.features = features_of(version, input);
  lab.provides = provides_of(version, input);
  // The reference points into `lab`, so `lab` may be moved only after the last assignment through
  // it.
  DataLabComputeRecord& record =
      lab.compute.known.emplace(DataLabCompute{.version = version, .record = {}}).record;
  record.id = std::move(input.id);
  record.name = std::move(input.name);
  record.publisher_email = std::move(input.publisher_email);
  // Copied whatever has_embeddings says. The switches themselves have no field in the record and
  // live on only as features and requirement flags.
  record.num_embeddings = input.num_embeddings;
  record.matching_id_format = input.matching_id_format;
  record.matching_id_hashing_algorithm = input.matching_id_hashing_algorithm;
  record.authentication_root_certificate_pem = std::move(input.authentication_root_certificate_pem);
  record.driver_enclave_specification = std::move(input.driver_enclave_specification);
  record.python_enclave_specification = std::move(input.python_enclave_specification);
  return DataLab{std::move(lab)};
}

std::string create_data_lab_from_json(std::string_view input) {
  return write_data_lab_json(create_data_lab(read_create_data_lab_compute_json(input)));
}

}  // namespace pvl::data_lab
